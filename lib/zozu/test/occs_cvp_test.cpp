// The CVP agent's records and network reads (the exchanges with a server
// are the end-to-end tests'), and the header builder of the replacement
// message of a refused plain file.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fwall/daemon.h"
#include "occs_support.h"
#include "zozu/cvp.h"

using namespace zozu;

namespace zozu {
// Declared here because the test calls this function directly.
bool addToBuf(char *buffer, const char *text, int *used);
}

namespace {

using Bytes = std::vector<unsigned char>;

// Writes big-endian: 0x0102 gives bytes 01 02.
void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}
// High half first, so 0x0a0b0c0d gives 0a 0b 0c 0d.
void put32(Bytes &b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

// result_record - a result record; length and text length as given.
Bytes result_record(uint32_t length, uint16_t command, uint16_t modified, uint16_t status,
                    const std::string &text, uint16_t textLength)
{
    // The header is 20 bytes: length(4), 2(2), command(2), request id 99(4), modified(2),
    // status(2), text length(2), 0(2). The text follows it, so "fixed" with length 25 is 20 + 5.
    Bytes b;
    put32(b, length);
    put16(b, 2);
    put16(b, command);
    put32(b, 99);
    put16(b, modified);
    put16(b, status);
    put16(b, textLength);
    put16(b, 0);
    b.insert(b.end(), text.begin(), text.end());
    // Zero padding up to kCvpBufferSize lets the decoder read anywhere in a full buffer, whatever
    // the length field claims.
    b.resize(std::max<size_t>(b.size(), kCvpBufferSize), 0);
    return b;
}

// Pair - a connected socket pair; the test writes on peer.
struct Pair {
    // Both stay -1 if socketpair fails, and the destructor closes only non-negative descriptors.
    int agent = -1, peer = -1;
    Pair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        agent = fds[0];
        peer = fds[1];
    }
    ~Pair()
    {
        if (agent >= 0)
            close(agent);
        if (peer >= 0)
            close(peer);
    }
    // Not copyable, so each descriptor is closed exactly once.
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
};

class CvpRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        open_test_log();
        // A one-second timeout makes stalled reads fail quickly; TearDown puts the old value back
        // for later tests.
        savedTimeout = fwall::proxy_timeout;
        fwall::proxy_timeout = 1;
    }
    void TearDown() override { fwall::proxy_timeout = savedTimeout; }
    int savedTimeout = 0;
};

}  // namespace

TEST_F(CvpRecords, RequestAndDropBytes)
{
    unsigned char buf[kCvpBufferSize];
    CVP_VALIDATION_REQUEST_T req{0x01020304, 2, 0, 3, 0x0a0b0c0d, 0x11121314, 0, 0, htonl(25), "msg.eml"};
    // 44 is the 36-byte fixed part plus "msg.eml" (7 characters) and its NUL. The length field at
    // bytes 18-19 therefore reads 8, and the total heads the record as 0,0,0,44.
    ASSERT_EQ(RequestMsgStruct2Buf(&req, buf, sizeof buf), 36 + 8);
    const unsigned char head[] = {0, 0, 0, 44, 0, 2, 0, 1, 1, 2, 3, 4, 0, 2, 0, 0, 0, 3, 0, 8};
    EXPECT_EQ(memcmp(buf, head, sizeof head), 0);
    // The two addresses are copied byte for byte as stored, with no further byte-order change.
    EXPECT_EQ(memcmp(buf + 20, &req.sourceIP, 4), 0);
    EXPECT_EQ(memcmp(buf + 24, &req.destIP, 4), 0);
    const unsigned char proto[] = {0, 0, 0, 25};
    EXPECT_EQ(memcmp(buf + 32, proto, 4), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(buf + 36), "msg.eml");

    // No name: 36 bytes, name length 0.
    req.fileName = nullptr;
    ASSERT_EQ(RequestMsgStruct2Buf(&req, buf, sizeof buf), 36);
    EXPECT_EQ(buf[18] | buf[19], 0);
    // A name longer than the record can hold keeps its end.
    std::string longName = "head-" + std::string(9000, 'x') + "-tail.exe";
    req.fileName = longName.c_str();
    int total = RequestMsgStruct2Buf(&req, buf, sizeof buf);
    ASSERT_EQ(total, kCvpBufferSize);
    EXPECT_EQ((buf[18] << 8 | buf[19]), kCvpBufferSize - 36);
    std::string kept(reinterpret_cast<char *>(buf + 36));
    EXPECT_EQ(kept.size(), static_cast<size_t>(kCvpBufferSize - 37));
    EXPECT_EQ(kept.substr(kept.size() - 9), "-tail.exe");
    // A 35-byte buffer cannot hold even the 36-byte fixed part.
    EXPECT_EQ(RequestMsgStruct2Buf(&req, buf, 35), -1);

    CVP_DROP_REQUEST_T drop{7};
    // The drop record is length 12, the constant 2, command 4 and id 7, so an 11-byte buffer is
    // refused.
    ASSERT_EQ(DropMsgStruct2Buf(&drop, buf, sizeof buf), 12);
    const unsigned char dropBytes[] = {0, 0, 0, 12, 0, 2, 0, 4, 0, 0, 0, 7};
    EXPECT_EQ(memcmp(buf, dropBytes, 12), 0);
    EXPECT_EQ(DropMsgStruct2Buf(&drop, buf, 11), -1);
}

