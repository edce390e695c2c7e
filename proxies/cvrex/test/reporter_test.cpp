// The event reporter without a dispatcher: the fall-back modes and the
// retry schedule (the constructor's fetch is the first attempt; then
// attempts 2 to 5 and every tenth).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Reporter.h"
#include "reporter.h"

using evrep::DetailMode;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::Reporter;
using evrep::StatsMode;
using evrep::TraceMode;

namespace {

/* closedPort - a loopback port that nothing listens on. */
int closedPort()
{
    // Binding port 0 lets the kernel choose a free loopback port; reading it back and then closing
    // the socket leaves a port where a connection is refused.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(Reporter, WithoutDispatcherFallsBackAndRetriesAtASlowingRate)
{
    namespace fs = std::filesystem;
    // A per-process directory keeps parallel runs apart; TARVENS names this tree, below which the
    // client configuration pointing at the closed port is written.
    fs::path tree = fs::temp_directory_path() / ("cvrex_reporter_" + std::to_string(getpid()));
    fs::create_directories(tree / "usr/local/etc");
    std::ofstream(tree / "usr/local/etc/ipcclient.cfg")
        << "[General]\nServer=127.0.0.1\nCommunicationsPort=" << closedPort()
        << "\n[Client]\nReadTimeout=1\n";
    setenv("TARVENS", tree.c_str(), 1);
    // All three modes start at 1, so the test can see the unreachable reporter reset them to 0
    // while ErrorMode and DetectionMode end at 1.
    StatsMode = DetailMode = TraceMode = 1;

    cvrex::CVX_Reporter reporter;
    EXPECT_EQ(reporter.state(), cvrex::CVX_Reporter::STATE_UNREACHABLE);
    EXPECT_EQ(reporter.fetches(), 1);
    EXPECT_EQ(ErrorMode, 1);
    EXPECT_EQ(DetectionMode, 1);
    EXPECT_EQ(StatsMode, 0);
    EXPECT_EQ(DetailMode, 0);
    EXPECT_EQ(TraceMode, 0);

    GW_EVENT event;
    // Report n is attempt n+1: reports 1 to 4 fetch as attempts 2 to 5, and after that only
    // attempt 10, made by report 9, fetches again.
    int expected[] = {2, 3, 4, 5, 5, 5, 5, 5, 6, 6};  // after reports 1 to 10
    for (int i = 0; i < 10; i++) {
        reporter.report(event);
        EXPECT_EQ(reporter.fetches(), expected[i]) << "report " << i + 1;
    }
    for (int i = 10; i < 19; i++)
        reporter.report(event);
    EXPECT_EQ(reporter.fetches(), 7);  // attempt 20
    EXPECT_EQ(reporter.attempts(), 20);
    fs::remove_all(tree);
}
