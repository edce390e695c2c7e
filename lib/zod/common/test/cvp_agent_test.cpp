// The CVP client agent: its records against bytes laid out by hand, and the
// agent against a scripted CVP server on loopback that can answer correctly,
// slowly, falsely or not at all.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CVPConn.h"
#include "FWExceptions.h"
#include "Reporter.h"
#include "scanagents_support.h"

using evrep::ErrorMode;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::ADDCRLF;
using zod::CVP_DEST_ADDR;
using zod::CVP_SOURCE_ADDR;
using zod::CVPConn;
using zod::DONT_USE;
using zod::E_ZOZU_AGT_CVP;
using zod::E_ZOZU_FTP;
using zod::E_ZOZU_HTTP;
using zod::E_ZOZU_SMTP_FILE;
using zod::FAIL_ERROR;
using zod::FILE_IO;
using zod::IO_T;
using zod::LibConfig;
using zod::NOCRLF;
using zod::NOT_CHECKED;
using zod::OKAY_MODIFIED;
using zod::RETRY_ERROR;
using zod::STREAM_IO;
using zod::UNSPECIFIED;
using zod::USE_ORIG;
using zod::ZOZU_FILE_SIZE;
using zod::ZOZUConn;

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v high byte first: 0x1234 becomes 0x12, 0x34.
void be16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// Two big-endian halves, so 0x01020304 becomes 01 02 03 04.
void be32(Bytes &b, uint32_t v)
{
    be16(b, static_cast<uint16_t>(v >> 16));
    be16(b, static_cast<uint16_t>(v));
}
// Reads the big-endian word at offset at; at + 3 must lie inside b.
uint32_t rd32(const Bytes &b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
uint16_t rd16(const Bytes &b, size_t at)
{
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// header - the 8 bytes every record starts with.
Bytes header(uint32_t length, uint16_t command)
{
    // The length word counts the whole record, header included. The second word is always 2. The
    // commands used here are 1 request, 2 response, 3 result and 4 drop.
    Bytes b;
    be32(b, length);
    be16(b, 2);
    be16(b, command);
    return b;
}

// response - a response record; addresses in host order for readability.
Bytes response(uint32_t id, uint16_t status, uint32_t sendAddr, uint32_t returnAddr, uint16_t sendPort,
               uint16_t returnPort)
{
    // 28 bytes: 8 of header, the id (4), the status and a zero word (4), two addresses (8) and two
    // ports (4).
    Bytes b = header(28, 2);
    be32(b, id);
    be16(b, status);
    be16(b, 0);
    be32(b, sendAddr);
    be32(b, returnAddr);
    be16(b, sendPort);
    be16(b, returnPort);
    return b;
}

// result - a result record with its text.
Bytes result(uint32_t id, uint16_t fms, uint16_t status, const std::string &text)
{
    // The fixed part is 20 bytes: header 8, id 4, fms 2, status 2, text length 2 and a zero word
    // 2. The text follows unterminated, so "clean" makes a 25-byte record.
    Bytes b = header(static_cast<uint32_t>(20 + text.size()), 3);
    be32(b, id);
    be16(b, fms);
    be16(b, status);
    be16(b, static_cast<uint16_t>(text.size()));
    be16(b, 0);
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

bool send_all(int fd, const Bytes &b, bool trickle = false)
{
    // With trickle each send carries one byte, followed by a 0.5 ms pause, so the agent receives
    // every record in pieces. MSG_NOSIGNAL turns a closed peer into a short send and false, not
    // SIGPIPE.
    size_t step = trickle ? 1 : b.size();
    for (size_t at = 0; at < b.size(); at += step) {
        size_t n = std::min(step, b.size() - at);
        if (send(fd, b.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            return false;
        if (trickle)
            usleep(500);
    }
    return true;
}

// wait_readable - whether fd becomes readable within ms.
bool wait_readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    // poll counts POLLHUP too, so a peer that has closed counts as readable and the following recv
    // returns 0.
    return poll(&p, 1, ms) == 1;
}

bool recv_exact(int fd, uint8_t *buf, size_t n)
{
    size_t got = 0;
    // Each wait allows 10 s. A timeout, an error or the peer closing (recv of 0) gives false,
    // leaving buf partly filled.
    while (got < n) {
        if (!wait_readable(fd, 10000))
            return false;
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// read_record - one whole record; empty at the end of the connection.
Bytes read_record(int fd)
{
    Bytes b(4);
    if (!recv_exact(fd, b.data(), 4))
        return {};
    // The length word counts itself, so a 12-byte drop request reads 8 more bytes. Below 4 or
    // above 65536 the record is refused and the caller sees the end of the connection.
    uint32_t n = rd32(b, 0);
    if (n < 4 || n > 65536)
        return {};
    b.resize(n);
    if (!recv_exact(fd, b.data() + 4, n - 4))
        return {};
    return b;
}

int listen_on(uint16_t *port, const char *addr = "127.0.0.1")
{
    // The address is zeroed, so port 0 is bound and the kernel picks a free port; getsockname
    // reads it back for the caller.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa.sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    listen(fd, 8);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// Script - how the server answers one request.
struct Script {
    // A nonzero status gets only a response, with no data channels and no result.
    uint16_t status = 0;                  // response status
    bool offerReturn = true;              // name a data-return channel
    uint32_t dataAddr = INADDR_LOOPBACK;  // address named for the data channels
    // fms and scanStatus are written into the result record's two status words.
    uint16_t fms = 0, scanStatus = 1;
    std::string text = "clean";
    std::string returned;             // written on the data-return channel
    bool trickle = false;             // answers one byte at a time
    Bytes rawResult;                  // sent in place of the result; then close
    bool withholdResult = false;      // never answer the result
    bool resetAfterResponse = false;  // reset the control connection once the data channels are up
};

// FakeCvpServer - serves control connections one after the other with the
// script, and records what it received.
class FakeCvpServer {
public:
    explicit FakeCvpServer(Script s) : script(std::move(s))
    {
        // The port is known before the thread starts, so the caller can point the agent at it as
        // soon as construction returns.
        listenFd = listen_on(&port);
        worker = std::thread([this] { Run(); });
    }
    ~FakeCvpServer()
    {
        // Run polls stop every 20 ms. join also waits for a Serve in progress, which can last up
        // to its 10-s waits.
        stop = true;
        worker.join();
        close(listenFd);
    }
    FakeCvpServer(const FakeCvpServer &) = delete;
    FakeCvpServer &operator=(const FakeCvpServer &) = delete;

    Script script;
    uint16_t port = 0;
    std::mutex lock;
    std::vector<Bytes> requests, drops;
    std::vector<std::string> data;
    // controlDone rises after each control connection is closed. dataAccepts rises for each data
    // channel the server goes on to accept.
    std::atomic<int> controlDone{0}, dataAccepts{0};

    // WaitControlDone - until a control connection has ended, at most 3 s.
    void WaitControlDone()
    {
        // 300 rounds of 10 ms give at most 3 s.
        for (int i = 0; i < 300 && controlDone.load() == 0; ++i)
            usleep(10000);
    }

private:
    void Run()
    {
        // Connections are served one at a time; a second control connection waits in the backlog
        // until Serve returns.
        while (!stop) {
            if (!wait_readable(listenFd, 20))
                continue;
            int c = accept(listenFd, nullptr, nullptr);
            if (c < 0)
                continue;
            int one = 1;
            // No Nagle delay, so trickled single bytes leave as separate segments rather than
            // being coalesced.
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Serve(c);
            close(c);
            ++controlDone;
        }
    }

    // accept_unless_gone - accept on l unless the control connection ends.
    int accept_unless_gone(int l, int control)
    {
        pollfd p[2] = {{l, POLLIN, 0}, {control, POLLIN, 0}};
        // A timeout, an error, or the control connection becoming readable or closing while the
        // listener has nothing all give -1. That way an agent that gives up ends the wait without
        // the full 10 s.
        if (poll(p, 2, 10000) <= 0 || !(p[0].revents & POLLIN))
            return -1;
        ++dataAccepts;
        return accept(l, nullptr, nullptr);
    }

    // drain - keep the control connection's drop requests until it ends.
    void drain(int c)
    {
        // Stores records until read_record comes back empty: the peer closed, 10 s of silence, or
        // a bad length word.
        for (Bytes r; !(r = read_record(c)).empty();) {
            std::lock_guard<std::mutex> g(lock);
            drops.push_back(r);
        }
    }

    void Serve(int c)
    {
        Bytes req = read_record(c);
        if (req.empty())
            return;
        // The request id follows the 8-byte header and is echoed in every answer.
        uint32_t id = rd32(req, 8);
        {
            std::lock_guard<std::mutex> g(lock);
            requests.push_back(req);
        }
        const Script &s = script;
        // A refused request: zero addresses and ports, then only its drop requests are kept until
        // the agent closes.
        if (s.status != 0) {
            send_all(c, response(id, s.status, 0, 0, 0, 0), s.trickle);
            drain(c);
            return;
        }
        uint16_t sendPort = 0, returnPort = 0;
        // Fresh listeners for the data channels. Without offerReturn, returnPort stays 0 in the
        // response.
        int sendL = listen_on(&sendPort);
        int returnL = s.offerReturn ? listen_on(&returnPort) : -1;
        send_all(c, response(id, 0, s.dataAddr, s.dataAddr, sendPort, returnPort), s.trickle);
        int sendC = accept_unless_gone(sendL, c);
        // The return channel is accepted only after the send channel. The backlog holds either
        // connect until then.
        int returnC = returnL >= 0 && sendC >= 0 ? accept_unless_gone(returnL, c) : -1;
        if (s.resetAfterResponse) {
            // Linger on with a zero timeout makes the close in Run send a reset instead of an
            // orderly end.
            linger lg{1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            for (int fd : {returnC, sendC, sendL, returnL})
                if (fd >= 0)
                    close(fd);
            return;
        }
        std::string got;
        if (sendC >= 0) {
            char buf[4096];
            ssize_t n;
            // The object is collected until the agent closes the send channel (recv of 0) or 10 s
            // pass idle, then stored as one string.
            while (wait_readable(sendC, 10000) && (n = recv(sendC, buf, sizeof buf, 0)) > 0)
                got.append(buf, static_cast<size_t>(n));
            std::lock_guard<std::mutex> g(lock);
            data.push_back(got);
        }
        if (sendC >= 0 && !s.withholdResult) {
            // A raw result is followed by a half-close, so after those bytes the agent reads end
            // of stream and gets nothing on the return channel.
            if (!s.rawResult.empty()) {
                send_all(c, s.rawResult, s.trickle);
                shutdown(c, SHUT_WR);
            } else {
                send_all(c, result(id, s.fms, s.scanStatus, s.text), s.trickle);
                // The returned content follows the result record. Closing the return channel below
                // marks where it ends.
                if (returnC >= 0)
                    send(returnC, s.returned.data(), s.returned.size(), MSG_NOSIGNAL);
            }
        }
        if (returnC >= 0)
            close(returnC);
        if (sendC >= 0)
            close(sendC);
        close(sendL);
        if (returnL >= 0)
            close(returnL);
        // The data channels are closed first; then any drop requests are kept until the agent
        // closes the control connection.
        drain(c);
    }

    int listenFd = -1;
    std::atomic<bool> stop{false};
    std::thread worker;
};

// Not const, because SetUpScan takes a char pointer.
char kName[] = "http://example.test/dir/file.bin";

class CvpAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        Recorded::Clear();
        // TearDown sets it back to 0, so later tests do not inherit it. Each test starts with no
        // recorded events and "repair" handling.
        ErrorMode = 1;
        cfg.values["badcontent-handling"] = {"repair"};
    }
    void TearDown() override { ErrorMode = 0; }

    // Agent - an initialised agent for the server.
    std::unique_ptr<ZOZUConn> Agent(FakeCvpServer &server)
    {
        // The server setting takes two values, the address and the port.
        cfg.values["cvp-server"] = {"127.0.0.1", std::to_string(server.port)};
        std::unique_ptr<ZOZUConn> agent(ZOZUConn::InitScanner(E_ZOZU_AGT_CVP, &cfg));
        EXPECT_TRUE(agent);
        // An initialised agent reports 0 here; after a failed set-up or a shutdown the tests
        // expect -1.
        EXPECT_EQ(agent->IsEnabled(), 0);
        return agent;
    }

    // Scan - one object through the agent; the ScanData result.
    int Scan(ZOZUConn &agent, const std::string &content, char *name = kName)
    {
        // -100 matches none of the verdicts the tests compare with, so a failed set-up shows up as
        // a mismatch.
        if (agent.SetUpScan(name, E_ZOZU_HTTP, nullptr) != 0)
            return -100;
        std::string c = content;
        // The object goes in 7-byte blocks: the 32-byte text in the verdict test makes four blocks
        // of 7 and one of 4. The copy is needed because InputData takes a non-const pointer.
        for (size_t at = 0; at < c.size(); at += 7) {
            int n = static_cast<int>(std::min<size_t>(7, c.size() - at));
            EXPECT_EQ(
                agent.InputData(reinterpret_cast<unsigned char *>(c.data() + at), n, UNSPECIFIED, NOCRLF), 0);
        }
        return agent.ScanData();
    }

    std::string ReadBack(ZOZUConn &agent)
    {
        std::string out;
        EXPECT_EQ(DrainRetData(&agent, out, 5), 0);
        return out;
    }

    size_t Events(int id, int reason)
    {
        size_t n = 0;
        // Each match adds the bool as 1, so the result is the number of recorded events with both
        // this id and this reason.
        for (auto &e : Recorded::events)
            n += e.id == id && e.reason == reason;
        return n;
    }

    MapConfig cfg;
};

}  // namespace

// ---------------------------------------------------------------- records

TEST(CvpRecords, RequestWithoutNameIsTheBareRecord)
{
    CVPConn::CVP_VALIDATION_REQUEST_T r;
    r.requestID = 0x01020304;
    r.alterationMode = 2;
    r.returnContent = 3;
    // Addresses and the protocol go into the struct in network order; the expected bytes are
    // written from host values by be32, so both read 0a 00 00 01.
    r.sourceIP = htonl(0x0a000001);
    r.destIP = htonl(0xc0a80102);
    r.protocolEnumeration = static_cast<int32_t>(htonl(21));
    unsigned char buf[64];
    // The 0xee fill makes any byte the encoder leaves unwritten visible.
    memset(buf, 0xee, sizeof buf);
    // Without a name the record is the bare 36 bytes: an 8-byte header and a 28-byte body.
    ASSERT_EQ(CVPConn::RequestMsgStruct2Buf(&r, buf, sizeof buf), 36);
    Bytes want = header(36, 1);
    be32(want, 0x01020304);
    be16(want, 2);
    be16(want, 0);
    be16(want, 3);
    be16(want, 0);
    be32(want, 0x0a000001);
    be32(want, 0xc0a80102);
    be32(want, 0);
    be32(want, 21);
    EXPECT_EQ(Bytes(buf, buf + 36), want);
    EXPECT_EQ(buf[40], 0);  // the rest of the buffer is zeroed
}

TEST(CvpRecords, NamesAreTerminatedAndLongOnesKeepTheirEnd)
{
    struct Case {
        std::string name;
        int total;
        std::string kept;
    } cases[] = {
        {"", 37, ""},
        {"a.txt", 42, "a.txt"},
        {std::string(463, 'x'), 500, std::string(463, 'x')},
        {std::string(37, 'h') + std::string(463, 't'), 500, std::string(463, 't')},
    };
    for (auto &c : cases) {
        CVPConn::CVP_VALIDATION_REQUEST_T r;
        r.fileName = c.name.c_str();
        unsigned char buf[CVPConn::kBufferSize];
        ASSERT_EQ(CVPConn::RequestMsgStruct2Buf(&r, buf, sizeof buf), c.total) << c.name.size();
        Bytes b(buf, buf + c.total);
        EXPECT_EQ(rd32(b, 0), uint32_t(c.total));
        // The word at offset 18 is the name field's size, terminator included: 42 − 36 = 6 for
        // "a.txt".
        EXPECT_EQ(rd16(b, 18), c.total - 36);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + 36), c.kept);
        EXPECT_EQ(buf[c.total - 1], 0);
        // A buffer one byte short of the record is refused.
        EXPECT_EQ(CVPConn::RequestMsgStruct2Buf(&r, buf, c.total - 1), -1);
    }
}

TEST(CvpRecords, DropIsTwelveBytesAndNeverOverrunsItsBuffer)
{
    CVPConn::CVP_DROP_REQUEST_T d;
    d.requestID = 0xfffffffe;
    unsigned char buf[16];
    // 12 bytes: the 8-byte header and the 4-byte id. An 11-byte buffer is refused with -1.
    ASSERT_EQ(CVPConn::DropMsgStruct2Buf(&d, buf, sizeof buf), 12);
    Bytes want = header(12, 4);
    be32(want, 0xfffffffe);
    EXPECT_EQ(Bytes(buf, buf + 12), want);
    unsigned char small[11];
    EXPECT_EQ(CVPConn::DropMsgStruct2Buf(&d, small, sizeof small), -1);
}

TEST(CvpRecords, DecodersCheckCommandAndEachTypesMinimumSize)
{
    using R = CVPConn;
    Bytes ok = response(7, 0, 0x7f000001, 0x7f000002, 4000, 5000);
    Bytes shortResponse = ok;
    // Cut to 27 bytes, with the length word's low byte saying 27: one byte short of a response.
    shortResponse.resize(27);
    shortResponse[3] = 27;
    // A length of 7 is below the 8-byte header.
    Bytes notHeader = header(7, 2);
    struct Case {
        const char *what;
        Bytes rec;
        bool asResponse;
        R::CVP_RETURN_CODE_T want;
    } cases[] = {
        {"response", ok, true, R::SUCCESS},
        {"result as response", result(1, 0, 1, ""), true, R::NONFATAL},
        {"27-byte response", shortResponse, true, R::FATAL},
        {"length below a header", notHeader, true, R::FATAL},
        {"result", result(9, 1, 1, "fixed"), false, R::SUCCESS},
        {"response as result", ok, false, R::NONFATAL},
        {"19-byte result", header(19, 3), false, R::FATAL},
    };
    for (auto &c : cases) {
        Bytes padded = c.rec;
        // Padding to 64 bytes keeps every decoder's fixed-size reads inside the buffer. A wrong
        // command is NONFATAL, while a record too short for its type is FATAL.
        padded.resize(64, 0);
        if (c.asResponse) {
            R::CVP_VALIDATION_RESPONSE_T r;
            EXPECT_EQ(R::Buf2ResponseMsgStruct(padded.data(), &r), c.want) << c.what;
        } else {
            R::CVP_VALIDATION_RESULT_T r;
            EXPECT_EQ(R::Buf2ResultMsgStruct(padded.data(), &r), c.want) << c.what;
        }
    }
    R::CVP_VALIDATION_RESPONSE_T r;
    // Decoded unpadded; addresses and ports come back in network order.
    ASSERT_EQ(R::Buf2ResponseMsgStruct(ok.data(), &r), R::SUCCESS);
    EXPECT_EQ(r.requestID, 7u);
    EXPECT_EQ(r.dataSendAddr, htonl(0x7f000001));
    EXPECT_EQ(r.dataReturnAddr, htonl(0x7f000002));
    EXPECT_EQ(r.dataSendPort, htons(4000));
    EXPECT_EQ(r.dataReturnPort, htons(5000));
}

TEST(CvpRecords, ResultTextStaysInsideItsRecord)
{
    Bytes b = result(5, 1, 1, "repaired");
    CVPConn::CVP_VALIDATION_RESULT_T r;
    ASSERT_EQ(CVPConn::Buf2ResultMsgStruct(b.data(), &r), CVPConn::SUCCESS);
    EXPECT_STREQ(r.text.get(), "repaired");
    EXPECT_EQ(r.fileModificationStatus, 1);
    EXPECT_EQ(r.status, 1);
    // The same record claiming one text byte more than it carries.
    b[17] = 9;
    b.resize(64, 'Z');
    CVPConn::CVP_VALIDATION_RESULT_T over;
    EXPECT_EQ(CVPConn::Buf2ResultMsgStruct(b.data(), &over), CVPConn::FATAL);
}

// ------------------------------------------------------------------ agent

TEST_F(CvpAgent, VerdictsFollowStatusWordsAndHandling)
{
    struct Case {
        uint16_t status, fms;
        const char *handling;
        int want;
    } cases[] = {
        {1, 0, "repair", USE_ORIG},      {0, 0, "repair", DONT_USE}, {0, 1, "repair", DONT_USE},
        {1, 1, "repair", OKAY_MODIFIED}, {1, 1, "reject", DONT_USE}, {1, 2, "repair", NOT_CHECKED},
        {1, 7, "repair", RETRY_ERROR},
    };
    for (auto &c : cases) {
        Script s;
        s.scanStatus = c.status;
        s.fms = c.fms;
        s.text = "report";
        s.returned = "fixed content";
        FakeCvpServer server(s);
        cfg.values["badcontent-handling"] = {c.handling};
        auto agent = Agent(server);
        EXPECT_EQ(Scan(*agent, "the object, sent in small blocks"), c.want) << c.status << "/" << c.fms;
        if (c.want == OKAY_MODIFIED) {
            EXPECT_EQ(ReadBack(*agent), "fixed content");
        }
        agent->Shutdown();
        std::lock_guard<std::mutex> g(server.lock);
        // The server got the object once and whole, although the agent was fed 7-byte blocks.
        ASSERT_EQ(server.data.size(), 1u);
        EXPECT_EQ(server.data[0], "the object, sent in small blocks");
    }
}

TEST_F(CvpAgent, RequestsCarryProcessIdThenOneMoreAndTheSettings)
{
    Script s;
    FakeCvpServer server(s);
    cfg.values["badcontent-handling"] = {"reject"};
    auto agent = Agent(server);
    // SetValue takes network-order addresses; they arrive big-endian at offsets 20 and 24.
    uint32_t src = htonl(0x0a010203), dst = htonl(0xc0000201);
    agent->SetValue(&src, CVP_SOURCE_ADDR);
    agent->SetValue(&dst, CVP_DEST_ADDR);
    EXPECT_EQ(Scan(*agent, "one"), USE_ORIG);
    EXPECT_EQ(agent->GetStatusString(), nullptr);
    // With no name, the second request is the bare 36-byte record.
    ASSERT_EQ(agent->SetUpScan(nullptr, E_ZOZU_SMTP_FILE, nullptr), 0);
    EXPECT_EQ(agent->ScanData(), USE_ORIG);
    agent->Shutdown();
    // The first control connection was closed by the second set-up.
    EXPECT_GE(server.controlDone.load(), 1);
    std::lock_guard<std::mutex> g(server.lock);
    ASSERT_EQ(server.requests.size(), 2u);
    const Bytes &a = server.requests[0], &b = server.requests[1];
    EXPECT_EQ(rd32(a, 8), uint32_t(getpid()));
    // The first request id is the process id, and each later request adds one.
    EXPECT_EQ(rd32(b, 8), uint32_t(getpid()) + 1);
    EXPECT_EQ(rd16(a, 12), 1);  // reject: alteration mode 1
    EXPECT_EQ(rd16(a, 16), 2);  // stream input
    EXPECT_EQ(rd32(a, 20), 0x0a010203u);
    EXPECT_EQ(rd32(a, 24), 0xc0000201u);
    // The protocol word is 80 for an HTTP object and 25 for an SMTP file.
    EXPECT_EQ(rd32(a, 32), 80u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.data()) + 36), kName);
    EXPECT_EQ(b.size(), 36u);
    EXPECT_EQ(rd32(b, 32), 25u);
    // Both requests got their results, so nothing needed dropping.
    EXPECT_TRUE(server.drops.empty());
}

TEST_F(CvpAgent, AnswersOneByteAtATimeGiveTheSameVerdicts)
{
    Script s;
    s.trickle = true;
    s.scanStatus = 1;
    s.fms = 1;
    s.text = "Repaired.Marker";
    // 3000 returned bytes, trickled, must come back complete and in order.
    s.returned = std::string(3000, 'r');
    FakeCvpServer server(s);
    auto agent = Agent(server);
    EXPECT_EQ(Scan(*agent, "x"), OKAY_MODIFIED);
    EXPECT_EQ(ReadBack(*agent), s.returned);
    // The status string carries the result's text and the id of the request that produced it.
    EXPECT_EQ(std::string(agent->GetStatusString()),
              "Virus Scanner Reports: Repaired.Marker, requestID: " + std::to_string(getpid()));
    agent->Shutdown();
}

TEST_F(CvpAgent, ReportTextLosesLineBreaks)
{
    Script s;
    s.scanStatus = 0;
    s.text = "Found\r\n250 OK";
    FakeCvpServer server(s);
    auto agent = Agent(server);
    EXPECT_EQ(Scan(*agent, "x"), DONT_USE);
    // CR and LF are removed and every other character is kept.
    EXPECT_EQ(std::string(agent->GetStatusString()),
              "Virus Scanner Reports: Found250 OK, requestID: " + std::to_string(getpid()));
    agent->Shutdown();
}

TEST_F(CvpAgent, MalformedOrIncompleteResultsAreNeverVerdicts)
{
    Bytes truncated = result(1, 0, 1, "clean");  // status words never arrive
    truncated.resize(13);
    Bytes overrun = result(1, 0, 1, "clean");
    // Offset 17 is the text length's low byte: 40 exceeds the 25-byte record.
    overrun[17] = 40;  // text longer than the record
    Bytes tiny = {0, 0, 0, 3};
    Bytes longer = result(1, 0, 1, "clean");
    // The length word says 60, but only 25 bytes are sent before the half-close.
    longer[3] = 60;  // says more than is ever sent
    struct Case {
        const char *what;
        Bytes raw;
        int want;
    } cases[] = {
        {"length word below 4", tiny, RETRY_ERROR},
        {"record cut inside its status words", truncated, RETRY_ERROR},
        {"record shorter than its length word", longer, RETRY_ERROR},
        {"text beyond the record", overrun, FAIL_ERROR},
        {"response where a result belongs", response(1, 0, 0, 0, 0, 0), RETRY_ERROR},
    };
    for (auto &c : cases) {
        Script s;
        s.rawResult = c.raw;
        FakeCvpServer server(s);
        auto agent = Agent(server);
        EXPECT_EQ(Scan(*agent, "infected?"), c.want) << c.what;
        unsigned char buf[8];
        EXPECT_EQ(agent->ReadRetData(buf, sizeof buf), 0) << c.what;  // nothing came back
        agent->Shutdown();
    }
}

TEST_F(CvpAgent, ChangedContentWithoutReturnChannelIsNotUsed)
{
    Script s;
    s.offerReturn = false;
    s.scanStatus = 1;
    s.fms = 1;
    FakeCvpServer server(s);
    auto agent = Agent(server);
    // Changed content with no channel to read it back from is refused, with one DataCorrupted
    // event. ReadRetData then gives -1, where an open but empty channel gives 0.
    EXPECT_EQ(Scan(*agent, "x"), DONT_USE);
    EXPECT_EQ(Events(EVENT_CI_ERROR, Reason_DataCorrupted), 1u);
    unsigned char buf[8];
    EXPECT_EQ(agent->ReadRetData(buf, sizeof buf), -1);
    agent->Shutdown();
}

TEST_F(CvpAgent, DataChannelsGoOnlyToTheControlPeer)
{
    Script s;
    s.dataAddr = 0x7f000002;  // 127.0.0.2: another host than the server's
    FakeCvpServer server(s);
    auto agent = Agent(server);
    EXPECT_EQ(agent->SetUpScan(kName, E_ZOZU_FTP, nullptr), -1);
    EXPECT_EQ(agent->IsEnabled(), -1);  // a failed set-up shuts the agent down
    EXPECT_EQ(Events(EVENT_CI_ERROR, Reason_BadValue), 1u);
    agent.reset();
    // Destroying the agent closes its control connection, which ends the server's wait for data
    // channels.
    server.WaitControlDone();
    EXPECT_EQ(server.dataAccepts.load(), 0);
}

TEST_F(CvpAgent, ResponseStatusesOtherThanAccepted)
{
    struct Case {
        uint16_t status;
        int setUp;
        int eventId, reason;
    } cases[] = {
        {2, 1, 0, 0},
        {3, 1, 0, 0},
        {1, -1, EVENT_CONFIG_ERROR, Reason_Incompatible},
        {9, -1, EVENT_CI_ERROR, Reason_Unknown},
    };
    for (auto &c : cases) {
        Recorded::Clear();
        Script s;
        s.status = c.status;
        FakeCvpServer server(s);
        auto agent = Agent(server);
        EXPECT_EQ(agent->SetUpScan(kName, E_ZOZU_HTTP, nullptr), c.setUp) << c.status;
        if (c.setUp == 1) {
            EXPECT_EQ(agent->ScanData(), NOT_CHECKED);  // no result is awaited
        } else {
            EXPECT_EQ(Events(c.eventId, c.reason), 1u) << c.status;
        }
        agent->Shutdown();
        agent.reset();
        server.WaitControlDone();
        std::lock_guard<std::mutex> g(server.lock);
        // An answered refusal leaves no request open, so none of these cases sends a drop.
        EXPECT_TRUE(server.drops.empty());
    }
}

TEST_F(CvpAgent, UncollectedResultIsDroppedOnShutdownOnly)
{
    Script s;
    s.withholdResult = true;
    FakeCvpServer server(s);
    auto agent = Agent(server);
    ASSERT_EQ(agent->SetUpScan(kName, E_ZOZU_HTTP, nullptr), 0);
    unsigned char block[] = "data";
    ASSERT_EQ(agent->InputData(block, 4, UNSPECIFIED, ADDCRLF), 0);
    agent->Shutdown();
    // The first Shutdown sent the drop, so the second finds no request open.
    agent->Shutdown();  // nothing left to drop
    agent.reset();
    server.WaitControlDone();
    std::lock_guard<std::mutex> g(server.lock);
    ASSERT_EQ(server.drops.size(), 1u);
    // The drop is the 12-byte record carrying the open request's id, here the process id.
    Bytes want = header(12, 4);
    be32(want, uint32_t(getpid()));
    EXPECT_EQ(server.drops[0], want);
}

TEST_F(CvpAgent, CollectedResultSendsNoDrop)
{
    Script s;
    FakeCvpServer server(s);
    auto agent = Agent(server);
    EXPECT_EQ(Scan(*agent, "x"), USE_ORIG);
    // The result was collected, so the shutdown inside the destructor has no request to drop.
    agent.reset();  // the destructor shuts down
    server.WaitControlDone();
    std::lock_guard<std::mutex> g(server.lock);
    EXPECT_TRUE(server.drops.empty());
}

TEST_F(CvpAgent, BrokenControlConnectionGivesRetryAndAQuietShutdown)
{
    Script s;
    s.resetAfterResponse = true;
    FakeCvpServer server(s);
    auto agent = Agent(server);
    ASSERT_EQ(agent->SetUpScan(kName, E_ZOZU_HTTP, nullptr), 0);
    // Waiting makes sure the reset has happened before ScanData reads the control connection.
    server.WaitControlDone();
    EXPECT_EQ(agent->ScanData(), RETRY_ERROR);
    // The request is still open, and its drop request cannot be sent: that
    // fails inside Shutdown and the destructor, never out of them.
    EXPECT_NO_THROW(agent->Shutdown());
    EXPECT_EQ(agent->IsEnabled(), -1);
    EXPECT_NO_THROW(agent.reset());
}

TEST_F(CvpAgent, UnreachableServerFailsTheSetUp)
{
    uint16_t port = 0;
    int fd = listen_on(&port);
    // A port just bound and released, so the agent's connect is refused.
    close(fd);  // nothing listens there now
    cfg.values["cvp-server"] = {"127.0.0.1", std::to_string(port)};
    std::unique_ptr<ZOZUConn> agent(ZOZUConn::InitScanner(E_ZOZU_AGT_CVP, &cfg));
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->SetUpScan(kName, E_ZOZU_HTTP, nullptr), -1);
    // One CreateFailed event, and the agent is left disabled.
    EXPECT_EQ(Events(EVENT_CI_ERROR, Reason_CreateFailed), 1u);
    EXPECT_EQ(agent->IsEnabled(), -1);
}

