// zod_core_match_driver - runs host-matching requests read from standard
// input, one per line, and prints one answer line each; used by the
// end-to-end tests, which answer the look-ups with their own DNS server.
//   host PATTERN HOST        -> the HostMatches score
//   dest ID PATTERN HOST     -> 1/0 from DestMatches on HostAddr ID, then the
//                               HostAddr's state "mapped failed"; "throw"
//   revmap ADDRESS           -> "ok NAME" or "fail NAME"
//   map HOST                 -> "ok ADDRESS", "fail ADDRESS" or "throw"
#include "FWExceptions.h"
#include "HostAddr.h"
#include "Reporter.h"
#include "UtilCommon.h"

#include <iostream>
#include <map>
#include <sstream>
#include <string>

AbstractReporter *Reporter::makeInstance() { return nullptr; }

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
                std::cout << (m ? 1 : 0) << " " << it->second.bMapped << " " << it->second.bFailed
                          << "\n";
            } else if (op == "revmap") {
                std::string name;
                bool ok = RevMap(a, name);
                std::cout << (ok ? "ok " : "fail ") << name << "\n";
            } else if (op == "map") {
                std::string addr;
                bool ok = MapHostName(a, addr);
                std::cout << (ok ? "ok " : "fail ") << addr << "\n";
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
