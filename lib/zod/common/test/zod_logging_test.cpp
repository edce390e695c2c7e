// The framework's log: level table, logging settings, the records it makes,
// many writers through a queue of one, and what is never written.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "FWExceptions.h"
#include "Reporter.h"
#include "logging.h"
#include "zod_logging_env.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using zod::Log;
using zod::LogCommon;
using zod::LogConn;
using zod::LogConnectionFacts;
using zod::LogSpecific;
using zod::SendLog;
using zod::ZOD_FWException;

using logclient::log_set_retry_policy;
using logclient::log_set_socket_path;

// Defines the reporter factory for this test binary; it returns nullptr, so this definition builds
// no reporter object.
AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {

/* Receiver - the log daemon's socket, read by a thread of its own. */
class Receiver {
public:
    // Makes a private temporary directory, binds a datagram Unix socket at dir/tally in it, sets a
    // receive timeout and only then points the log client at that path, so records are never sent
    // to a socket that does not exist yet; the reader thread starts last, once fd and path are
    // set.
    Receiver()
    {
        char tmpl[] = "/tmp/zod-log-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, which is why tmpl is a writable array and not a
        // string literal; dir keeps a copy of the resulting name.
        dir = mkdtemp(tmpl);
        path = dir + "/tally";
        fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // 0 seconds and 100000 microseconds make a 100 ms receive timeout.
        struct timeval tv {
            0, 100000
        };
        // With the timeout, recv returns at least every 100 ms even when nothing arrives, so the
        // loop rechecks stop and the destructor's join waits about one timeout at most.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        log_set_socket_path(path.c_str());
        reader = std::thread([this] {
            char buf[4096];
            while (!stop) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                // A negative result is a timeout or an interrupted call; the loop just tries
                // again.
                if (n < 0)
                    continue;
                std::lock_guard<std::mutex> hold(lock);
                // Only datagrams of exactly 1616 bytes, the iStructSize the record test expects,
                // are decoded; any other size is only counted in odd, which the many-writers test
                // expects to stay 0.
                if (n != 1616) {
                    odd++;
                    continue;
                }
                DaemonMsg m;
                // Copying into a local DaemonMsg, instead of casting buf, leaves the struct
                // correctly aligned.
                std::memcpy(&m, buf, sizeof m);
                got.push_back(m);
            }
        });
    }
    // Order matters: stop is set and the reader joined before the socket is closed, so recv never
    // runs on a closed descriptor; the client's path is reset last so later tests do not send to a
    // removed socket.
    ~Receiver()
    {
        stop = true;
        reader.join();
        close(fd);
        unlink(path.c_str());
        rmdir(dir.c_str());
        log_set_socket_path(nullptr);
    }
    // Copying is deleted because the reader thread captured this.
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    /* records - what has arrived, after the sender has finished. */
    std::vector<DaemonMsg> records()
    {
        // The copy of got is taken under the lock, so the reader may keep appending while the test
        // inspects the result.
        usleep(150000);  // one more receive timeout: the queue is drained
        std::lock_guard<std::mutex> hold(lock);
        return got;
    }

    std::string dir, path;
    int fd = -1;
    // Atomic because the reader thread reads it while the destructor writes it.
    std::atomic<bool> stop{false};
    std::thread reader;
    std::mutex lock;
    std::vector<DaemonMsg> got;
    // Count of datagrams whose size was not 1616 bytes.
    int odd = 0;
};

// Each test gets a fresh TestLogEnvironment installed as the log's shared environment, and
// TearDown removes it, so no test sees another test's name, settings or queue bound.
class ZodLogging : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = std::make_shared<TestLogEnvironment>();
        LogCommon::SetEnvironment(env);
    }
    void TearDown() override { LogCommon::SetEnvironment(nullptr); }
    std::shared_ptr<TestLogEnvironment> env;
};

}  // namespace

