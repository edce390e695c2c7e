// occs_support - what the scanning-layer tests share: the events raised
// (recorded by the test's reporter), what was logged (syslog copied to
// standard error), a private directory, and a rule list built from text.
#ifndef ZOZU_OCCS_SUPPORT_H
#define ZOZU_OCCS_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwall/cfg.h"

struct SeenEvent {
    int id = 0;
    int reason = 0;
    std::string location, attribute, scanRule, object;
    int action = 0;
};

// Events - every event reported since the last Clear.
struct Events {
    static std::vector<SeenEvent> all;
    static void Clear() { all.clear(); }
    static size_t Count(int id);
};

// Rules - a zazazed-table section as a rule list ("keyword arg arg" lines).
class Rules {
public:
    explicit Rules(const std::vector<std::string> &lines);
    ~Rules();
    Rules(const Rules &) = delete;
    Rules &operator=(const Rules &) = delete;
    fwall::cfgrec *list() const { return head_; }

private:
    fwall::cfgrec *head_ = nullptr;
};

// TempDir - a private directory removed with its contents.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
};

// Logged - what syslog is given during one call.
template <typename F>
std::string Logged(F &&call)
{
    ::testing::internal::CaptureStderr();
    call();
    return ::testing::internal::GetCapturedStderr();
}

// open_test_log - syslog copies to standard error from now on.
void open_test_log();

// dat_dir - the project's signature set.
std::string dat_dir();

#endif
