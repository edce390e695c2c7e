// The logging front end: routes chosen by "logging", the record's fields,
// escaping, "%m", and a full log daemon.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "fwall/daemon.h"
#include "fwall/log.h"
#include "support.h"

using logclient::daemonmsg_template;

using namespace fwall;

namespace {

/* Receiver - a log daemon's socket that records are read from. */
class Receiver {
public:
    // Binds a datagram socket at the tree's tally path so the library's records arrive here. A
    // nonzero rcvbuf shrinks the receive buffer so the queue fills after a few records.
    explicit Receiver(const std::string &path, int rcvbuf = 0)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        if (rcvbuf)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    ~Receiver() { close(fd); }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    /* next - one record, false when none is waiting. */
    bool next(DaemonMsg &m)
    {
        // MSG_DONTWAIT makes an empty queue return a negative count at once, so next reports "none
        // waiting" instead of blocking the test.
        ssize_t n = recv(fd, &m, sizeof m, MSG_DONTWAIT);
        if (n < 0)
            return false;
        // Every datagram must be exactly one whole record.
        EXPECT_EQ(n, static_cast<ssize_t>(DAEMONMSG_SIZE));
        return true;
    }
    int fd;
};

/* Program - the process-wide logging set-up of a program named vrex. */
class Program {
public:
    // The table is written before the configuration is read, and the contexts exist before
    // G_OpenLog. This way the "logging" line for vrex decides where records go.
    Program(Tree &tree, const std::string &table, int options = LOG_PID | LOG_NDELAY)
    {
        tree.table(table);
        std::snprintf(proxy_name, sizeof proxy_name, "vrex");
        proxy_confp = cfg_read_no_SendLog("vrex");
        // An unusable configuration is dropped to null, so the library runs without settings.
        if (!cfg_usable(proxy_confp))
            proxy_confp = nullptr;
        servContext = InitServiceContextG();
        connContext = InitConnectionContext();
        G_OpenLog("vrex", servContext, options, LOG_DAEMON);
    }
    // The log is closed before its contexts are destroyed. Each global is reset to null so the
    // next Program, or a test without one, starts from nothing.
    ~Program()
    {
        G_CloseLog();
        DestroyServiceContext(servContext);
        DestroyConnectionContext(connContext);
        servContext = nullptr;
        connContext = nullptr;
        cfg_free(proxy_confp);
        proxy_confp = nullptr;
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
};

}  // namespace

// With "slf" the record goes only to the tally socket. The checks show which fields are cut to
// size and which are escaped.
TEST(Log, RecordCarriesContextsAndEscapedText)
{
    Tree tree;
    Receiver rx(tree.tally());
    Program p(tree, "vrex: logging slf\n");
    SetServiceType(servContext, SVC_MAIL_SMTP);
    SetProtocol(servContext, PROT_TCP);
    SetSrcIPAddress(connContext, "10.1.2.3");
    SetSrcPort(connContext, 4321);
    SetDstIPAddress(connContext, "10.9.8.7");
    SetDstPort(connContext, 25);
    SetUser(connContext, "bob,\x01");
    SetConnectionID(connContext, "0123456789abcdef0123456789abcdefXYZ");
    SetPolicy(connContext, "policy-lan");
    UNIQUE_DATA_T data = DefaultUniqueData(EVNT_CONFIG_BADCONFIG);
    data.lineNum = 12;
    data.operation = "an-operation-name-longer-than-twenty";
    data.byteCount = 77;
    std::snprintf(data.virusName, sizeof data.virusName, "EICAR");
    std::snprintf(data.eventPath, sizeof data.eventPath, "/a b,c");
    std::string log = Syslogged([&] {
        // errno is set just before the call so that "%m" expands to this error's text.
        errno = ENOENT;
        SendLog(servContext, connContext, &data, 3, "a, b: %m 100%% %s", "x\ny");
    });
    EXPECT_EQ(log, "");  // "slf": nothing to syslog
    DaemonMsg m;
    ASSERT_TRUE(rx.next(m));
    EXPECT_EQ(m.iStructSize, DAEMONMSG_SIZE);
    EXPECT_EQ(m.iVersion, 1);
    EXPECT_EQ(m.eventType, EVNT_CONFIG_BADCONFIG);
    EXPECT_EQ(m.serviceType, SVC_MAIL_SMTP);
    EXPECT_EQ(m.protocol, PROT_TCP);
    EXPECT_EQ(m.priority, 3);
    EXPECT_EQ(m.lineNum, 12);
    EXPECT_EQ(m.byteCount, 77u);
    // Bytes-in is never set here, so it carries the all-ones value.
    EXPECT_EQ(m.iBytesIn, 0xFFFFFFFFu);
    EXPECT_EQ(m.pid, static_cast<uint32_t>(getpid()));
    EXPECT_NEAR(m.date, time(nullptr), 5);
    EXPECT_STREQ(m.eventSrc, "vrex");
    EXPECT_STREQ(m.srcAddr, "10.1.2.3");
    EXPECT_STREQ(m.destAddr, "10.9.8.7");
    EXPECT_EQ(m.srcPort, 4321);
    EXPECT_EQ(m.destPort, 25);
    // In the user name only the control byte is escaped; its comma stays.
    EXPECT_STREQ(m.user, "bob,%01");
    // The 35-character ID keeps only its first 31 characters, and the operation keeps its first
    // 20.
    EXPECT_EQ(std::string(m.acConnectionID, strnlen(m.acConnectionID, 32)),
              "0123456789abcdef0123456789abcde");
    EXPECT_STREQ(m.acPolicy, "policy-lan");
    EXPECT_STREQ(m.operation, "an-operation-name-lo");
    EXPECT_STREQ(m.acVirusName, "EICAR");
    EXPECT_STREQ(m.acEventPath, "/a b,c");
    // In the event text, commas, percent signs and newlines become %2C, %25 and %0A, while spaces
    // and the colon stay. The event path keeps its comma.
    EXPECT_STREQ(m.eventInfo, "a%2C b: No such file or directory 100%25 x%0Ay");
    EXPECT_EQ(m.eventInfoSize, std::strlen(m.eventInfo));
    // One SendLog gives exactly one record.
    EXPECT_FALSE(rx.next(m));
}

// Each row builds and tears down a whole Program inside Syslogged. LOG_PERROR copies the program's
// syslog output to standard error, where it is captured.
TEST(Log, RoutesFollowTheLoggingSetting)
{
    Tree tree;
    Receiver rx(tree.tally());
    DaemonMsg m;
    struct Case {
        const char *table;
        bool syslogged, recorded;
    } cases[] = {
        {"vrex: logging none\n", false, false},
        {"vrex: logging both\n", true, true},
        {"vrex: logging normal\n", true, false},
        // No "logging" line of its own: syslog, whatever default_logging says.
        {"vrex: timeout 5\ndefault_logging: logging slf\n", true, false},
        // An unknown value keeps the default, reported at error priority.
        {"vrex: logging loud\n", true, false},
    };
    for (const Case &c : cases) {
        std::string log = Syslogged([&] {
            Program p(tree, c.table, LOG_PID | LOG_NDELAY | LOG_PERROR);
            LogEvent(EVNT_SVC_INFO, 0, "hello, world");
        });
        EXPECT_EQ(log.find("hello, world") != std::string::npos, c.syslogged) << c.table << log;
        // At most one record is drained per row, so a recording row leaves nothing behind for the
        // next.
        EXPECT_EQ(rx.next(m), c.recorded) << c.table;
        if (std::strstr(c.table, "loud")) {
            EXPECT_NE(log.find("cfgerr: invalid value loud for logging keyword, line 1"), std::string::npos);
        }
    }
}

// With no contexts at all, SendLog's text reaches syslog. With only a bare service context and no
// configuration read, the record reaches the tally and not syslog.
TEST(Log, ContextsWithoutSettingsAndWithoutService)
{
    Tree tree;
    Receiver rx(tree.tally());
    tree.table("default_logging: logging slf\n");
    DaemonMsg m;
    CServiceContext *own = InitServiceContext();
    SetProxyName(own, "");
    std::string log = Syslogged([&] {
        SendLog(nullptr, nullptr, nullptr, 5, "no context %d", 1);
        UNIQUE_DATA_T data = DefaultUniqueData();
        // When readyText is given, the record's text is the escaped readyText and nothing about it
        // is syslogged.
        data.readyText = "ready, made";
        SendLog(own, nullptr, &data, 5, "ignored %d", 2);
    });
    EXPECT_NE(log.find("no context 1"), std::string::npos) << log;
    EXPECT_EQ(log.find("ready"), std::string::npos) << log;
    ASSERT_TRUE(rx.next(m));
    EXPECT_STREQ(m.eventInfo, "ready%2C made");
    // An empty proxy name is recorded as "unknown", and an unset service gives SVC_OTHER, PROT_IP
    // and EVNT_UNKNOWN.
    EXPECT_STREQ(m.eventSrc, "unknown");
    EXPECT_EQ(m.serviceType, SVC_OTHER);
    EXPECT_EQ(m.protocol, PROT_IP);
    EXPECT_EQ(m.eventType, EVNT_UNKNOWN);
    G_CloseLog();
    DestroyServiceContext(own);
    // Getters on a null context return sentinel values, and a setter on null does nothing.
    EXPECT_EQ(GetServiceType(nullptr), SVC_UNKNOWN);
    EXPECT_EQ(GetProtocol(nullptr), PROT_NOPROTO);
    EXPECT_EQ(GetSrcPort(nullptr), -1);
    EXPECT_EQ(GetUser(nullptr), nullptr);
    SetUser(nullptr, "x");  // ignored
}

// A send to a full socket is retried rather than dropped. The sender must be seen sleeping, and
// its record must arrive after all the filler.
TEST(Log, AFullLogDaemonIsWaitedFor)
{
    Tree tree;
    Receiver rx(tree.tally(), 4096);
    Program p(tree, "vrex: logging slf\n");
    // Fill the receiver from another socket until it takes no more.
    int filler = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", tree.tally().c_str());
    DaemonMsg blank = daemonmsg_template();
    int queued = 0;
    // Non-blocking sends stop at the first one the full queue refuses, so queued counts what
    // fitted.
    while (sendto(filler, &blank, sizeof blank, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
           static_cast<ssize_t>(sizeof blank))
        queued++;
    close(filler);
    ASSERT_GT(queued, 0);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        tid = gettid();
        LogEvent(EVNT_SVC_INFO, 0, "the waiting record");
        done = true;
    });
    // Wait until the sender sleeps between its tries, then make room.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The state letter follows the last ")" in the stat line, because the thread name in
    // parentheses may itself contain ")" or spaces. "S" is an interruptible sleep, taken here as
    // the pause between tries.
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        if (tid) {
            std::ifstream st("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
            std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
            size_t close = all.rfind(')');
            if (close != std::string::npos && all.compare(close + 2, 1, "S") == 0)
                break;
        }
        std::this_thread::yield();
    }
    // Not done yet shows that LogEvent has not returned while the queue was full.
    EXPECT_FALSE(done);
    DaemonMsg m;
    // Reading one record makes room for the waiting one.
    ASSERT_TRUE(rx.next(m));
    sender.join();
    std::string last;
    // Draining to the end must finish on the waiting record, so it was queued after all the
    // filler.
    while (rx.next(m))
        last = m.eventInfo;
    EXPECT_EQ(last, "the waiting record");
}
