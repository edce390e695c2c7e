// The scanning layer and its engine agent against libquenda.so with the
// project's signatures: pre-init, parent and child init, set-up, input,
// scan and read-back; outcomes, status texts, events and the states of the
// context on the way.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include <zlib.h>

#include "Reporter.h"
#include "occs_support.h"
#include "zozu/occs.h"
#include "zozu/vapi.h"

using evrep::DetectionMode;
using evrep::ErrorMode;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::ReportableEvent;

using namespace zozu;

namespace {

// Reported under a name starting Quenda.Test.EICAR, alone or inside a zip, as the tests below
// expect.
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// The marker and its repaired form are both 32 bytes, so the expected text after repair keeps
// every offset of the original.
const std::string kRepairable = "QUENDA-TEST-REPAIRABLE-MARKER-V1";
const std::string kRepaired = "QUENDA-TEST-MARKER-WAS-REPAIRED!";

// deflated_zip - a zip archive holding one deflated member.
std::string deflated_zip(const std::string &name, const std::string &data)
{
    // compressBound plus 16 spare bytes lets one deflate call with Z_FINISH take the whole input.
    std::string packed(compressBound(static_cast<uLong>(data.size())) + 16, '\0');
    z_stream z{};
    // Negative window bits give raw deflate with no zlib header or trailer, the form zip stores
    // under method 8.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, Z_FINISH);
    // Trims the buffer to the bytes deflate actually produced.
    packed.resize(z.total_out);
    deflateEnd(&z);
    auto le16 = [](std::string &s, uint16_t v) {
        s += char(v & 0xff);
        s += char(v >> 8);
    };
    auto le32 = [&](std::string &s, uint32_t v) {
        le16(s, v & 0xffff);
        le16(s, v >> 16);
    };
    // Zip records the CRC-32 of the uncompressed data, in both the local and the central header.
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()));
    std::string out;
    // Local file header: signature, version 20, no flags, method 8 (deflate), zero time and date,
    // CRC, packed and plain sizes, name length, no extra field.
    le32(out, 0x04034b50);
    le16(out, 20);
    le16(out, 0);
    le16(out, 8);
    le16(out, 0);
    le16(out, 0);
    le32(out, crc);
    le32(out, packed.size());
    le32(out, data.size());
    le16(out, name.size());
    le16(out, 0);
    out += name + packed;
    // Offset where the central directory starts, needed by the end record.
    uint32_t central = static_cast<uint32_t>(out.size());
    // Central entry: the same fields as the local header, then zero comment length, disk,
    // attributes and a local-header offset of 0, because the single member starts at byte 0.
    le32(out, 0x02014b50);
    le16(out, 20);
    le16(out, 20);
    le16(out, 0);
    le16(out, 8);
    le16(out, 0);
    le16(out, 0);
    le32(out, crc);
    le32(out, packed.size());
    le32(out, data.size());
    le16(out, name.size());
    le16(out, 0);
    le16(out, 0);
    le16(out, 0);
    le16(out, 0);
    le32(out, 0);
    le32(out, 0);
    out += name;
    uint32_t centralSize = static_cast<uint32_t>(out.size()) - central;
    // End record: disk numbers 0, one entry on this disk and in total, then the directory's size
    // and offset, and no comment.
    le32(out, 0x06054b50);
    le16(out, 0);
    le16(out, 0);
    le16(out, 1);
    le16(out, 1);
    le32(out, centralSize);
    le32(out, central);
    le16(out, 0);
    return out;
}

// Example: n=2 gives "begin\n", then "part 0 <marker>\n" and "part 1 <marker>\n".
std::string repeat_markers(int n)
{
    std::string s = "begin\n";
    for (int i = 0; i < n; ++i)
        s += "part " + std::to_string(i) + " " + kRepairable + "\n";
    return s;
}

class OccsLayer : public ::testing::Test {
protected:
    // Pre-initialises once for the suite with the project's signature directory.
    static void SetUpTestSuite()
    {
        open_test_log();
        ErrorMode = 1;
        DetectionMode = 1;
        Rules rules({"dat-file-dir " + dat_dir()});
        ASSERT_EQ(ZozuPreInit(rules.list()), 0);
    }
    void TearDown() override
    {
        if (ctx)
            ZozuShutdown(&ctx);
        // dropDeadTime is global, so a deadline left by one test would otherwise stop the scans of
        // the next.
        dropDeadTime = 0;
    }