// Each case states whether an event is written at a given level, e.g. EVNT_DEBUG is hidden at
// level 2 but written at 5 and at -1, and the unlisted number 12345 is written even at level 0.
TEST(ZodLoggingLevels, Table)
{
    struct Case {
        int event;
        int level;
        bool written;
    } cases[] = {
        {EVNT_CONN_CLOSED, 2, true},     {EVNT_CONN_OK, 2, false}, {EVNT_DEBUG, 2, false},
        {EVNT_DEBUG, 5, true},           {EVNT_DEBUG, -1, true},   {12345, 0, true},
        {EVNT_OTHER_OK, 0, true},        {EVNT_DENIED, 0, false},  {EVNT_DENIED, 1, true},
        {EVNT_UNKNOWN, 3, false},        {EVNT_UNKNOWN, 4, true},  {EVNT_GRANTED, 1, false},
        {EVNT_CERT_VALID_INFO, 1, true}, {EVNT_LAST, 0, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LogCommon::WithinLogLevel(static_cast<events>(c.event), c.level), c.written)
            << c.event << " at " << c.level;
}

// Each case maps settings to the expected log flags, the route LogConn::ReadLogConfig returns, and
// whether a bad key was reported; e.g. "logging both" with "log-syslog yes" gives flags 3 and
// route 3, "log-enabled no" gives 0 and 0 even with "both", and two values for "logging" is
// reported while flags keep their default 3.
TEST_F(ZodLogging, SettingsChooseFlagsAndRoutes)
{
    struct Case {
        std::map<std::string, std::vector<std::string>> settings;
        int flags;
        int route;
        bool bad;
    } cases[] = {
        {{}, 3, 1, false},
        {{{"logging", {"slf"}}}, 2, 1, false},
        {{{"logging", {"both"}}, {"log-syslog", {"yes"}}}, 3, 3, false},
        {{{"logging", {"none"}}}, 0, 0, false},
        {{{"logging", {"normal"}}}, 1, 0, false},
        {{{"logging", {"Both"}}}, 3, 0, false},  // unknown value: unchanged
        {{{"log-enabled", {"no"}}, {"logging", {"both"}}}, 0, 0, false},
        {{{"logging", {"slf", "both"}}}, 3, 1, true},
        {{{"log-syslog", {"YES"}}}, 3, 1, false},
    };
    for (auto &c : cases) {
        env->settings = c.settings;
        // The environment outlives the loop, so the bad keys of the previous case are cleared
        // first.
        env->badKeys.clear();
        // A new Log per case, so its flags come from this case's settings alone.
        Log log(255);
        log.ReadLogConfig();
        EXPECT_EQ(log.GetLogFlags(), c.flags);
        EXPECT_EQ(LogConn::ReadLogConfig(), c.route);
        EXPECT_EQ(!env->badKeys.empty(), c.bad);
        EXPECT_EQ(log.GetOpenLogName(), "webrelay");
    }
    // With an empty proxy name the route is 1 and the log opens under "proxy-init".
    env->name = "";
    EXPECT_EQ(LogConn::ReadLogConfig(), 1);
    Log anonymous(255);
    anonymous.ReadLogConfig();
    EXPECT_EQ(anonymous.GetOpenLogName(), "proxy-init");
}

TEST_F(ZodLogging, ReportWhileTheLogIsBeingBuilt)
{
    // LogConn's constructor reads the settings; a malformed one is reported,
    // and the report writes a log line before the log has its thread.
    Receiver r;
    // Two values for "logging" make the setting malformed, and logReports makes ReportBadConfig
    // itself call SendLog.
    env->settings["logging"] = {"slf", "both"};
    env->logReports = true;
    {
        Log log(255);
        log.ReadLogConfig();  // reported again, now with a thread to take it
    }
    auto got = r.records();
    // Exactly one record: the report made while the Log was being built is not delivered, only the
    // one from ReadLogConfig.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(got[0].eventInfo, "bad logging");
}

TEST_F(ZodLogging, RecordCarriesConnectionAndRule)
{
    Receiver r;
    LogConnectionFacts facts;
    facts.connId = 17;
    facts.srcAddr = "10.1.2.3";
    facts.destAddr = "192.168.100.200-too-long";
    facts.user = std::string(30, 'u');
    facts.srcPort = 40000;
    facts.destPort = 8080;
    facts.details.m_sRuleNumber = "4";
    facts.details.m_sRuleLabel = "web";
    facts.details.operation = "GET";
    facts.details.ByteCnt = 99;
    facts.details.iBytesIn = 10;
    facts.details.LineNum = 12;
    facts.details.VirusName = "EICAR";
    facts.details.EventPath = "http://x/";
    {
        Log log(255);
        // connection is thread_local and set only around the first SendLog, so only record a
        // carries these facts.
        TestLogEnvironment::connection = &facts;
        SendLog(5, EVNT_CI_FOUND, "found %s in %d", "it", 3);
        TestLogEnvironment::connection = nullptr;
        // The extra 42 is taken as the line number, which b.lineNum shows.
        SendLog(3, EVNT_CONN_CLOSED, 42, "%s", "100%s %n");
        // 3000 characters of text arrive cut to 1023.
        SendLog(6, EVNT_SVC_INFO, "%s", std::string(3000, 'x').c_str());
    }
    auto got = r.records();
    ASSERT_EQ(got.size(), 3u);
    const DaemonMsg &a = got[0];
    EXPECT_EQ(a.iStructSize, 1616u);
    EXPECT_EQ(a.eventType, EVNT_CI_FOUND);
    EXPECT_EQ(a.serviceType, SVC_UNKNOWN);
    EXPECT_EQ(a.protocol, PROT_NOPROTO);
    EXPECT_EQ(a.priority, 1029);
    EXPECT_EQ(a.pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(a.byteCount, 99u);
    EXPECT_EQ(a.iBytesIn, 10u);
    // iBytesOut was never set in facts and comes out with all bits set.
    EXPECT_EQ(a.iBytesOut, 0xFFFFFFFFu);
    EXPECT_EQ(a.lineNum, 12);
    EXPECT_EQ(a.srcPort, 40000);
    EXPECT_EQ(a.destPort, 8080);
    EXPECT_EQ(a.mappedDestPort, 8080);
    EXPECT_STREQ(a.srcAddr, "10.1.2.3");
    EXPECT_STREQ(a.destAddr, "192.168.100.200");
    EXPECT_EQ(std::string(a.user), std::string(20, 'u'));
    EXPECT_STREQ(a.eventSrc, "webrelay");
    EXPECT_STREQ(a.operation, "GET");
    EXPECT_STREQ(a.acVirusName, "EICAR");
    EXPECT_STREQ(a.acEventPath, "http://x/");
    // The policy field joins rule number and rule label with ':', so "4" and "web" give "4:web".
    EXPECT_STREQ(a.acPolicy, "4:web");
    // The connection ID is the pid with the connection number directly after it and a trailing
    // blank: pid 1234 and connId 17 give "123417 ", and with no connection record b gives "1234 ".
    EXPECT_EQ(std::string(a.acConnectionID), std::to_string(getpid()) + "17 ");
    EXPECT_STREQ(a.eventInfo, "found it in 3");
    // 13 is strlen("found it in 3"): the size does not count the terminating NUL.
    EXPECT_EQ(a.eventInfoSize, 13u);

    const DaemonMsg &b = got[1];
    EXPECT_EQ(b.lineNum, 42);
    EXPECT_STREQ(b.eventInfo, "100%s %n");  // a text is data, never a format
    EXPECT_EQ(b.srcPort, 0);
    EXPECT_STREQ(b.srcAddr, "");
    EXPECT_STREQ(b.acPolicy, "");
    EXPECT_EQ(std::string(b.acConnectionID), std::to_string(getpid()) + " ");

    EXPECT_EQ(got[2].eventInfoSize, 1023u);
    EXPECT_EQ(std::string(got[2].eventInfo), std::string(1023, 'x'));
}

// 8 writers each send 150 records, 1200 in all; every one must arrive whole, in each writer's own
// order, with none dropped.
TEST_F(ZodLogging, EightWritersThroughAQueueOfOne)
{
    Receiver r;
    // A queue bound of 1 sends every record through a queue of one entry while the receiver keeps
    // draining the socket.
    env->queue = 1;
    constexpr int kThreads = 8, kEach = 150;
    uint64_t dropped = 0;
    {
        Log log(255);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; t++)
            writers.emplace_back([t] {
                for (int i = 0; i < kEach; i++)
                    SendLog(5, EVNT_CONN_OK, "writer %d record %d", t, i);
            });
        for (auto &w : writers)
            w.join();
        // Read while the Log still exists; it is destroyed at the closing brace.
        dropped = log.DroppedRecords();
    }
    auto got = r.records();
    EXPECT_EQ(dropped, 0u);
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
    // next[t] is the record index expected next from writer t.
    std::vector<int> next(kThreads, 0);
    for (const DaemonMsg &m : got) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(m.eventInfo, "writer %d record %d", &t, &i), 2) << m.eventInfo;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++) << "each writer's records arrive whole and in order";
        EXPECT_EQ(m.eventInfoSize, std::strlen(m.eventInfo));
    }
    EXPECT_EQ(r.odd, 0);
}

