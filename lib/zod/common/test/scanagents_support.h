// Test support of the scan-agent tests: the program's reporter and log hook
// (both recording), a LibConfig answered from a map of settings, and reading
// whole files and an agent's changed content.
#ifndef SCANAGENTS_SUPPORT_H
#define SCANAGENTS_SUPPORT_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "LibConfig.h"
#include "Rule.h"

namespace zod {
class ZOZUConn;
}  // namespace zod

struct SeenEvent {
    int id;
    int reason;
    std::string location;
    std::string attribute;
    long state = -1;
};

// Recorded - what the hooks saw, for the assertions.
struct Recorded {
    static std::mutex lock;
    static std::vector<SeenEvent> events;
    static std::vector<std::pair<int, std::string>> logs;
    static void Clear();
    static size_t CountLogs(const std::string &fragment);
    static size_t CountEvents(int id);
};

// MapConfig - LibConfig over a map of key -> values.  It never touches a
// ConnConfig: the look-up is the map.
class MapConfig : public zod::LibConfig {
public:
    MapConfig();
    std::map<std::string, std::vector<std::string>> values;
    std::string throwOn;  // a look-up of this key throws

protected:
    bool FindRule(const std::string &key, zod::Rule &out) override;
};

// ReadFile - the whole file at path into content; false if it cannot be opened.
bool ReadFile(const std::string &path, std::string &content);

// DrainRetData - appends to out what agent->ReadRetData gives, asking for
// chunk bytes at a time.  The last ReadRetData result: 0 once everything
// came back, below 0 when reading failed (out then holds what came before).
int DrainRetData(zod::ZOZUConn *agent, std::string &out, size_t chunk = 4096);

#endif