    // start - a child-initialised context over these settings.
    void start(std::vector<std::string> lines)
    {
        // The caller's lines are extended with the temporary and signature directories. The rules
        // are kept in a member because later calls use rules->list() again.
        lines.push_back("tmp-directory " + tmp.path);
        lines.push_back("dat-file-dir " + dat_dir());
        rules = std::make_unique<Rules>(lines);
        ASSERT_EQ(ZozuParentInit(&ctx, rules->list(), ZOZU_AGENT_LOCAL, 1), 0);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->state, OCCS_PARENT_INIT);
        ASSERT_EQ(ZozuChildInit(&ctx, rules->list(), FILE_IO), 0);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->state, OCCS_CHILD_INIT);
    }

    // scan - one streamed object; the result, and what reads back.
    int scan(const std::string &name, const std::string &bytes, std::string *back = nullptr, int protocol = 4)
    {
        Events::Clear();
        EXPECT_EQ(ZozuSetUpScan(ctx, name.c_str(), protocol), 0);
        EXPECT_EQ(ZozuInputData(ctx, reinterpret_cast<const unsigned char *>(bytes.data()),
                                static_cast<int>(bytes.size()), UNSPECIFIED, NOCRLF),
                  0);
        EXPECT_EQ(ctx->state, OCCS_DATA_GIVEN);
        int r = ZozuScanData(ctx);
        EXPECT_EQ(ctx->state, OCCS_SCANNED);
        if (back) {
            back->clear();
            unsigned char buf[1000];
            int n;
            while ((n = ZozuReadRetData(ctx, buf, sizeof buf)) > 0)
                back->append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
            EXPECT_EQ(n, 0);
        }
        return r;
    }

    VAPI_INIT_INFO_T *record() const { return static_cast<VAPI_INIT_INFO_T *>(ctx->agentContextPtr); }

    std::string status() const
    {
        const char *s = ZozuGetStatusString(ctx);
        // A null status becomes "(null)", because building a std::string from a null pointer is
        // undefined.
        return s ? s : "(null)";
    }

    TempDir tmp;
    std::unique_ptr<Rules> rules;
    PRIV_OCCS *ctx = nullptr;
};

TEST_F(OccsLayer, ZippedEicarIsRefusedWithItsNameAndEvent)
{
    start({"badcontent-handling reject"});
    char user[] = "alice";
    EXPECT_EQ(ZozuSetValue(ctx, user, ZOZU_VALUE_USER), 0);
    std::string zip = deflated_zip("eicar.com", kEicar), back;
    // Rejected content still reads back byte for byte as given.
    EXPECT_EQ(scan("payload.zip", zip, &back), ZOZU_RET_DONT_USE);
    ASSERT_NE(ZozuGetVirusName(ctx), nullptr);
    std::string virus = ZozuGetVirusName(ctx);
    EXPECT_EQ(virus.rfind("Quenda.Test.EICAR", 0), 0u) << virus;
    EXPECT_EQ(status(), "Virus Scanner Reports: " + virus);
    ASSERT_EQ(Events::Count(EVENT_CI_VIRUS_FOUND), 1u);
    // The single virus event carries the virus name as its rule, the object name, a DELETED action
    // and the reporting function.
    const SeenEvent &e = Events::all.back();
    EXPECT_EQ(e.scanRule, virus);
    EXPECT_EQ(e.object, "payload.zip");
    EXPECT_EQ(e.action, GW_ACTION_DELETED);
    EXPECT_EQ(e.location, "VapiScanQuenda");
    EXPECT_EQ(back, zip);

    // The next object of the context is clean: no status, no event.
    EXPECT_EQ(scan("note.txt", "just a note\n", &back), ZOZU_RET_USE_ORIG);
    EXPECT_EQ(ZozuGetStatusString(ctx), nullptr);
    EXPECT_EQ(ZozuGetVirusName(ctx), nullptr);
    EXPECT_EQ(Events::all.size(), 0u);
    EXPECT_EQ(back, "just a note\n");
}

