/* Test support of the HTTP proxy's extras: a private installation tree
 * with a zazazed-table and a connection configuration over it, and a line
 * server that answers with scripted lines. */
#ifndef HTTP_EXTRAS_FIXTURE_H
#define HTTP_EXTRAS_FIXTURE_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConnConfig.h"
#include "FWExceptions.h"
#include "LogSpecific.h"
#include "ProxyCommon.h"
#include "Reporter.h"
#include "getlocation.h"

namespace http_extras_test {

/* ConfigFixture - a table of webrelay lines; config admits kSrc. */
class ConfigFixture : public ::testing::Test {
protected:
    // Each test gets its own root under the temp directory, named from the process id and the test
    // name, so two tests or two test processes never share a tree. TARVENS is pointed at that root
    // before reset_location_for_tests runs. The current FWExceptionLogSink is kept in saved and
    // replaced by a no-op, and TearDown puts it back.
    void SetUp() override
    {
        root = std::filesystem::temp_directory_path() /
               ("http_extras_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root / "usr/local/etc");
        setenv("TARVENS", root.c_str(), 1);
        logclient::reset_location_for_tests();
        saved = zod::FWExceptionLogSink;
        zod::FWExceptionLogSink = [](int, const char *) {};
    }
    // config and proxy are released before the tree is removed. evrep::ErrorMode and DetectionMode
    // are zeroed so a test that sets them does not carry them into the next test. The location
    // state is reset again once TARVENS is unset.
    void TearDown() override
    {
        config.reset();
        proxy.reset();
        zod::FWExceptionLogSink = saved;
        evrep::ErrorMode = evrep::DetectionMode = 0;
        std::filesystem::remove_all(root);
        unsetenv("TARVENS");
        logclient::reset_location_for_tests();
    }
    void Load(const std::string &table)
    {
        std::ofstream(root / "usr/local/etc/zazazed-table", std::ios::binary)
            << "webrelay: bind-port 1\nwebrelay: permit-hosts 10.*\n"
            << table;
        config.reset();
        if (!proxy) {
            proxy = std::make_unique<zod::ProxyCommon>();
            proxy->ProxyName = "webrelay";
            ASSERT_EQ(proxy->ConfigureProxy(), 0);
        } else {
            ASSERT_EQ(proxy->ConfigUpdate(), 0);  // a new table, as a reload reads it
        }
        // A fresh ConnConfig is built after every table change, and kSrc is added to its cache
        // under the host "nodnsquery".
        config = std::make_unique<zod::ConnConfig>();
        zod::LogSpecific d;
        std::string src = kSrc, host = "nodnsquery";
        config->AddSrcToCache(src, host, d, true);
    }
    static constexpr const char *kSrc = "10.1.1.2";
    std::filesystem::path root;
    std::unique_ptr<zod::ProxyCommon> proxy;
    std::unique_ptr<zod::ConnConfig> config;
    zod::FWExceptionLogSinkFn saved = nullptr;
};

/* LineServer - greets with "Authsrv ready", then answers each request line
 * with the next scripted reply (lines are kept); one connection at a time. */
class LineServer {
public:
    // The socket binds to loopback port 0 so the kernel picks a free port, and getsockname reads
    // it back into port. The worker starts last, after fd and port are set. Replies are moved into
    // a deque so they are consumed from the front in order.
    explicit LineServer(std::vector<std::string> replies) : script(replies.begin(), replies.end())
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        listen(fd, 8);
        worker = std::thread([this] { Run(); });
    }
    // shutdown makes the blocked accept fail, so Run returns and join can finish. If a client is
    // still connected, Run is blocked in read on that connection instead, and join waits until the
    // client closes.
    ~LineServer()
    {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        worker.join();
    }
    // Returns a copy taken under the lock, so the caller may inspect it while the worker is still
    // appending.
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> g(lock);
        return requests;
    }
    int port = 0;

private:
    // Reads one byte at a time so no bytes past a newline are consumed. Each full line, including
    // its '\n', is recorded. The reply is the next scripted line, or "Permission Denied" once the
    // script is used up. Bytes left without a final newline when the client closes are never
    // recorded. The 14 passed to write is the length of the greeting.
    void Run()
    {
        for (;;) {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0)
                return;
            (void)!write(c, "Authsrv ready\n", 14);
            std::string line;
            char ch;
            while (read(c, &ch, 1) == 1) {
                line += ch;
                if (ch != '\n')
                    continue;
                std::string reply = "Permission Denied";
                {
                    std::lock_guard<std::mutex> g(lock);
                    requests.push_back(line);
                    if (!script.empty()) {
                        reply = script.front();
                        script.pop_front();
                    }
                }
                reply += '\n';
                (void)!write(c, reply.data(), reply.size());
                line.clear();
            }
            close(c);
        }
    }
    int fd = -1;
    std::mutex lock;
    std::deque<std::string> script;
    std::vector<std::string> requests;
    std::thread worker;
};

}  // namespace http_extras_test

#endif
