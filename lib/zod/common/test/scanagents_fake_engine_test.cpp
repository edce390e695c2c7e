// The engine agent's handling of engine answers that the real engine gives
// rarely: declined names, failed initialisation, engine errors, too many
// repair queries, application objects.  Runs over the stand-in engine of
// scanagents_fake_engine.cpp.
#include <gtest/gtest.h>

#include <memory>

#include "Reporter.h"
#include "scanagents_qda_fixture.h"

using evrep::DetectionMode;
using evrep::ErrorMode;
using enum evrep::ReportableEvent;

using zod::DONT_USE;
using zod::E_ZOZU_AGT_QDA;
using zod::E_ZOZU_HTTP;
using zod::FAIL_ERROR;
using zod::USE_ORIG;
using zod::ZOZUConn;

using namespace qdatest;

namespace {

class ScanagentsFakeEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { root = make_tree(); }
    static void TearDownTestSuite() { fs::remove_all(root); }
    void SetUp() override
    {
        Recorded::Clear();
        ErrorMode = DetectionMode = 1;
        unsetenv("FAKE_QUENDA_SCAN");
        cfg.values = {{"scan-files", {"standard"}}, {"badcontent-handling", {"repair"}}};
    }
    int Scan(ZOZUConn *a, const char *mode, const char *path = "http://h/f.bin")
    {
        setenv("FAKE_QUENDA_SCAN", mode, 1);
        Feeder f;
        f.Attach(a);
        std::string p = path;
        EXPECT_EQ(a->SetUpScan(p.data(), E_ZOZU_HTTP, nullptr), 0);
        return a->ScanData();
    }
    static fs::path root;
    MapConfig cfg;
};
fs::path ScanagentsFakeEngine::root;

}  // namespace

TEST_F(ScanagentsFakeEngine, AnswersBecomeResults)
{
    // A failed initialisation leaves no engine; the next agent tries again.
    setenv("FAKE_QUENDA_INIT", "fail", 1);
    EXPECT_EQ(ZOZUConn::InitScanner(E_ZOZU_AGT_QDA, &cfg), nullptr);
    EXPECT_EQ(Recorded::CountEvents(EVENT_CONFIG_NODATA), 1u) << "driver failure is reported";
    EXPECT_EQ(Recorded::CountEvents(EVENT_CONFIG_ERROR), 1u);
    unsetenv("FAKE_QUENDA_INIT");
    std::unique_ptr<ZOZUConn> a(ZOZUConn::InitScanner(E_ZOZU_AGT_QDA, &cfg));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->IsEnabled(), 0);

    char declined[] = "http://h/decline.me";
    EXPECT_EQ(a->SetUpScan(declined, E_ZOZU_HTTP, nullptr), 1) << "the engine will not scan this name";

    struct {
        const char *mode;
        int result;
        int detections;
        int ciErrors;
    } cases[] = {
        {"clean", USE_ORIG, 0, 0},
        {"code:7", DONT_USE, 0, 1},       // engine error: never delivered as clean
        {"code:9", DONT_USE, 0, 0},       // stopped
        {"code:5", FAIL_ERROR, 0, 1},     // the object vanished
        {"repairs:5", DONT_USE, 0, 1},    // an engine error after five queries
        {"repairs:6", DONT_USE, 1, 0},    // too many viruses
        {"application", DONT_USE, 1, 0},  // applications count unless told otherwise
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.mode);
        Recorded::Clear();
        EXPECT_EQ(Scan(a.get(), c.mode), c.result);
        EXPECT_EQ(Recorded::CountEvents(EVENT_CI_VIRUS_FOUND), static_cast<size_t>(c.detections));
        EXPECT_EQ(Recorded::CountEvents(EVENT_CI_ERROR), static_cast<size_t>(c.ciErrors));
    }
    a->Shutdown();

    cfg.values["engine-application-param"] = {"No"};
    std::unique_ptr<ZOZUConn> b(ZOZUConn::InitScanner(E_ZOZU_AGT_QDA, &cfg));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Scan(b.get(), "application"), USE_ORIG);
    EXPECT_EQ(Recorded::CountLogs("Quenda Virus Scanning Engine Initialized. Version: fake"), 0u)
        << "the engine was initialised once, by the first agent";
    b->Shutdown();
}
