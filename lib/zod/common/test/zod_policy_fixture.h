// Shared fixture of the access-policy tests: a private installation tree
// with a zazazed-table, and a configured process object named webrelay.
#ifndef ZOD_POLICY_TEST_FIXTURE_H
#define ZOD_POLICY_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "FWExceptions.h"
#include "ProxyCommon.h"
#include "getlocation.h"
#include "zod_core_events.h"

namespace zodpolicy_test {

/* Peer - a sockaddr_in for a dotted address. */
inline sockaddr_in Peer(const char *ip)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

class PolicyFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name make the tree unique, so concurrent runs and tests don't
        // share files.
        root = std::filesystem::temp_directory_path() /
               ("zod_policy_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root / "usr/local/etc");
        // The configuration is read below $TARVENS, so the table written under root is the one
        // that gets loaded.
        setenv("TARVENS", root.c_str(), 1);
        logclient::reset_location_for_tests();
        zod::ServiceType = zod::SVC_TCP;
        zod::CfgIOThreads = 0;
        // The sink is silenced for the test and restored in TearDown.
        saved = zod::FWExceptionLogSink;
        zod::FWExceptionLogSink = [](int, const char *) {};
        // seen_events then shows only this test's events.
        clear_events();
    }
    void TearDown() override
    {
        // The process object is dropped before its tree is removed.
        proxy.reset();
        zod::FWExceptionLogSink = saved;
        evrep::ErrorMode = evrep::DetectionMode = evrep::DebugMode = evrep::TraceMode = 0;
        std::filesystem::remove_all(root);
        unsetenv("TARVENS");
        logclient::reset_location_for_tests();
    }
    /* Load - write the table (webrelay lines get a binding) and configure. */
    void Load(const std::string &table)
    {
        // Each Load rewrites the whole table, always starting with the webrelay binding line.
        std::ofstream(root / "usr/local/etc/zazazed-table", std::ios::binary) << "webrelay: bind-port 1\n"
                                                                              << table;
        // The first Load configures; later ones take the ConfigUpdate reload path. A failed ASSERT
        // here returns only from Load.
        if (!proxy) {
            proxy = std::make_unique<zod::ProxyCommon>();
            proxy->ProxyName = "webrelay";
            ASSERT_EQ(proxy->ConfigureProxy(), 0);
        } else {
            ASSERT_EQ(proxy->ConfigUpdate(), 0);
        }
    }
    std::filesystem::path root;
    std::unique_ptr<zod::ProxyCommon> proxy;
    zod::FWExceptionLogSinkFn saved = nullptr;
};

}  // namespace zodpolicy_test

#endif