// Only "closed", "unlisted" and "unmasked" may arrive: level 2 hides EVNT_CONN_OK and EVNT_DEBUG,
// "logging none" and "logging normal" write nothing, "logging slf" writes, the priority mask
// filters, and nothing is written once the Log is gone.
TEST_F(ZodLogging, WhatIsNeverWritten)
{
    Receiver r;
    LogSpecific level2;
    level2.m_iLogLevel = 2;
    {
        Log log(255);
        SendLog(5, EVNT_CONN_CLOSED, level2, "closed");
        SendLog(5, EVNT_CONN_OK, level2, "ok");
        SendLog(5, EVNT_DEBUG, level2, "debug");
        SendLog(5, static_cast<events>(12345), level2, "unlisted");

        env->settings["logging"] = {"none"};
        log.ReadLogConfig();
        SendLog(5, EVNT_OTHER_OK, "none");
        env->settings["logging"] = {"normal"};
        log.ReadLogConfig();
        SendLog(5, EVNT_OTHER_OK, "normal");
        env->settings["logging"] = {"slf"};
        log.ReadLogConfig();
        // The mask holds bit 3 alone, so the priority 3 record passes and the priority 5 record
        // does not.
        log.SetPriorityMask(1 << 3);
        log.SendLog(5, EVNT_OTHER_OK, LogSpecific(), "masked");
        log.SendLog(3, EVNT_OTHER_OK, LogSpecific(), "unmasked");
        // 256 is refused with an exception and the mask stays 1 << 3.
        EXPECT_THROW(log.SetPriorityMask(256), ZOD_FWException);
        EXPECT_EQ(log.GetPriorityMask(), 1 << 3);
    }
    // Sent after the Log was destroyed; it must be missing from the expected list.
    SendLog(5, EVNT_OTHER_OK, "after the log object");
    auto got = r.records();
    std::vector<std::string> texts;
    for (auto &m : got)
        texts.push_back(m.eventInfo);
    EXPECT_EQ(texts, (std::vector<std::string>{"closed", "unlisted", "unmasked"}));
}

