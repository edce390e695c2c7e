// support - a private installation tree per test: the table below it, the
// log daemon's socket path, and what syslog is given (LOG_PERROR copies it
// to standard error, where the tests read it).
#ifndef FWALL_TEST_SUPPORT_H
#define FWALL_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fwall/cfg.h"
#include "getlocation.h"

// Tree - a temporary installation directory set as TARVENS.
class Tree {
public:
    Tree()
    {
        char tmpl[] = "/tmp/fwall_test_XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/usr/local/etc");
        std::filesystem::create_directories(root + "/var/run");
        setenv("TARVENS", root.c_str(), 1);
        logclient::reset_location_for_tests();
        fwall::cfg_setpfile(fwall::CFG_DEFAULT_TABLE);
    }
    ~Tree()
    {
        std::filesystem::remove_all(root);
        unsetenv("TARVENS");
        logclient::reset_location_for_tests();
        fwall::cfg_setpfile(nullptr);
    }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    // table - write the zazazed-table.
    void table(const std::string &text) const
    {
        std::ofstream(root + "/usr/local/etc/zazazed-table", std::ios::trunc) << text;
    }
    std::string tally() const { return root + "/var/run/tally"; }

    std::string root;
};

// Syslogged - what syslog is given during one call.
template <typename F>
std::string Syslogged(F &&call)
{
    openlog("fwall-test", LOG_PERROR, LOG_DAEMON);
    ::testing::internal::CaptureStderr();
    call();
    std::string out = ::testing::internal::GetCapturedStderr();
    closelog();
    return out;
}

#endif
