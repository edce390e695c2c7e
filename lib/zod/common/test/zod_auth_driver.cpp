// zod_auth_driver - runs authentication-client operations read from
// standard input against the server that the zazazed-table names, for the
// end-to-end tests.
//   TARVENS=tree zod_auth_driver NAME < requests
// The proxy NAME's configuration is loaded below $TARVENS.  Each request
// line is an operation and its arguments, each argument hex-encoded (so
// blanks, quotes and line ends pass unchanged):
//   connect SRC SSO(0|1)   authorize U A   authorize0   authuser U P
//   respond T   perm U S O [ARG ...]   passwd A B   attr N V   close
//   authorizeconn SRC
//   aconnect SRC   aauthorize U A   arespond T   aperm U S O [ARG ...]
// (SRC and SSO are plain text.)  Each prints one line: "CODE HEXTEXT" for a
// request (the a... forms print what reached the parent's AuthReply as
// "ERR CODE HEXTEXT"), "ok" for connect/close, "bool 0|1" for
// authorizeconn, or "exception CLASS CODE MESSAGE".
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "AsyncIO.h"
#include "AuthConn.h"
#include "FWExceptions.h"
#include "MTSafe.h"
#include "ProxyCommon.h"
#include "Reporter.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using zod::AsyncThreadPool;
using zod::AUTH_ERROR;
using zod::AUTHCODE;
using zod::AuthConn;
using zod::AuthorizeConn;
using zod::CfgIOThreads;
using zod::ConnConfig;
using zod::Connection;
using zod::FWExceptionLogSink;
using zod::MaxIOThreads;
using zod::MTSafe;
using zod::ProxyCommon;
using zod::ServiceType;
using zod::SVC_TCP;
using zod::ZOD_ConfigException;
using zod::ZOD_FWException;
using zod::ZOD_IOException;

AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {

std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

/* Parent - the connection that receives asynchronous replies. */
class Parent : public Connection {
public:
    void AuthReply(int err, AUTHCODE code, std::string &data) override
    {
        std::lock_guard<std::mutex> g(lock);
        line = std::to_string(err) + " " + std::to_string(static_cast<int>(code)) + " " + hex(data);
        done = true;
        cv.notify_all();
    }
    /* Wait - the next reply line, or "timeout". */
    std::string Wait()
    {
        std::unique_lock<std::mutex> g(lock);
        if (!cv.wait_for(g, std::chrono::seconds(10), [this] { return done; }))
            return "timeout";
        done = false;
        return line;
    }
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    std::string line;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s NAME < requests\n", argv[0]);
        return 2;
    }
    ServiceType = SVC_TCP;
    FWExceptionLogSink = [](int, const char *line) { fprintf(stderr, "log: %s\n", line); };
    auto *proxy = new ProxyCommon();
    proxy->ProxyName = argv[1];
    if (proxy->ConfigureProxy() != 0) {
        fprintf(stderr, "configuration failed\n");
        return 2;
    }
    MTSafe::Current();
    MaxIOThreads = 1;
    CfgIOThreads = 1;
    auto pool = std::make_unique<AsyncThreadPool>();
    auto parent = std::make_unique<Parent>();
    parent->SetAsyncThread(pool->GetThread());
    ConnConfig config;
    std::unique_ptr<AuthConn> client;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        std::vector<std::string> a;
        for (std::string w; in >> w;)
            a.push_back(w);
        auto arg = [&](size_t i) { return i < a.size() ? unhex(a[i]) : std::string(); };
        try {
            AUTHCODE code = AUTH_ERROR;
            std::string text;
            bool request = true, async = false;
            if (op == "connect" || op == "aconnect") {
                client = std::make_unique<AuthConn>(&config, a.at(0), a.size() > 1 && a[1] == "1");
                if (op == "connect") {
                    client->Connect();
                    request = false;
                } else {
                    parent->InitializeChildConn(client.get());
                    client->AsyncConnect();
                    pool->GetThread()->IOWakeUp();
                    async = true;
                }
            } else if (op == "close") {
                client->AuthClose();
                request = false;
            } else if (op == "authorizeconn") {
                std::string src = a.at(0);
                printf("bool %d\n", AuthorizeConn(config, src) ? 1 : 0);
                fflush(stdout);
                continue;
            } else if (op == "authorize") {
                client->Authorize(arg(0), arg(1), &code, text);
            } else if (op == "authorize0") {
                client->Authorize(&code, text);
            } else if (op == "authuser") {
                client->AuthUser(arg(0), arg(1), &code, text);
            } else if (op == "respond") {
                client->Respond(arg(0), &code, text);
            } else if (op == "perm" || op == "aperm") {
                std::vector<std::string> rest;
                for (size_t i = 3; i < a.size(); ++i)
                    rest.push_back(arg(i));
                if (op == "perm") {
                    client->ChkPermissions(arg(0), arg(1), arg(2), rest, &code, text);
                } else {
                    client->AsyncChkPermissions(arg(0), arg(1), arg(2), rest);
                    async = true;
                }
            } else if (op == "passwd") {
                client->ChangePasswd(arg(0), arg(1), &code, text);
            } else if (op == "attr") {
                client->SetAttribute(arg(0), arg(1), &code, text);
            } else if (op == "aauthorize") {
                client->AsyncAuthorize(arg(0), arg(1));
                async = true;
            } else if (op == "arespond") {
                client->AsyncRespond(arg(0));
                async = true;
            } else {
                printf("unknown %s\n", op.c_str());
                fflush(stdout);
                continue;
            }
            if (async) {
                pool->GetThread()->IOWakeUp();
                printf("%s\n", parent->Wait().c_str());
            } else if (request) {
                printf("%d %s\n", static_cast<int>(code), hex(text).c_str());
            } else {
                printf("ok\n");
            }
        } catch (const ZOD_ConfigException &e) {
            printf("exception config %d %s\n", e.ErrCode, e.msg.c_str());
        } catch (const ZOD_IOException &e) {
            printf("exception io %d %s\n", e.ErrCode, e.msg.c_str());
        } catch (const ZOD_FWException &e) {
            printf("exception framework %d %s\n", e.ErrCode, e.msg.c_str());
        }
        fflush(stdout);
    }
    client.reset();
    parent.reset();
    pool.reset();
    fflush(stdout);
    _exit(0);
}
