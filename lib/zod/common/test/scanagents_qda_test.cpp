// The engine agent over the real engine: verdicts in pull and push mode,
// repair and read-back, the spill file, quarantine copies, names taken from
// URLs, keep-alive ticks and stopped scans.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "Reporter.h"
#include "scanagents_qda_fixture.h"

using evrep::DetectionMode;
using evrep::ErrorMode;
using enum evrep::ReportableEvent;

using zod::ADDCRLF;
using zod::DONT_USE;
using zod::E_ZOZU_AGT_QDA;
using zod::E_ZOZU_FTP;
using zod::E_ZOZU_HTTP;
using zod::FAIL_ERROR;
using zod::HEADER;
using zod::NOCRLF;
using zod::OKAY_MODIFIED;
using zod::UNSPECIFIED;
using zod::USE_ORIG;
using zod::ZOZU_CALLBACK_INTERVAL;
using zod::ZOZUConn;

using namespace qdatest;

namespace {

// Installation tree shared by the whole suite: made once in SetUpTestSuite and removed in
// TearDownTestSuite.
fs::path g_root;

class ScanagentsQda : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_root = make_tree(); }
    static void TearDownTestSuite() { fs::remove_all(g_root); }
    void SetUp() override
    {
        Recorded::Clear();
        // These modes are globals: set per test and reset to 0 in TearDown so other suites do not
        // inherit them.
        ErrorMode = DetectionMode = 1;
        // Repair-mode defaults; tests edit or add keys before calling Agent.
        cfg.values = {{"scan-files", {"comp-standard"}}, {"badcontent-handling", {"repair"}}};
    }
    void TearDown() override { ErrorMode = DetectionMode = 0; }

    // Agent - a new agent over cfg, owned by the test.
    std::unique_ptr<ZOZUConn> Agent()
    {
        std::unique_ptr<ZOZUConn> a(ZOZUConn::InitScanner(E_ZOZU_AGT_QDA, &cfg));
        EXPECT_NE(a, nullptr);
        if (a) {
            // A working agent reports 0; a failed set-up turns this into -1 (see
            // MissingSettingsAndMisuse).
            EXPECT_EQ(a->IsEnabled(), 0);
        }
        return a;
    }
    // Pull - set up and scan content that the agent pulls in chunks.
    int Pull(ZOZUConn *a, Feeder &f, const std::string &content, const char *path = "http://h/dir/file.bin")
    {
        // pos is reset so a reused Feeder starts at the beginning of its new content; Attach
        // rebinds callback and context to this agent.
        f.content = content;
        f.pos = 0;
        f.Attach(a);
        // SetUpScan takes a writable char *, so the path is copied first.
        std::string p = path;
        EXPECT_EQ(a->SetUpScan(p.data(), E_ZOZU_HTTP, nullptr), 0);
        return a->ScanData();
    }
    MapConfig cfg;
};

}  // namespace

TEST_F(ScanagentsQda, VerdictsInPullMode)
{
    struct Case {
        const char *label;
        std::string content;
        int result;
        const char *status;  // prefix; null: none
        std::string back;    // what ReadRetData gives for OKAY_MODIFIED
    } cases[] = {
        {"clean", std::string(10000, 'c'), USE_ORIG, nullptr, ""},
        {"empty", "", USE_ORIG, nullptr, ""},
        {"eicar", kEicar, DONT_USE, "Quenda.Test.EICAR", ""},
        {"locked", "a " + kLocked, DONT_USE, "Unable to scan as cannot access all objects", ""},
        {"repairable", std::string(9000, 'r') + kRepairable + "tail", OKAY_MODIFIED, "Quenda.Test.Repairable",
         std::string(9000, 'r') + kRepaired + "tail"},
    };
    // One agent serves all five cases in turn; Pull sets up each scan afresh.
    auto a = Agent();
    ASSERT_TRUE(a);
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        Feeder f;
        EXPECT_EQ(Pull(a.get(), f, c.content), c.result);
        EXPECT_EQ(f.pos, c.content.size()) << "all content was pulled";
        // A lower bound: one request per full 4096-byte chunk plus the final empty one; 10000
        // bytes give 10000/4096 + 1 = 3.
        EXPECT_GE(f.dataRequests, static_cast<int>(c.content.size() / 4096) + 1);
        if (c.status) {
            // The status is checked as a prefix: rfind at position 0 returns 0 only when the
            // string starts with it.
            EXPECT_EQ(std::string(a->GetStatusString() ? a->GetStatusString() : "").rfind(c.status, 0), 0u);
        } else {
            EXPECT_EQ(a->GetStatusString(), nullptr);
        }
        if (c.result == OKAY_MODIFIED) {
            EXPECT_EQ(read_back(a.get()), c.back);
        }
        if (c.result == USE_ORIG) {
            // Unchanged content reads back as given; the empty case reads back empty.
            EXPECT_EQ(read_back(a.get()), c.content);
        }
    }
    // Three matches the number of cases that are not USE_ORIG.
    EXPECT_EQ(Recorded::CountEvents(EVENT_CI_VIRUS_FOUND), 3u);
    a->Shutdown();
}

