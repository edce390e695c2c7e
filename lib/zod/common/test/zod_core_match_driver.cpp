// zod_core_match_driver - runs host-matching requests read from standard
// input, one per line, and prints one answer line each; used by the
// end-to-end tests, which answer the look-ups with their own DNS server.
//   host PATTERN HOST        -> the HostMatches score
//   dest ID PATTERN HOST     -> 1/0 from DestMatches on HostAddr ID, then the
//                               HostAddr's state "mapped failed"; "throw"
//   revmap ADDRESS           -> "ok NAME" or "fail NAME"
//   map HOST                 -> "ok ADDRESS", "fail ADDRESS" or "throw"
//   forward NAME             -> number of addresses GetHostByName returns
//   lookupfail NAME          -> SAFE_gethostbyname with ErrorMode on: "null"
//                               and the event "ID ATTRIBUTE HOST", or "found"
//   threads NAME=ADDR,...    -> one thread per pair, each resolving its name
//                               forward and back through its own MTSafe
//                               holder many times: "ok" or "bad COUNT"
#include "FWExceptions.h"
#include "HostAddr.h"
#include "Reporter.h"
#include "UtilCommon.h"

#include "MTSafe.h"
#include "Resolver.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>
#include <map>
#include <sstream>
#include <string>

using evrep::AbstractReporter;
using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::Reporter;
using enum evrep::PropEnum;

using zod::DestMatches;
using zod::GetHostByName;
using zod::HostAddr;
using zod::HostMatches;
using zod::MapHostName;
using zod::MTSafe;
using zod::RevMap;
using zod::ZOD_FWException;

namespace {

/* LastEvent - keeps the id, attribute and host of the last event. */
class LastEvent : public AbstractReporter {
public:
    void report(const GW_EVENT &ev) override
    {
        char attr[256] = "", host[256] = "";
        ev.m_PropertyBag.Get(EPROP_ATTRIBUTE, attr, sizeof attr, "");
        ev.m_PropertyBag.Get(EPROP_HOST, host, sizeof host, "");
        last = std::to_string(ev.m_EventID) + " " + attr + " " + host;
    }
    static std::string last;
};
std::string LastEvent::last;

}  // namespace

AbstractReporter *Reporter::makeInstance()
{
    return new LastEvent;
}

/* run_threads - each pair's thread checks that the results it sees are
 * its own while the other threads resolve other names. */
std::string run_threads(const std::string &spec)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    std::istringstream in(spec);
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t eq = item.find('=');
        pairs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (const auto &p : pairs)
        ts.emplace_back([&bad, p] {
            MTSafe *m = MTSafe::Current();
            struct in_addr want;
            inet_aton(p.second.c_str(), &want);
            for (int i = 0; i < 50; ++i) {
                hostent *h = m->SAFE_gethostbyname(p.first.c_str());
                hostent *r = m->SAFE_gethostbyaddr(reinterpret_cast<const char *>(&want), 4, AF_INET);
                std::this_thread::yield();
                if (!h || memcmp(h->h_addr_list[0], &want, 4) != 0 || !r || p.first != r->h_name)
                    ++bad;
                char *text = m->SAFE_inet_ntoa(want);
                std::this_thread::yield();
                if (p.second != text)
                    ++bad;
            }
        });
    for (auto &t : ts)
        t.join();
    return bad == 0 ? "ok" : "bad " + std::to_string(bad.load());
}

int main()
{
    std::map<std::string, HostAddr> dests;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op, a, b, c;
        in >> op >> a >> b >> c;
        try {
            if (op == "host") {
                std::cout << HostMatches(a, b) << "\n";
            } else if (op == "dest") {
                auto it = dests.find(a);
                if (it == dests.end())
                    it = dests.emplace(a, HostAddr(c)).first;
                bool m = DestMatches(b, it->second);
                std::cout << (m ? 1 : 0) << " " << it->second.bMapped << " " << it->second.bFailed << "\n";
            } else if (op == "revmap") {
                std::string name;
                bool ok = RevMap(a, name);
                std::cout << (ok ? "ok " : "fail ") << name << "\n";
            } else if (op == "map") {
                std::string addr;
                bool ok = MapHostName(a, addr);
                std::cout << (ok ? "ok " : "fail ") << addr << "\n";
            } else if (op == "forward") {
                void *buf = nullptr;
                hostent *h = GetHostByName(a.c_str(), &buf);
                int n = 0;
                while (h && h->h_addr_list[n])
                    ++n;
                free(h);
                free(buf);
                std::cout << n << "\n";
            } else if (op == "lookupfail") {
                ErrorMode = 1;
                hostent *h = MTSafe::Current()->SAFE_gethostbyname(a.c_str());
                ErrorMode = 0;
                std::cout << (h ? "found" : "null " + LastEvent::last) << "\n";
            } else if (op == "threads") {
                std::cout << run_threads(a) << "\n";
            } else {
                std::cout << "?\n";
            }
        } catch (ZOD_FWException &e) {
            std::cout << "throw " << e.msg << "\n";
        }
        std::cout.flush();
    }
    return 0;
}