TEST_F(OccsLayer, RepairModeRepairsUpToFiveMarkersAndRefusesTheSixth)
{
    start({"badcontent-handling repair"});
    std::string back;
    std::string one = "head " + kRepairable + " tail\n";
    EXPECT_EQ(scan("doc.txt", one, &back), ZOZU_RET_OKAY_MODIFIED);
    EXPECT_EQ(back, "head " + kRepaired + " tail\n");
    std::string virus = ZozuGetVirusName(ctx);
    EXPECT_EQ(virus.rfind("Quenda.Test.Repairable", 0), 0u) << virus;
    EXPECT_EQ(status(), "Virus Scanner Reports: " + virus);
    ASSERT_EQ(Events::Count(EVENT_CI_VIRUS_FOUND), 1u);
    EXPECT_EQ(Events::all.back().action, GW_ACTION_CLEANED);

    std::string five = repeat_markers(5), expect = five;
    // Replaces every marker with its repaired form to build the expected text.
    for (size_t at; (at = expect.find(kRepairable)) != std::string::npos;)
        expect.replace(at, kRepairable.size(), kRepaired);
    EXPECT_EQ(scan("five.txt", five, &back), ZOZU_RET_OKAY_MODIFIED);
    EXPECT_EQ(back, expect);

    // The sixth repair query of one scan is denied: infected, untouched.
    std::string six = repeat_markers(6);
    EXPECT_EQ(scan("six.txt", six, &back), ZOZU_RET_DONT_USE);
    EXPECT_EQ(back, six);
    // All six markers are counted, but only one event is raised, with a DELETED action.
    EXPECT_EQ(record()->iVirusCounter, 6);
    ASSERT_EQ(Events::Count(EVENT_CI_VIRUS_FOUND), 1u);
    EXPECT_EQ(Events::all.back().action, GW_ACTION_DELETED);
}

TEST_F(OccsLayer, PastDeadlineAbortsTheScan)
{
    // A count of 1 checks the deadline at every poll.
    start({"avengine-abort-count 1"});
    dropDeadTime = time(nullptr) - 1;
    // The scan stops before a virus is reported: DONT_USE with no event and no status text.
    EXPECT_EQ(scan("late.txt", kEicar), ZOZU_RET_DONT_USE);
    EXPECT_EQ(status(), "Virus Scanner Reports: No status string available");
    EXPECT_EQ(Events::Count(EVENT_CI_VIRUS_FOUND), 0u);
    // Without a deadline the polls never stop a scan.
    dropDeadTime = 0;
    EXPECT_EQ(scan("ontime.txt", kEicar), ZOZU_RET_DONT_USE);
    EXPECT_EQ(Events::Count(EVENT_CI_VIRUS_FOUND), 1u);
}