TEST_F(ScanagentsQda, PushModeAndHeaderPreamble)
{
    auto a = Agent();
    ASSERT_TRUE(a);
    // Push mode: the content is given through InputData before ScanData, and the final null,
    // 0-byte call marks its end.
    Feeder f;
    f.Attach(a.get());
    char path[] = "http://h/x.txt";
    ASSERT_EQ(a->SetUpScan(path, E_ZOZU_HTTP, nullptr), 0);
    std::string header = "Content-Type: text/plain";
    std::string body = "body " + kRepairable + " end";
    // The header goes in with type HEADER and ADDCRLF ahead of the body.
    ASSERT_EQ(a->InputData(reinterpret_cast<unsigned char *>(header.data()), static_cast<int>(header.size()),
                           HEADER, ADDCRLF),
              0);
    ASSERT_EQ(a->InputData(reinterpret_cast<unsigned char *>(body.data()), static_cast<int>(body.size()),
                           UNSPECIFIED, NOCRLF),
              0);
    ASSERT_EQ(a->InputData(nullptr, 0, UNSPECIFIED, NOCRLF), 0);
    EXPECT_EQ(a->ScanData(), OKAY_MODIFIED);
    EXPECT_EQ(f.dataRequests, 0) << "the end of the content was already known";
    EXPECT_EQ(read_back(a.get()), "body " + kRepaired + " end") << "header bytes are not read back";
}

TEST_F(ScanagentsQda, RejectModeRefusesRepairableContent)
{
    // Reject mode refuses even repairable content, and with a quarantine directory set, nothing is
    // put there.
    cfg.values["badcontent-handling"] = {"reject"};
    cfg.values["virus-quarantine-dir"] = {"/quarantine"};
    auto a = Agent();
    ASSERT_TRUE(a);
    Feeder f;
    EXPECT_EQ(Pull(a.get(), f, kRepairable), DONT_USE);
    EXPECT_EQ(Pull(a.get(), f, kEicar), DONT_USE);
    EXPECT_EQ(count_files(g_root / "quarantine", "JOXPD"), 0u) << "no quarantine outside repair mode";
}

TEST_F(ScanagentsQda, QuarantineCopiesArePrivate)
{
    // The directory is taken below the TARVENS root, so copies land in g_root/quarantine.
    cfg.values["virus-quarantine-dir"] = {"/quarantine"};
    auto a = Agent();
    ASSERT_TRUE(a);
    Feeder f;
    std::string content = kEicar + "\n" + std::string(5000, 'q');
    EXPECT_EQ(Pull(a.get(), f, content), DONT_USE);
    std::vector<fs::path> files;
    ASSERT_EQ(count_files(g_root / "quarantine", "JOXPD", &files), 1u);
    struct stat st {};
    ASSERT_EQ(stat(files[0].c_str(), &st), 0);
    // Only the owner may read or write the copy.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(files[0], std::ios::binary);
    // The copy holds the whole content, including the 5000 bytes after the virus.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), content);
    EXPECT_EQ(Recorded::CountLogs("Unrepairable virus file quarantined in " + files[0].string()), 1u);
    // Removed so later tests start with an empty quarantine.
    fs::remove(files[0]);
}

TEST_F(ScanagentsQda, SpillFileAppearsAndIsRemoved)
{
    // With max-scan-mem at 1, this content goes to a JOXPD spill file in tmp.
    cfg.values["max-scan-mem"] = {"1"};
    auto a = Agent();
    ASSERT_TRUE(a);
    Feeder f;
    size_t seen = 0;
    std::vector<fs::path> spills;
    f.onRequest = [&](Feeder &self) {
        // The check runs once more than 2048 bytes have been fed, and only until the first file is
        // seen, so spills holds one snapshot.
        if (self.pos > 2048 && !seen)
            seen = count_files(g_root / "tmp", "JOXPD", &spills);
    };
    std::string content(100000, 's');
    content += kRepairable;
    EXPECT_EQ(Pull(a.get(), f, content, "http://h/path/Setup.EXE?lang=en&x=../../y"), OKAY_MODIFIED);
    EXPECT_EQ(seen, 1u);
    ASSERT_EQ(spills.size(), 1u);
    EXPECT_EQ(spills[0].extension(), ".EXE") << "the extension comes from the base name, query removed";
    // The spill file is still present after the scan, so its size can be checked here; it goes
    // away with Shutdown and the agent.
    EXPECT_EQ(fs::file_size(spills[0]), content.size() - 1024);
    EXPECT_EQ(read_back(a.get()), std::string(100000, 's') + kRepaired);
    a->Shutdown();
    a.reset();
    EXPECT_EQ(count_files(g_root / "tmp", "JOXPD"), 0u);
}