TEST_F(CvpRecords, ResponseAndResultDecoding)
{
    Bytes resp;
    // The 28-byte response is the length, 2, command 2, id 5, two zero fields, two addresses and
    // two ports. The ports and addresses come out in network order, hence the ntohs and ntohl
    // checks.
    put32(resp, 28);
    put16(resp, 2);
    put16(resp, 2);
    put32(resp, 5);
    put16(resp, 0);
    put16(resp, 0);
    put32(resp, 0x7f000001);
    put32(resp, 0x7f000001);
    put16(resp, 4000);
    put16(resp, 4001);
    CVP_VALIDATION_RESPONSE_T r{};
    ASSERT_EQ(Buf2ResponseMsgStruct(resp.data(), &r), SUCCESS);
    EXPECT_EQ(r.requestID, 5u);
    EXPECT_EQ(ntohs(r.dataInputPort), 4000);
    EXPECT_EQ(ntohs(r.dataOutputPort), 4001);
    EXPECT_EQ(ntohl(r.dataInputAddr), 0x7f000001u);
    // A length of 27 is FATAL. Changing the low byte of the command field (byte 7) to 3 is
    // NONFATAL instead.
    resp[3] = 27;
    EXPECT_EQ(Buf2ResponseMsgStruct(resp.data(), &r), FATAL);
    resp[3] = 28;
    resp[7] = 3;
    EXPECT_EQ(Buf2ResponseMsgStruct(resp.data(), &r), NONFATAL);

    struct Case {
        const char *what;
        Bytes record;
        int want;
    } cases[] = {
        {"whole", result_record(25, 3, 1, 1, "fixed", 5), SUCCESS},
        {"empty text", result_record(20, 3, 0, 1, "", 0), SUCCESS},
        {"19 bytes", result_record(19, 3, 0, 1, "", 0), FATAL},
        {"text past its end", result_record(25, 3, 0, 1, "fixed", 6), FATAL},
        {"another command", result_record(25, 2, 0, 1, "fixed", 5), NONFATAL},
    };
    for (auto &c : cases) {
        CVP_VALIDATION_RESULT_T res{};
        EXPECT_EQ(Buf2ResultMsgStruct(c.record.data(), &res), c.want) << c.what;
        if (c.want == SUCCESS) {
            EXPECT_EQ(res.requestID, 99u);
            // record[17] is the low byte of the text-length field, so the decoded text must be
            // exactly that long.
            EXPECT_EQ(strlen(res.text), c.record[17]) << c.what;
        } else {
            EXPECT_EQ(res.text, nullptr) << c.what;
        }
        free(res.text);
    }
}