TEST_F(OccsLayer, StatesAndRefusals)
{
    start({});
    const unsigned char byte = 'x';
    // Scan right after set-up: nothing was given.
    ASSERT_EQ(ZozuSetUpScan(ctx, "empty", E_ZOZU_SMTP_STREAM), 0);
    // Scanning with no block given yields NO_DATA_SENT and still moves the state to scanned.
    EXPECT_EQ(ZozuScanData(ctx), ZOZU_RET_NO_DATA_SENT);
    EXPECT_EQ(ctx->state, OCCS_SCANNED);
    // A refused block ends the data phase.
    ASSERT_EQ(ZozuSetUpScan(ctx, "zero", E_ZOZU_SMTP_STREAM), 0);
    // A zero-length block is refused and ends the data phase, so even a valid block is then
    // refused.
    EXPECT_EQ(ZozuInputData(ctx, &byte, 0, UNSPECIFIED, NOCRLF), -1);
    EXPECT_EQ(ctx->state, OCCS_SCANNED);
    EXPECT_EQ(ZozuInputData(ctx, &byte, 1, UNSPECIFIED, NOCRLF), -1);  // wrong state now
    ASSERT_EQ(ZozuSetUpScan(ctx, "type", E_ZOZU_SMTP_STREAM), 0);
    // Block type 4 is refused.
    EXPECT_EQ(ZozuInputData(ctx, &byte, 1, 4, NOCRLF), -1);
    // Protocol 8 is refused and fails the context's scan ...
    EXPECT_EQ(ZozuSetUpScan(ctx, "x", 8), -1);
    EXPECT_EQ(ctx->state, OCCS_FAILED);
    // A failed context gives no data back.
    EXPECT_EQ(ZozuReadRetData(ctx, const_cast<unsigned char *>(&byte), 1), -1);
    // ... and the next object starts afresh.
    EXPECT_EQ(scan("after.txt", "fine"), ZOZU_RET_USE_ORIG);
    // Whole-file scans need a set-up and descriptors.
    EXPECT_EQ(ZozuScanFile(ctx, 0, 1), ZOZU_RET_FAIL_ERROR);
    EXPECT_EQ(ctx->state, OCCS_FILE_SCANNED);
    EXPECT_EQ(ZozuAbort(ctx), -1);  // state 4 has no scan to abandon

    // Null contexts.
    EXPECT_EQ(ZozuSetUpScan(nullptr, "x", 1), -1);
    EXPECT_EQ(ZozuScanData(nullptr), ZOZU_RET_FAIL_ERROR);
    EXPECT_EQ(ZozuScanFile(nullptr, 0, 1), ZOZU_RET_FAIL_ERROR);
    EXPECT_EQ(ZozuIsEnabled(nullptr), -1);
    EXPECT_EQ(ZozuIsEnabled(ctx), 0);
    EXPECT_EQ(ZozuIsFailUnsafed(nullptr), 1);
    EXPECT_EQ(ZozuIsFailUnsafed(ctx), 1);
    // The active value is stored and read back as given. A null context reads as 0.
    EXPECT_EQ(ZozuSetActive(ctx, 7), 0);
    EXPECT_EQ(ZozuGetActive(ctx), 7);
    EXPECT_EQ(ZozuGetActive(nullptr), 0);
    EXPECT_EQ(ZozuPreInit(nullptr), -1);
    EXPECT_EQ(ZozuParentInit(nullptr, rules->list(), 0, 1), -1);

    // A context that never reached child init admits no scan.
    PRIV_OCCS *early = nullptr;
    // Parent init only, with 0 as the last argument.
    ASSERT_EQ(ZozuParentInit(&early, rules->list(), ZOZU_AGENT_LOCAL, 0), 0);
    EXPECT_EQ(ZozuSetUpScan(early, "x", 1), -1);
    EXPECT_EQ(ZozuSetUpScan(early, "x", 1), -1);
    EXPECT_EQ(early->state, OCCS_FAILED);
    // Both contexts share the one engine.
    EXPECT_EQ(static_cast<VAPI_INIT_INFO_T *>(early->agentContextPtr)->hEngine, record()->hEngine);
    // Child init refuses this context and sets the pointer to null.
    EXPECT_EQ(ZozuChildInit(&early, rules->list(), FILE_IO), -1);
    EXPECT_EQ(early, nullptr);

    // Unknown agent types fail creation; a CVP context without its
    // "cvp-server" rule does not survive child init (scanning stays off).
    PRIV_OCCS *other = reinterpret_cast<PRIV_OCCS *>(1);
    EXPECT_EQ(ZozuParentInit(&other, rules->list(), 5, 1), -1);
    EXPECT_EQ(other, nullptr);
    ASSERT_EQ(ZozuParentInit(&other, rules->list(), ZOZU_AGENT_CVP, 1), 0);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ZozuChildInit(&other, rules->list(), FILE_IO), 0);
    EXPECT_EQ(other, nullptr);
}

TEST_F(OccsLayer, FailedSetUpFailsOneObjectAndTheAgentStaysOn)
{
    start({});
    std::string scratch = tmp.path + "/scratch";
    ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
    // The record's directory string is freed and replaced with a strdup copy, keeping it
    // heap-allocated. The directory is then removed so set-up cannot create its file.
    free(record()->pTmpDir);
    record()->pTmpDir = strdup(scratch.c_str());
    ASSERT_EQ(rmdir(scratch.c_str()), 0);
    std::string log = Logged([&] { EXPECT_EQ(ZozuSetUpScan(ctx, "x.txt", 4), -1); });
    EXPECT_NE(log.find("Unable to create temp file in directory"), std::string::npos) << log;
    EXPECT_EQ(ctx->state, OCCS_FAILED);
    // The failure covers this object only: the agent stays enabled, and once the directory exists
    // again the next scan finds the virus.
    EXPECT_EQ(ctx->isEnabled, 1);
    ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
    EXPECT_EQ(scan("eicar.com", kEicar), ZOZU_RET_DONT_USE);
    EXPECT_EQ(Events::Count(EVENT_CI_VIRUS_FOUND), 1u);
}

