// Test support of the scan-agent tests; see scanagents_support.h.
#include "scanagents_support.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Reporter.h"
#include "ZOZUConn.h"
#include "zozu/logging.h"

using evrep::AbstractReporter;
using evrep::GW_EVENT;
using evrep::GW_MANAGEMENT_CONTEXT;
using evrep::Reporter;
using enum evrep::PropEnum;

using zod::ConnConfig;
using zod::Rule;
using zod::ZOZUConn;

// One mutex guards both vectors, since the hooks run on agent threads (see the concurrency test).
std::mutex Recorded::lock;
std::vector<SeenEvent> Recorded::events;
std::vector<std::pair<int, std::string>> Recorded::logs;

void Recorded::Clear()
{
    std::lock_guard<std::mutex> g(lock);
    events.clear();
    logs.clear();
}

size_t Recorded::CountLogs(const std::string &fragment)
{
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (auto &l : logs)
        n += l.second.find(fragment) != std::string::npos;
    return n;
}

size_t Recorded::CountEvents(int id)
{
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (auto &e : events)
        n += e.id == id;
    return n;
}

namespace {
// The recording reporter: it keeps the event id, the reason when a management context exists, and
// three properties; absent properties leave location and attribute empty and state at -1.
struct Capture : AbstractReporter {
    void report(const GW_EVENT &e) override
    {
        SeenEvent s{e.m_EventID, 0, "", ""};
        if (const GW_MANAGEMENT_CONTEXT *m = e.getManagementContext())
            s.reason = m->m_iReasonID;
        char buf[512];
        if (e.m_PropertyBag.Get(EPROP_CODE_LOCATION, buf, sizeof buf, ""))
            s.location = buf;
        if (e.m_PropertyBag.Get(EPROP_ATTRIBUTE, buf, sizeof buf, ""))
            s.attribute = buf;
        if (e.m_PropertyBag.Get(EPROP_STATE, buf, sizeof buf, ""))
            s.state = atol(buf);
        // The lock is taken only around the push, since property reads touch no shared state.
        std::lock_guard<std::mutex> g(Recorded::lock);
        Recorded::events.push_back(s);
    }
};
}  // namespace

// The program's reporter factory; every reporter it makes records into Recorded.
AbstractReporter *Reporter::makeInstance()
{
    return new Capture;
}

void zozu::RVSendLog(EVENT_T eventType, const char *msg, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, msg);
    // The message is formatted into 4096 bytes; vsnprintf cuts longer ones.
    vsnprintf(buf, sizeof buf, msg, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(Recorded::lock);
    Recorded::logs.emplace_back(static_cast<int>(eventType), buf);
}

MapConfig::MapConfig()
{
    // Bound to no real ConnConfig: FindRule below never dereferences it.
    static char sentinel;
    // A non-null pointer, so LibConfig acts as bound; the plain LibConfig in
    // UnboundAnswersNothing, with none, answers -1.
    pOrigConfig = reinterpret_cast<ConnConfig *>(&sentinel);
}

bool MapConfig::FindRule(const std::string &key, Rule &out)
{
    // throwOn is checked before the map, so a present key throws too.
    if (key == throwOn)
        throw std::runtime_error("look-up failed");
    auto it = values.find(key);
    if (it == values.end())
        return false;
    std::string attr = key;
    // SetAttribute takes a non-const string, so the key is copied first.
    out.SetAttribute(attr);
    // An empty list still counts as found, which is why flag-empty answers rc 0.
    out.GetValues() = it->second;
    return true;
}

bool ReadFile(const std::string &path, std::string &content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    content.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

int DrainRetData(ZOZUConn *agent, std::string &out, size_t chunk)
{
    std::vector<unsigned char> buf(chunk);
    int n;
    // Reads until ReadRetData returns 0 (end) or below 0 (error); that last value is returned.
    while ((n = agent->ReadRetData(buf.data(), static_cast<int>(buf.size()))) > 0)
        out.append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
    return n;
}