// Names come from the client: the content file's extension is letters and
// digits of the base name only, and a long name cannot overrun the engine.
TEST_F(ScanagentsQda, ClientChosenNames)
{
    // Per the cases, an extension survives only when it is in the base name before any query, uses
    // only letters and digits, and is at most six characters counting the dot.
    cfg.values["max-scan-mem"] = {"1"};
    struct {
        const char *label;
        std::string path;
        std::string extension;
    } cases[] = {
        {"query chooses nothing", "http://h/a/report?x=1.sh", ""},
        {"query after a real extension", "http://h/a/report.pdf?x=y.sh", ".pdf"},
        {"odd characters", "http://h/a/file.p$p", ""},
        {"too long", "http://h/a/file.abcdef", ""},
        {"six characters with the dot", "http://h/a/file.abcde", ".abcde"},
        {"dot in the directory only", "http://h/a.dir/file", ""},
        {"very long base name", "http://h/" + std::string(6000, 'n') + ".zip", ".zip"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh agent per case, so each case makes its own spill file, even for 5000 bytes.
        auto a = Agent();
        ASSERT_TRUE(a);
        Feeder f;
        std::vector<fs::path> spills;
        f.onRequest = [&](Feeder &self) {
            if (self.pos > 2048 && spills.empty())
                count_files(g_root / "tmp", "JOXPD", &spills);
        };
        EXPECT_EQ(Pull(a.get(), f, std::string(5000, 'z'), c.path.c_str()), USE_ORIG);
        ASSERT_EQ(spills.size(), 1u);
        EXPECT_EQ(spills[0].extension().string(), c.extension);
        a->Shutdown();
    }
}

TEST_F(ScanagentsQda, KeepAliveTicksAndStoppedScans)
{
    auto a = Agent();
    ASSERT_TRUE(a);
    // The interval is passed as an integer cast to a pointer; with 0, a 300000-byte scan produces
    // timer callbacks.
    a->SetValue(reinterpret_cast<void *>(static_cast<intptr_t>(0)), ZOZU_CALLBACK_INTERVAL);
    Feeder f;
    EXPECT_EQ(Pull(a.get(), f, std::string(300000, 't')), USE_ORIG);
    EXPECT_GT(f.timers, 0);

    Feeder stop;
    // The third data request is answered -1, so the scan stops as DONT_USE without any virus
    // report.
    stop.failAfterRequests = 2;
    EXPECT_EQ(Pull(a.get(), stop, std::string(300000, 'u')), DONT_USE);
    EXPECT_EQ(Recorded::CountEvents(EVENT_CI_VIRUS_FOUND), 0u);

    // A block refused while the engine pulls: the scan stops and the
    // content given so far is never read back.
    Feeder bad;
    // The second block gets a data type outside the named ones; InputData refuses it and the
    // callback returns -1.
    bad.badBlockAt = 2;
    EXPECT_EQ(Pull(a.get(), bad, std::string(20000, 'v')), DONT_USE);
    unsigned char buf[10];
    EXPECT_EQ(a->ReadRetData(buf, sizeof buf), -1);
}

TEST_F(ScanagentsQda, LockedObjectsMayBeAllowed)
{
    // This value counts as on, so locked content passes as USE_ORIG.
    cfg.values["allow-locked-cab"] = {"Yes please"};
    auto a = Agent();
    ASSERT_TRUE(a);
    Feeder f;
    EXPECT_EQ(Pull(a.get(), f, kLocked), USE_ORIG);
    EXPECT_EQ(Pull(a.get(), f, kEicar), DONT_USE) << "only locked objects are allowed";
}

TEST_F(ScanagentsQda, MissingSettingsAndMisuse)
{
    // Without scan-files, InitScanner returns null and raises exactly one config error.
    cfg.values.erase("scan-files");
    EXPECT_EQ(ZOZUConn::InitScanner(E_ZOZU_AGT_QDA, &cfg), nullptr);
    EXPECT_EQ(Recorded::CountEvents(EVENT_CONFIG_ERROR), 1u);
    cfg.values["scan-files"] = {"all"};

    auto a = Agent();
    ASSERT_TRUE(a);
    // ScanFile before any scan is set up fails, and the log names both descriptors.
    EXPECT_EQ(a->ScanFile(3, 4), FAIL_ERROR);
    EXPECT_EQ(Recorded::CountLogs("QdaConn::ScanFile(): Error: Files not open; checkFd = 3; tempFileFd = -1"),
              1u);
    char path[] = "ftp://h/f";
    // Nothing was attached, so ScanData has no callback to pull content with.
    ASSERT_EQ(a->SetUpScan(path, E_ZOZU_FTP, nullptr), 0);
    EXPECT_EQ(a->ScanData(), FAIL_ERROR) << "no proxy callback to pull content with";

    // The agent still initialises with this directory, but set-up fails when it cannot create its
    // temp file.
    cfg.values["tmp-directory"] = {"/no/such/dir"};
    auto b = Agent();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->SetUpScan(path, E_ZOZU_FTP, nullptr), -1);
    EXPECT_EQ(b->IsEnabled(), -1) << "a failed set-up shuts the agent down";
    EXPECT_GE(Recorded::CountLogs("Unable to create temp file in directory"), 1u);
}