TEST_F(OccsLayer, RecordFollowsTheSettings)
{
    start({"max-scan-mem 100", "scan-files standard"});
    // 100 kilobytes times 1024 gives 102400 bytes, the same value held by the scan buffer.
    EXPECT_EQ(record()->ulMaxInMemSize, 102400u);  // kilobytes, counted once
    EXPECT_EQ(record()->ScanBuf->getMaxSize(), 102400);
    auto tags = [&] {
        std::vector<int> t;
        // Only the first minScanParam slots form the fixed part of every parameter list.
        for (int i = 0; i < record()->minScanParam; ++i)
            t.push_back(record()->scanSlots[i].parameter_code);
        return t;
    };
    EXPECT_EQ(tags(), (std::vector<int>{100, 101}));
    EXPECT_EQ(record()->pQuarantineDir, nullptr);
    ZozuShutdown(&ctx);
    start(
        {"scan-files all", "scan-heuristics both", "badcontent-handling repair", "virus-quarantine-dir /q"});
    EXPECT_EQ(tags(), (std::vector<int>{100, 101, 403, 404, 502, 401, 400, 300}));
    EXPECT_NE(record()->pQuarantineDir, nullptr);
    ZozuShutdown(&ctx);
    start({"scan-heuristics program"});
    EXPECT_EQ(tags(), (std::vector<int>{100, 101, 403, 404, 424, 400}));
    // The extension list holds the single entry "TGZ".
    EXPECT_EQ(record()->extensionList.nextensions, 1);
    EXPECT_STREQ(record()->extensionList.extensions[0].extension, "TGZ");
    // A malformed setting that the record needs keeps the agent off.
    ZozuShutdown(&ctx);
    // A malformed size makes parent init return 0 yet leave no context, so the agent stays off.
    Rules bad({"max-attachment-size lots", "dat-file-dir " + dat_dir()});
    PRIV_OCCS *off = reinterpret_cast<PRIV_OCCS *>(1);
    EXPECT_EQ(ZozuParentInit(&off, bad.list(), ZOZU_AGENT_LOCAL, 1), 0);
    EXPECT_EQ(off, nullptr);
}

TEST_F(OccsLayer, HeaderBlocksLeadTheReadBackAndStayUnscanned)
{
    start({});
    Events::Clear();
    ASSERT_EQ(ZozuSetUpScan(ctx, "page.html", E_ZOZU_HTTP), 0);
    std::string head = "HTTP/1.0 200 OK";
    ASSERT_EQ(ZozuInputData(ctx, reinterpret_cast<const unsigned char *>(head.data()),
                            static_cast<int>(head.size()), HEADER, ADDCRLF),
              0);
    ASSERT_EQ(ZozuInputData(ctx, reinterpret_cast<const unsigned char *>("\r\n"), 2, END_OF_HEADERS, NOCRLF),
              0);
    ASSERT_EQ(ZozuInputData(ctx, reinterpret_cast<const unsigned char *>(kEicar.data()),
                            static_cast<int>(kEicar.size()), UNSPECIFIED, NOCRLF),
              0);
    // The preamble is the header (15 bytes), plus 2 for the CRLF that ADDCRLF appends, plus 2 for
    // the end-of-headers block: 19 bytes.
    EXPECT_EQ(record()->contentPreambleSize, static_cast<int>(head.size()) + 4);
    EXPECT_EQ(ZozuScanData(ctx), ZOZU_RET_DONT_USE);
    std::string back;
    unsigned char buf[7];
    // Reads in 7-byte pieces, so the boundary between header and body falls inside a read.
    for (int n; (n = ZozuReadRetData(ctx, buf, sizeof buf)) > 0;)
        back.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    EXPECT_EQ(back, head + "\r\n\r\n" + kEicar);
}

}  // namespace
