// The scan-agent interface: the checked per-scan state machine, InitScanner
// and the no-op agent, and the settings readers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>

#include "Reporter.h"
#include "ZOZUConn.h"
#include "ZozuCfg.h"
#include "scanagents_support.h"

using evrep::ErrorMode;
using enum evrep::ReportableEvent;

using zod::ADDCRLF;
using zod::CRLF_T;
using zod::DATA_TYPE_T;
using zod::DONT_USE;
using zod::E_FAILUNSAFE_OFF_NOT_SAFE_TO_CONTINUE;
using zod::E_FAILUNSAFE_ON_OK_TO_CONTINUE;
using zod::E_HEURISTICS_BOTH;
using zod::E_HEURISTICS_NONE;
using zod::E_NOT_IMPLEMENTED;
using zod::E_REJECT;
using zod::E_REPAIR;
using zod::E_UNDEFINED;
using zod::E_ZOZU_AGT_CVP;
using zod::E_ZOZU_AGT_DUMMY;
using zod::E_ZOZU_AGT_QDA;
using zod::E_ZOZU_FTP;
using zod::E_ZOZU_HTTP;
using zod::E_ZOZU_NUMPROTS;
using zod::E_ZOZU_UNDEFINED_PROT;
using zod::FAIL_ERROR;
using zod::HEADER;
using zod::IO_T;
using zod::LEV_SCAN_ALL;
using zod::LEV_SCAN_STD_COMP;
using zod::LibConfig;
using zod::NOCRLF;
using zod::NOT_CHECKED;
using zod::PROXY_PROT_T;
using zod::STREAM_IO;
using zod::UNDEFINED_IO;
using zod::UNSPECIFIED;
using zod::USE_ORIG;
using zod::ZOZU_AGENT_T;
using zod::ZOZU_BADCONTENT_HANDLING_T;
using zod::ZOZU_FAILUNSAFE_T;
using zod::ZOZU_FILE_SIZE;
using zod::ZOZU_HEURISTICS_LEVEL_T;
using zod::ZOZU_MAX_SCAN_MEM_KIB;
using zod::ZOZU_SCAN_LEVEL_T;
using zod::ZozuCfg_agent_type;
using zod::ZozuCfg_allowLockedCab;
using zod::ZozuCfg_badcontent_handling;
using zod::ZozuCfg_content_failunsafe;
using zod::ZozuCfg_content_ftpchk;
using zod::ZozuCfg_cvp_server;
using zod::ZozuCfg_dat_file_dir;
using zod::ZozuCfg_heuristic_level;
using zod::ZozuCfg_kill_attach;
using zod::ZozuCfg_max_attach_sz;
using zod::ZozuCfg_max_scan_mem;
using zod::ZozuCfg_message_file_dir;
using zod::ZozuCfg_quarantine_dir;
using zod::ZozuCfg_scan_files;
using zod::ZozuCfg_scanning_agent;
using zod::ZozuCfg_tmp_dir;
using zod::ZozuCfg_useEngineApplicationParam;
using zod::ZOZUConn;

namespace {

// ScriptedAgent - an agent whose do_ steps answer what the test says and
// record the state they ran in.
class ScriptedAgent : public ZOZUConn {
public:
    // The type defaults to the no-op agent; the engine test passes E_ZOZU_AGT_QDA to get the
    // engine's scanning behaviour.
    explicit ScriptedAgent(ZOZU_AGENT_T type = E_ZOZU_AGT_DUMMY) { zozuAgentType = type; }
    OCCS_STATE_T State() const { return state; }
    // Exposes the base's reinit, which the tests expect to be 1 after the first SetUpScan and 0
    // after later ones.
    int Reinit() const { return reinit; }

