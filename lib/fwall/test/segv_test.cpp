// The fatal-signal stack trace: exit status of the fatal signals, SIGUSR2
// lets the process go on, flags set before stay, the trace's lines.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "fwall/segv.h"

namespace {

// Collects each stack-trace line so the test can count them.
struct Collect : fwall::StackTraceFunctor {
    void operator()(const char *line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

void noop(int) {}

}  // namespace

// Each fatal signal runs in its own child, which must exit normally with the signal's number as
// its status rather than be killed by the signal.
TEST(SegvDeathTest, FatalSignalsEndWithTheirNumber)
{
    EXPECT_EXIT(
        {
            fwall::install_segv_handler();
            raise(SIGSEGV);
        },
        testing::ExitedWithCode(SIGSEGV), "");
    EXPECT_EXIT(
        {
            fwall::install_segv_handler();
            std::abort();
        },
        testing::ExitedWithCode(SIGABRT), "");
}

// A handler with its own flags and mask is installed first. This shows that install_segv_handler
// replaces only the handler for SIGUSR2.
TEST(Segv, Usr2TracesAndGoesOnKeepingFlags)
{
    struct sigaction before {};
    before.sa_handler = noop;
    before.sa_flags = SA_RESTART | SA_NODEFER;
    sigemptyset(&before.sa_mask);
    sigaddset(&before.sa_mask, SIGHUP);
    ASSERT_EQ(sigaction(SIGUSR2, &before, nullptr), 0);
    fwall::segv_process_name = "segv-test-stack";
    fwall::install_segv_handler();
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGUSR2, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, fwall::segv_handler);
    EXPECT_EQ(now.sa_flags & (SA_RESTART | SA_NODEFER), SA_RESTART | SA_NODEFER);
    EXPECT_TRUE(sigismember(&now.sa_mask, SIGHUP));
    // SIGUSR2 prints a trace and returns, so execution continues here.
    raise(SIGUSR2);  // the process carries on
    SUCCEED();

    Collect c;
    // The depth of 25 caps the lines, and at least one must come.
    fwall::printStackTrace(25, nullptr, c);
    EXPECT_GE(c.lines.size(), 1u);
    EXPECT_LE(c.lines.size(), 25u);
    // Default handlers are restored so later tests in this process are not caught by these ones.
    signal(SIGUSR2, SIG_DFL);
    signal(SIGSEGV, SIG_DFL);
    signal(SIGABRT, SIG_DFL);
}