TEST_F(ZodLogging, StalledDaemonCostsRecordsNotWriters)
{
    // A bound socket that nobody reads: the log daemon stopped reading.
    char tmpl[] = "/tmp/zod-stall-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/tally";
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    log_set_socket_path(path.c_str());
    // A retry policy of (1, 1) for this test; it is set back to (20, 25) at the end because the
    // setting outlives the test.
    log_set_retry_policy(1, 1);
    // A queue bound of 4 with nobody reading the socket.
    env->queue = 4;
    uint64_t dropped = 0;
    {
        Log log(255);
        // The writers go on; what the socket cannot take is dropped.
        for (int i = 0; i < 100; i++)
            SendLog(5, EVNT_CONN_OK, "record %d", i);
        // Polls at most 300 times 10 ms, about 3 s, leaving as soon as any drop is counted.
        for (int wait = 0; wait < 300 && log.DroppedRecords() == 0; wait++)
            usleep(10000);
        dropped = log.DroppedRecords();
    }
    EXPECT_GT(dropped, 0u);
    // Fewer than all 100 dropped shows that some records were still taken while the writers were
    // never held up.
    EXPECT_LT(dropped, 100u);
    log_set_retry_policy(20, 25);
    // The client's path is cleared before the socket is closed and removed.
    log_set_socket_path(nullptr);
    close(fd);
    unlink(path.c_str());
    rmdir(dir.c_str());
}