TEST_F(CvpAgent, MissingSettingsGiveNoAgent)
{
    // Without either cvp-server or badcontent-handling, InitScanner gives no agent.
    cfg.values.erase("cvp-server");
    EXPECT_EQ(ZOZUConn::InitScanner(E_ZOZU_AGT_CVP, &cfg), nullptr);
    cfg.values["cvp-server"] = {"127.0.0.1", "18181"};
    cfg.values.erase("badcontent-handling");
    EXPECT_EQ(ZOZUConn::InitScanner(E_ZOZU_AGT_CVP, &cfg), nullptr);
    cfg.values["badcontent-handling"] = {"repair"};
    std::unique_ptr<ZOZUConn> agent(ZOZUConn::InitScanner(E_ZOZU_AGT_CVP, &cfg));
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->GetScanAgentType(), E_ZOZU_AGT_CVP);
    // The file-size query is answered with -1.
    EXPECT_EQ(agent->GetValue(nullptr, ZOZU_FILE_SIZE), -1);
}

TEST_F(CvpAgent, AlterationAndReturnModesFollowInputAndHandling)
{
    struct Case {
        IO_T io;
        const char *handling;
        uint16_t alteration, returnContent;
    } cases[] = {
        {STREAM_IO, "repair", 2, 2},
        {STREAM_IO, "reject", 1, 2},
        {FILE_IO, "repair", 2, 3},
        {FILE_IO, "reject", 1, 0},
    };
    for (auto &c : cases) {
        FakeCvpServer server{Script{}};
        cfg.values["cvp-server"] = {"127.0.0.1", std::to_string(server.port)};
        cfg.values["badcontent-handling"] = {c.handling};
        {
            // Built directly so that ChildInit can choose the input type.
            CVPConn agent;
            agent.SetConfig(static_cast<LibConfig *>(&cfg));
            ASSERT_EQ(agent.ChildInit(c.io), 0);
            ASSERT_EQ(agent.SetUpScan(kName, E_ZOZU_FTP, nullptr), 0);
        }  // destroyed with its request open: dropped
        server.WaitControlDone();
        std::lock_guard<std::mutex> g(server.lock);
        ASSERT_EQ(server.requests.size(), 1u);
        EXPECT_EQ(rd16(server.requests[0], 12), c.alteration) << c.io << c.handling;
        EXPECT_EQ(rd16(server.requests[0], 16), c.returnContent) << c.io << c.handling;
        // The scan never ran, so its open request was dropped exactly once.
        EXPECT_EQ(server.drops.size(), 1u);
    }
}
