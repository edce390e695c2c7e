// Eight agents initialised and scanning at once in one process: the engine
// is initialised once, and every scan gets its own verdict.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "Reporter.h"
#include "scanagents_qda_fixture.h"

using zod::DONT_USE;
using zod::E_ZOZU_AGT_QDA;
using zod::E_ZOZU_HTTP;
using zod::OKAY_MODIFIED;
using zod::ZOZUConn;

using namespace qdatest;

TEST(ScanagentsQdaConcurrency, EightAgentsOneEngine)
{
    fs::path root = make_tree();
    Recorded::Clear();
    MapConfig cfg;
    cfg.values = {
        {"scan-files", {"comp-standard"}}, {"badcontent-handling", {"repair"}}, {"max-scan-mem", {"2"}}};
    // Preset to -1 so a thread that gives up early fails the verdict check below.
    std::vector<int> results(8, -1);
    std::vector<std::string> backs(8);
    std::vector<std::thread> threads;
    // Each thread blocks in arrive_and_wait until all eight have arrived, so the eight InitScanner
    // calls race each other.
    std::latch start(8);  // all agents initialise at the same moment
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            std::unique_ptr<ZOZUConn> a(ZOZUConn::InitScanner(E_ZOZU_AGT_QDA, &cfg));
            if (!a)
                return;
            Feeder f;
            // Odd threads send the test virus and expect DONT_USE; even threads send 50000 bytes
            // of their own letter plus the repairable marker, so a read-back mixed with another
            // scan's data would show a wrong letter.
            f.content = (i % 2 ? kEicar : std::string(50000, char('a' + i)) + kRepairable);
            f.Attach(a.get());
            char path[] = "http://h/f.bin";
            if (a->SetUpScan(path, E_ZOZU_HTTP, nullptr) != 0)
                return;
            results[i] = a->ScanData();
            if (results[i] == OKAY_MODIFIED)
                backs[i] = read_back(a.get());
            a->Shutdown();
        });
    }
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i], i % 2 ? DONT_USE : OKAY_MODIFIED);
        if (i % 2 == 0) {
            EXPECT_EQ(backs[i], std::string(50000, char('a' + i)) + kRepaired);
        }
    }
    // Exactly one initialisation log each proves the engine was started once for all eight agents.
    EXPECT_EQ(Recorded::CountLogs("Quenda Virus Scanning Engine Initialized. Version: Quenda"), 1u);
    EXPECT_EQ(Recorded::CountLogs("Quenda Virus Scanning Engine DAT Files Initialized."), 1u);
    // No JOXPD temp file remains once every agent has shut down.
    EXPECT_EQ(count_files(root / "tmp", "JOXPD"), 0u);
    fs::remove_all(root);
}