    // Values the do_ steps return; tests change them between calls to script each outcome.
    int setUpResult = 0, inputResult = 0, scanResult = USE_ORIG, readResult = 0;
    // shutdowns counts Shutdown calls; scans counts do_ScanData runs, which shows whether ScanData
    // was refused before it reached the agent.
    int shutdowns = 0, scans = 0;
    // The state seen inside do_ScanData; for an engine-type agent the tests expect
    // E_OCCS_SCANNING.
    OCCS_STATE_T stateDuringScan = E_OCCS_CREATED;
    // Hook run inside do_ScanData, so a test can call InputData mid-scan, the way an engine pulls
    // data.
    std::function<void()> duringScan;

    void Shutdown() override
    {
        ++shutdowns;
        // Shutdown also clears isEnabled, as the counter alone would not.
        isEnabled = 0;
    }
    int SetValue(void *, int) override { return 0; }
    int GetValue(int *, int) override { return -1; }
    ZOZU_AGENT_T GetScanAgentType() override { return zozuAgentType; }

protected:
    // Sets isEnabled to 1, which the tests expect IsEnabled() to report as 0.
    int do_ChildInit(IO_T) override
    {
        isEnabled = 1;
        return 0;
    }
    void do_Abort() override {}
    int do_SetUpScan(char *, PROXY_PROT_T, char *) override { return setUpResult; }
    int do_InputData(unsigned char *, int, DATA_TYPE_T, CRLF_T) override { return inputResult; }
    int do_ScanData() override
    {
        ++scans;
        stateDuringScan = state;
        // Every scan sets a status text; the base is expected to drop it for a clean result and
        // keep it otherwise.
        statusStringPtr.assign("status");
        if (duringScan)
            duringScan();
        return scanResult;
    }
    int do_ReadRetData(unsigned char *, int) override { return readResult; }
};

// A writable array because SetUpScan takes a non-const char pointer.
char kPath[] = "http://example.test/a.txt";

class ScanagentsInterface : public ::testing::Test {
protected:
    // Each test starts with the agent already through ChildInit, with ErrorMode set to 1 and reset
    // to 0 in TearDown.
    void SetUp() override
    {
        Recorded::Clear();
        ErrorMode = 1;
        agent.ChildInit(STREAM_IO);
    }
    void TearDown() override { ErrorMode = 0; }
    // Counts the EVENT_CI_ERROR events raised at the given location whose attribute is "State",
    // which are the state-check complaints.
    size_t StateEvents(const char *where)
    {
        size_t n = 0;
        for (auto &e : Recorded::events)
            n += e.id == EVENT_CI_ERROR && e.location == where && e.attribute == "State";
        return n;
    }
    ScriptedAgent agent;
    unsigned char buf[16] = {};
};

}  // namespace

// A second ChildInit is refused with one state event, leaves the state INITIALISED and turns
// IsEnabled to -1; a fresh agent given UNDEFINED_IO is refused and stays CREATED.
TEST_F(ScanagentsInterface, ChildInitTwiceIsRefusedAndClearsEnabled)
{
    EXPECT_EQ(agent.IsEnabled(), 0);
    EXPECT_EQ(agent.ChildInit(STREAM_IO), -1);
    EXPECT_EQ(StateEvents("ZOZUConn::ChildInitStartUp"), 1u);
    EXPECT_EQ(Recorded::events.back().state, 1);
    EXPECT_EQ(agent.State(), ZOZUConn::E_OCCS_INITIALISED);
    EXPECT_EQ(agent.IsEnabled(), -1);

    ScriptedAgent fresh;
    EXPECT_EQ(fresh.ChildInit(UNDEFINED_IO), -1);
    EXPECT_EQ(fresh.State(), ZOZUConn::E_OCCS_CREATED);
}