TEST_F(CvpRecords, RecordsAreReadWholeAndChecked)
{
    unsigned char buf[64];
    {
        // One byte at a time still gives the whole record.
        Pair p;
        // 24 = 20-byte header + "okay"; cutting the record to 24 bytes leaves nothing after it on
        // the socket.
        Bytes rec = result_record(24, 3, 0, 1, "okay", 4);
        rec.resize(24);
        std::thread writer([&] {
            for (unsigned char c : rec)
                ASSERT_EQ(write(p.peer, &c, 1), 1);
        });
        EXPECT_EQ(GetMsgFromNet(p.agent, buf, sizeof buf), 0);
        writer.join();
        EXPECT_EQ(memcmp(buf, rec.data(), rec.size()), 0);
    }
    struct Case {
        const char *what;
        Bytes bytes;
        bool closeAfter;
    } cases[] = {
        {"length below the header", {0, 0, 0, 4, 0, 2, 0, 3}, true},
        {"longer than the buffer", {0, 0, 0, 65, 0, 2, 0, 3}, true},
        {"ends inside the record", {0, 0, 0, 30, 0, 2, 0, 3, 1}, true},
        {"ends inside the length", {0, 0}, true},
        {"stalls inside the record", {0, 0, 0, 30, 0, 2}, false},
    };
    for (auto &c : cases) {
        Pair p;
        ASSERT_EQ(write(p.peer, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        if (c.closeAfter)
            shutdown(p.peer, SHUT_WR);
        std::string log =
            Logged([&] { EXPECT_EQ(GetMsgFromNet(p.agent, buf, sizeof buf), READ_ERROR) << c.what; });
        EXPECT_NE(log.find("GetMsgFromNet()"), std::string::npos) << c.what << ": " << log;
    }
}

TEST_F(CvpRecords, TransferStopsAtItsTimeBudget)
{
    Pair p;
    int sink[2];
    ASSERT_EQ(pipe(sink), 0);
    // The peer sends a little and then nothing, without closing.
    ASSERT_EQ(write(p.peer, "abc", 3), 3);
    // "abc" arrives and then nothing, so the copy returns NONFATAL after proxy_timeout. The three
    // bytes already read are still written to the sink.
    std::string log = Logged([&] { EXPECT_EQ(CvpTransferFile(p.agent, sink[1]), NONFATAL); });
    EXPECT_NE(log.find("CvpTransferFile(): Network timeout signal after 1 seconds"), std::string::npos)
        << log;
    char got[4] = "";
    EXPECT_EQ(read(sink[0], got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "abc");
    // Its end is the end of the transfer.
    shutdown(p.peer, SHUT_WR);
    // Once the peer's write side is shut, end of input ends the transfer with SUCCESS.
    EXPECT_EQ(CvpTransferFile(p.agent, sink[1]), SUCCESS);
    close(sink[0]);
    close(sink[1]);
}

TEST(ReplacementHeader, AddToBufKeepsFiveHundredCharacters)
{
    // 501 bytes hold at most 500 characters plus the NUL. 495 + 5 fills that exactly, and "g" is
    // refused with used and the text left unchanged.
    char buf[501] = "";
    int used = 0;
    EXPECT_TRUE(addToBuf(buf, std::string(495, 'a').c_str(), &used));
    EXPECT_TRUE(addToBuf(buf, "bcdef", &used));
    EXPECT_EQ(used, 500);
    EXPECT_FALSE(addToBuf(buf, "g", &used));
    EXPECT_EQ(used, 500);
    EXPECT_EQ(strlen(buf), 500u);
    EXPECT_EQ(std::string(buf + 495), "bcdef");
}

// The agent's settings: the rule read strictly, the modes from the
// bad-content handling, the values it takes, the protocols it serves.
TEST_F(CvpRecords, SettingsValuesAndProtocols)
{
    struct Case {
        const char *rule;
        const char *logged;  // null: the context starts
    } cases[] = {
        {"cvp-server 127.0.0.1", "incorrect number of parameters, line 1"},
        {"cvp-server 127.0.0.1 70000", "bad port 70000, line 1"},
        {"cvp-server 127.0.0.1 12x", "bad port 12x, line 1"},
        {"max-scan-mem 10", "no cvp-server rule"},
        {"cvp-server 127.0.0.1 4000", nullptr},
    };
    for (const auto &c : cases) {
        for (const char *handling : {"repair", "reject"}) {
            Rules rules({c.rule, std::string("badcontent-handling ") + handling});
            PRIV_OCCS *ctx = nullptr;
            // Parent init succeeds for every rule. Only child init checks cvp-server, returning 0
            // but nulling ctx and logging why on a bad rule.
            ASSERT_EQ(ZozuParentInit(&ctx, rules.list(), ZOZU_AGENT_CVP, 1), 0);
            ASSERT_NE(ctx, nullptr);
            std::string log = Logged([&] { EXPECT_EQ(ZozuChildInit(&ctx, rules.list(), FILE_IO), 0); });
            if (c.logged) {
                EXPECT_EQ(ctx, nullptr) << c.rule;
                EXPECT_NE(log.find(c.logged), std::string::npos) << c.rule << ": " << log;
                continue;
            }
            ASSERT_NE(ctx, nullptr);
            auto *r = static_cast<CVP_INIT_INFO_T *>(ctx->agentContextPtr);
            const bool repair = std::string(handling) == "repair";
            // repair gives alteration mode 2 and return-content 3; reject gives 1 and 0.
            EXPECT_EQ(r->alterationMode, repair ? 2 : 1);
            EXPECT_EQ(r->returnContent, repair ? 3 : 0);
            EXPECT_EQ(ntohs(r->serverPort), 4000);
            uint32_t address = htonl(0x0a000001);
            EXPECT_EQ(ZozuSetValue(ctx, &address, ZOZU_VALUE_SRC_ADDR), 0);
            EXPECT_EQ(r->sourceIP, address);
            // The CVP context accepts the source address but refuses the user and scanned-object
            // values with -1.
            EXPECT_EQ(ZozuSetValue(ctx, const_cast<char *>("x"), ZOZU_VALUE_USER), -1);
            EXPECT_EQ(ZozuSetValue(ctx, const_cast<char *>("x"), ZOZU_VALUE_SCANNED_OBJECT), -1);
            log = Logged([&] { EXPECT_EQ(ZozuSetUpScan(ctx, "x", E_ZOZU_OTHER_STREAM), -1); });
            EXPECT_NE(log.find("CvpSetUpScan(): unrecognized protocol"), std::string::npos) << log;
            // Reached only when child init kept a context; failed rows leave ctx null and skip
            // this.
            ZozuShutdown(&ctx);
        }
    }
}