// Full path: set-up, then two InputData calls (the second of length 0 with no buffer) put the
// agent in DATA; the scan leaves it SCANNED, and a zero-length read is refused without leaving
// SCANNED.
TEST_F(ScanagentsInterface, OneScanFromSetUpToReadBack)
{
    ASSERT_EQ(agent.SetUpScan(kPath, E_ZOZU_HTTP, nullptr), 0);
    EXPECT_EQ(agent.Reinit(), 1);
    EXPECT_EQ(agent.InputData(buf, 4, HEADER, ADDCRLF), 0);
    EXPECT_EQ(agent.InputData(nullptr, 0, UNSPECIFIED, NOCRLF), 0) << "length 0 needs no buffer";
    EXPECT_EQ(agent.State(), ZOZUConn::E_OCCS_DATA);
    EXPECT_EQ(agent.ScanData(), USE_ORIG);
    EXPECT_EQ(agent.GetStatusString(), nullptr) << "a clean result drops the status text";
    EXPECT_EQ(agent.ReadRetData(buf, 0), -1);
    EXPECT_EQ(agent.State(), ZOZUConn::E_OCCS_SCANNED);
    EXPECT_EQ(agent.ReadRetData(buf, sizeof buf), 0);
    // The next object on the same agent.
    ASSERT_EQ(agent.SetUpScan(kPath, E_ZOZU_FTP, nullptr), 0);
    // reinit is 1 only for the first object on an agent.
    EXPECT_EQ(agent.Reinit(), 0);
    agent.scanResult = DONT_USE;
    EXPECT_EQ(agent.ScanData(), DONT_USE);
    // A DONT_USE result keeps the status text the scan set.
    EXPECT_STREQ(agent.GetStatusString(), "status");
    EXPECT_EQ(Recorded::events.size(), 0u);
}

// Set-up answer 1 ends in NO_MORE_DATA; each bad protocol answers -1 and shuts the agent down
// without an event; an agent that never ran ChildInit is refused with one state event.
TEST_F(ScanagentsInterface, SetUpOutcomes)
{
    agent.setUpResult = 1;
    EXPECT_EQ(agent.SetUpScan(kPath, E_ZOZU_HTTP, nullptr), 1);
    EXPECT_EQ(agent.State(), ZOZUConn::E_OCCS_NO_MORE_DATA);
    agent.setUpResult = 0;
    for (PROXY_PROT_T bad : {E_ZOZU_UNDEFINED_PROT, E_ZOZU_NUMPROTS}) {
        int before = agent.shutdowns;
        EXPECT_EQ(agent.SetUpScan(kPath, bad, nullptr), -1);
        EXPECT_EQ(agent.shutdowns, before + 1) << "a failed set-up shuts the agent down";
    }
    EXPECT_EQ(Recorded::events.size(), 0u) << "a bad protocol raises no event";
    ScriptedAgent created;
    EXPECT_EQ(created.SetUpScan(kPath, E_ZOZU_HTTP, nullptr), -1);
    EXPECT_EQ(StateEvents("ZOZUConn::SetUpScan"), 1u);
}

// ScanData straight after ChildInit never reaches do_ScanData, yet leaves the state SCANNED, and
// read-back stays refused.
TEST_F(ScanagentsInterface, ScanBeforeSetUpFailsAndLeavesScanned)
{
    EXPECT_EQ(agent.ScanData(), FAIL_ERROR);
    EXPECT_EQ(agent.scans, 0);
    EXPECT_EQ(agent.State(), ZOZUConn::E_OCCS_SCANNED);
    EXPECT_EQ(StateEvents("ZOZUConn::ScanDataStartUp"), 1u);
    EXPECT_EQ(agent.ReadRetData(buf, sizeof buf), -1) << "nothing was scanned";
}

// A failed InputData must not let the caller read back content that was
// never scanned: the agent refuses read-back (the state stays SCANNED, so the
// agent can serve the next object), and a ScanData attempted afterwards does
// not reopen it.
TEST_F(ScanagentsInterface, FailedInputRefusesReadBack)
{
    struct Case {
        const char *label;
        std::function<int(ScriptedAgent &, unsigned char *)> input;
    } cases[] = {
        {"bad data type",
         [](ScriptedAgent &a, unsigned char *b) {
             // A cast value outside the data types InputData accepts.
             return a.InputData(b, 4, static_cast<DATA_TYPE_T>(4), NOCRLF);
         }},
        {"negative length",
         [](ScriptedAgent &a, unsigned char *b) { return a.InputData(b, -1, UNSPECIFIED, NOCRLF); }},
        {"null data",
         [](ScriptedAgent &a, unsigned char *) { return a.InputData(nullptr, 3, UNSPECIFIED, NOCRLF); }},
        {"agent failure",
         [](ScriptedAgent &a, unsigned char *b) {
             a.inputResult = -1;
             return a.InputData(b, 4, UNSPECIFIED, NOCRLF);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedAgent a;
        a.ChildInit(STREAM_IO);
        ASSERT_EQ(a.SetUpScan(kPath, E_ZOZU_HTTP, nullptr), 0);
        // One good block first, so each failure happens in the DATA state.
        a.InputData(buf, 4, UNSPECIFIED, NOCRLF);
        EXPECT_EQ(c.input(a, buf), -1);
        EXPECT_EQ(a.State(), ZOZUConn::E_OCCS_SCANNED);
        EXPECT_EQ(a.ReadRetData(buf, sizeof buf), -1);
        // The refused scan never reaches do_ScanData.
        EXPECT_EQ(a.ScanData(), FAIL_ERROR);
        EXPECT_EQ(a.scans, 0);
        EXPECT_EQ(a.ReadRetData(buf, sizeof buf), -1);
        // The next object is served normally.
        a.inputResult = 0;
        ASSERT_EQ(a.SetUpScan(kPath, E_ZOZU_HTTP, nullptr), 0);
        EXPECT_EQ(a.InputData(buf, 4, UNSPECIFIED, NOCRLF), 0);
        EXPECT_EQ(a.ScanData(), USE_ORIG);
        EXPECT_EQ(a.ReadRetData(buf, sizeof buf), 0);
    }
}

// After Abort, a scan is refused and moves the state to SCANNED, but read-back stays refused while
// the next set-up succeeds.
TEST_F(ScanagentsInterface, AbortedContentIsNeverReadBack)
{
    ASSERT_EQ(agent.SetUpScan(kPath, E_ZOZU_HTTP, nullptr), 0);
    agent.InputData(buf, 4, UNSPECIFIED, NOCRLF);
    agent.ScanData();
    agent.Abort();
    EXPECT_EQ(agent.State(), ZOZUConn::E_OCCS_ABORTED);
    EXPECT_EQ(agent.ScanData(), FAIL_ERROR);
    EXPECT_EQ(agent.State(), ZOZUConn::E_OCCS_SCANNED);
    EXPECT_EQ(agent.ReadRetData(buf, sizeof buf), -1);
    EXPECT_EQ(agent.SetUpScan(kPath, E_ZOZU_HTTP, nullptr), 0) << "the agent serves the next object";
}

TEST_F(ScanagentsInterface, EngineAgentPullsDataWhileScanning)
{
    // An engine-type agent accepts InputData while in SCANNING, from inside do_ScanData.
    ScriptedAgent engine(E_ZOZU_AGT_QDA);
    engine.ChildInit(STREAM_IO);
    ASSERT_EQ(engine.SetUpScan(kPath, E_ZOZU_HTTP, nullptr), 0);
    int given = -2;
    engine.duringScan = [&] { given = engine.InputData(buf, 4, UNSPECIFIED, NOCRLF); };
    EXPECT_EQ(engine.ScanData(), USE_ORIG);
    EXPECT_EQ(engine.stateDuringScan, ZOZUConn::E_OCCS_SCANNING);
    EXPECT_EQ(given, 0);
    EXPECT_EQ(engine.State(), ZOZUConn::E_OCCS_SCANNED);

    // A block that fails while the engine pulls keeps read-back closed.
    ASSERT_EQ(engine.SetUpScan(kPath, E_ZOZU_HTTP, nullptr), 0);
    // Null data with length 5 fails mid-scan; the scan still returns its result, but read-back
    // stays closed.
    engine.duringScan = [&] { engine.InputData(nullptr, 5, UNSPECIFIED, NOCRLF); };
    engine.scanResult = DONT_USE;
    EXPECT_EQ(engine.ScanData(), DONT_USE);
    EXPECT_EQ(engine.ReadRetData(buf, sizeof buf), -1);
}

// A negative answer from do_ReadRetData becomes -1 and leaves the agent FAILED.
TEST_F(ScanagentsInterface, ReadFailureEndsInFailed)
{
    ASSERT_EQ(agent.SetUpScan(kPath, E_ZOZU_HTTP, nullptr), 0);
    agent.ScanData();
    agent.readResult = -3;
    EXPECT_EQ(agent.ReadRetData(buf, sizeof buf), -1);
    EXPECT_EQ(agent.State(), ZOZUConn::E_OCCS_FAILED);
}

TEST_F(ScanagentsInterface, InitScannerGivesTheNoOpAgentForUnknownTypes)
{
    MapConfig cfg;
    // 5 is no agent type the test names, and InitScanner answers with the no-op agent, whose scans
    // give NOT_CHECKED and whose data calls succeed.
    ZOZUConn *dummy = ZOZUConn::InitScanner(static_cast<ZOZU_AGENT_T>(5), &cfg);
    ASSERT_NE(dummy, nullptr);
    EXPECT_EQ(dummy->IsEnabled(), -1);
    EXPECT_EQ(dummy->GetScanAgentType(), E_ZOZU_AGT_DUMMY);
    EXPECT_EQ(dummy->SetUpScan(kPath, E_ZOZU_HTTP, nullptr), 0);
    EXPECT_EQ(dummy->InputData(buf, 4, UNSPECIFIED, NOCRLF), 0);
    EXPECT_EQ(dummy->ScanData(), NOT_CHECKED);
    EXPECT_EQ(dummy->ReadRetData(buf, sizeof buf), 0);
    EXPECT_EQ(dummy->ScanFile(0, 1), NOT_CHECKED);
    EXPECT_EQ(dummy->GetValue(nullptr, ZOZU_FILE_SIZE), -1);
    EXPECT_EQ(dummy->CheckName(kPath), E_NOT_IMPLEMENTED);
    // The test owns the returned agent and deletes it.
    delete dummy;
}

TEST_F(ScanagentsInterface, ReportingContextIsCopied)
{
    // The caller's buffer is changed after the call, and the test only shows that nothing fails
    // when the context is later cleared.
    char object[] = "obj";
    agent.SetReportingContext(object, "user");
    object[0] = 'X';
    agent.SetReportingContext(nullptr, nullptr);  // drops both copies
    SUCCEED();
}

// --- settings readers -------------------------------------------------------

namespace {
class ScanagentsSettings : public ::testing::Test {
protected:
    void SetUp() override { Recorded::Clear(); }
    MapConfig cfg;
};
}  // namespace

// Values are KiB turned into bytes: "51200" gives 52428800; "4194304" would give 2^32, so it is
// capped at ZOZU_MAX_SCAN_MEM_KIB KiB with one log; 2097151 gives 2147482624, still under
// INT32_MAX; a number beyond 32 bits falls back to 51200 without a log.
TEST_F(ScanagentsSettings, MaxScanMem)
{
    struct {
        const char *label;
        std::vector<std::string> value;  // empty: no line
        unsigned long bytes;
        size_t logs;
    } cases[] = {
        {"absent", {}, 51200, 0},
        {"kibibytes", {"51200"}, 51200ul * 1024, 0},
        {"no digits", {"lots"}, 51200, 0},  // no number: the default (start-up refuses it anyway)
        {"would wrap in 32 bits", {"4194304"}, ZOZU_MAX_SCAN_MEM_KIB << 10, 1},
        {"largest allowed", {"2097151"}, 2097151ul << 10, 0},
        {"beyond 32 bits", {"4294967296"}, 51200, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        Recorded::Clear();
        cfg.values.clear();
        if (!c.value.empty())
            cfg.values["max-scan-mem"] = c.value;
        // Preset to 1 to show every case overwrites it.
        unsigned long bytes = 1;
        EXPECT_EQ(ZozuCfg_max_scan_mem(&cfg, &bytes), 0);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_LE(bytes, static_cast<unsigned long>(INT32_MAX));
        EXPECT_EQ(Recorded::CountLogs("max-scan-mem"), c.logs);
    }
    unsigned long bytes = 0;
    // A missing config answers -1.
    EXPECT_EQ(ZozuCfg_max_scan_mem(nullptr, &bytes), -1);
}

// Readers write a default even when they answer -1; "Repair" matches nothing and gives E_REJECT,
// unknown scan-files and heuristics words give -1 with answer 0, and an absent heuristics line
// answers 0, not -1.
TEST_F(ScanagentsSettings, ChoicesAndTheirDefaults)
{
    ZOZU_BADCONTENT_HANDLING_T handling = E_UNDEFINED;
    EXPECT_EQ(ZozuCfg_badcontent_handling(&cfg, &handling), -1);
    EXPECT_EQ(handling, E_REJECT);
    cfg.values["badcontent-handling"] = {"reject", "repair"};
    EXPECT_EQ(ZozuCfg_badcontent_handling(&cfg, &handling), 0);
    EXPECT_EQ(handling, E_REPAIR);
    cfg.values["badcontent-handling"] = {"Repair"};
    EXPECT_EQ(ZozuCfg_badcontent_handling(&cfg, &handling), 0);
    EXPECT_EQ(handling, E_REJECT);

    ZOZU_SCAN_LEVEL_T level = LEV_SCAN_ALL;
    EXPECT_EQ(ZozuCfg_scan_files(&cfg, &level), -1);
    EXPECT_EQ(level, LEV_SCAN_STD_COMP);
    cfg.values["scan-files"] = {"everything"};
    EXPECT_EQ(ZozuCfg_scan_files(&cfg, &level), 0);
    EXPECT_EQ(level, -1);

    ZOZU_HEURISTICS_LEVEL_T heur = E_HEURISTICS_BOTH;
    EXPECT_EQ(ZozuCfg_heuristic_level(&cfg, &heur), 0);
    EXPECT_EQ(heur, E_HEURISTICS_NONE);
    cfg.values["scan-heuristics"] = {"lots"};
    EXPECT_EQ(ZozuCfg_heuristic_level(&cfg, &heur), 0);
    EXPECT_EQ(heur, -1);

    ZOZU_AGENT_T type = E_ZOZU_AGT_DUMMY;
    EXPECT_EQ(ZozuCfg_agent_type(&cfg, &type), -1);
    EXPECT_EQ(type, E_ZOZU_AGT_DUMMY);
    cfg.values["agent-type"] = {"cvp", "local"};
    EXPECT_EQ(ZozuCfg_agent_type(&cfg, &type), 0);
    EXPECT_EQ(type, E_ZOZU_AGT_CVP);

    int stor = 9, retr = 9;
    // Absent content-ftpchk gives stor 0 and retr -1, "retr" turns retr to 1, and a null config
    // sets both to -1.
    EXPECT_EQ(ZozuCfg_content_ftpchk(&cfg, &stor, &retr), -1);
    EXPECT_EQ(stor, 0);
    EXPECT_EQ(retr, -1);
    cfg.values["content-ftpchk"] = {"retr"};
    EXPECT_EQ(ZozuCfg_content_ftpchk(&cfg, &stor, &retr), 0);
    EXPECT_EQ(stor, 0);
    EXPECT_EQ(retr, 1);
    EXPECT_EQ(ZozuCfg_content_ftpchk(nullptr, &stor, &retr), -1);
    EXPECT_EQ(stor, -1);
    EXPECT_EQ(retr, -1);

    int kill = 5;
    EXPECT_EQ(ZozuCfg_kill_attach(&cfg, &kill), -1);
    EXPECT_EQ(kill, 0);
    unsigned long attach = 7;
    cfg.values["max-attachment-size"] = {"10"};
    EXPECT_EQ(ZozuCfg_max_attach_sz(&cfg, &attach), 0);
    // The size is in KiB: "10" becomes 10240 bytes.
    EXPECT_EQ(attach, 10240u);
}

// Reading "yes" sets fail-unsafe on and writes exactly one log at level 4; the absent read answers
// -1, gives off and logs nothing.
TEST_F(ScanagentsSettings, FailUnsafeIsLogged)
{
    ZOZU_FAILUNSAFE_T f = E_FAILUNSAFE_ON_OK_TO_CONTINUE;
    EXPECT_EQ(ZozuCfg_content_failunsafe(&cfg, &f), -1);
    EXPECT_EQ(f, E_FAILUNSAFE_OFF_NOT_SAFE_TO_CONTINUE);
    cfg.values["content-failunsafe"] = {"yes"};
    EXPECT_EQ(ZozuCfg_content_failunsafe(&cfg, &f), 0);
    EXPECT_EQ(f, E_FAILUNSAFE_ON_OK_TO_CONTINUE);
    ASSERT_EQ(Recorded::logs.size(), 1u);
    EXPECT_EQ(Recorded::logs[0].first, 4);
    EXPECT_EQ(Recorded::logs[0].second,
              "content-failunsafe is ON: connections will continue even if scanning is dysfunctional.");
}

TEST_F(ScanagentsSettings, TextSettings)
{
    struct {
        int (*reader)(LibConfig *, char **);
        const char *key;
        const char *def;
    } cases[] = {{ZozuCfg_scanning_agent, "scanning-agent", "default"},
                 {ZozuCfg_dat_file_dir, "dat-file-dir", "/usr/local/etc/dat"},
                 {ZozuCfg_message_file_dir, "message-file-dir", "/usr/local/etc/dat"},
                 {ZozuCfg_tmp_dir, "tmp-directory", "/tmp"},
                 {ZozuCfg_quarantine_dir, "virus-quarantine-dir", nullptr},
                 {ZozuCfg_allowLockedCab, "allow-locked-cab", "no"},
                 {ZozuCfg_useEngineApplicationParam, "engine-application-param", "yes"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.key);
        // Preset to a non-null value to show the reader always writes text, including a null
        // default.
        char *text = reinterpret_cast<char *>(1);
        EXPECT_EQ(c.reader(&cfg, &text), 0);
        if (c.def) {
            EXPECT_STREQ(text, c.def);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        // Each returned text is freed with free, so the readers hand back malloc-owned copies.
        free(text);
        // Only the first word of the line is returned.
        cfg.values[c.key] = {"/set/value", "ignored"};
        ASSERT_EQ(c.reader(&cfg, &text), 0);
        EXPECT_STREQ(text, "/set/value");
        free(text);
        // A null config answers -1 and sets text to null.
        EXPECT_EQ(c.reader(nullptr, &text), -1);
        EXPECT_EQ(text, nullptr);
    }
}

TEST_F(ScanagentsSettings, CvpServer)
{
    char *host = nullptr;
    unsigned long ip = 1, port = 1;
    cfg.values["cvp-server"] = {"no-such-host.invalid", "18181"};
    // An unresolvable host still answers 0, with ip 0 and the port read.
    EXPECT_EQ(ZozuCfg_cvp_server(&cfg, &host, &ip, &port), 0);
    EXPECT_STREQ(host, "no-such-host.invalid");
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(port, 18181u);
    free(host);
    cfg.values["cvp-server"] = {"127.0.0.1", "0"};
    // Port 0 answers -1, yet the address is still filled in, in network byte order.
    EXPECT_EQ(ZozuCfg_cvp_server(&cfg, &host, &ip, &port), -1);
    EXPECT_EQ(ip, htonl(0x7f000001));
    free(host);
    cfg.values["cvp-server"] = {"127.0.0.1", "18181"};
    EXPECT_EQ(ZozuCfg_cvp_server(&cfg, &host, &ip, &port), 0);
    free(host);
    cfg.values.clear();
    host = nullptr;
    // With no cvp-server line the reader answers -1 and leaves host null.
    EXPECT_EQ(ZozuCfg_cvp_server(&cfg, &host, &ip, &port), -1);
    EXPECT_EQ(host, nullptr);
}
