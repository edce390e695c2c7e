/* HTTPProxy - start-up of the HTTP proxy: the operation and feature maps,
 * the buffer-pool sizes, the keep-alive interval of long scans, and the
 * refusal of settings whose facility this build lacks.
 *
 * Promises: a buffer key written without a value stops start-up (event
 * 18500, then ZOD_ConfigException); numbers are read as atoi reads them.
 * Refuses: tables that configure proxy authentication, URL lists or the
 * HTML filter while those components are absent. */
#include "HTTPProxy.h"

#include <cstdlib>
#include <cstring>

#include "CoreEvents.h"
#include "DataBuffer.h"
#include "FWExceptions.h"
#include "html_policy.h"
#include "logging.h"

NameMaskMap OpsMap;
NameMaskMap FeatureMap;
int ScanKeepAliveInterval = 120;
bool HaveProxyAuthentication = true;
bool HaveURLFilter = true;
bool HaveHTMLFilter = true;

/* LookupMask - find without inserting. */
unsigned long LookupMask(const NameMaskMap &map, const std::string &name)
{
    auto it = map.find(name);
    return it == map.end() ? 0 : it->second;
}

/* FillProxyMaps - the fixed rows of both maps. */
void FillProxyMaps()
{
    static const struct {
        const char *name;
        unsigned long mask;
    } ops[] = {{"dir", 0x0001},    {"read", 0x0002},    {"retr", 0x0002},   {"binary", 0x0002},
               {"text", 0x0002},   {"exec", 0x0004},    {"wais", 0x0008},   {"plus", 0x0010},
               {"write", 0x7000},  {"stor", 0x7000},    {"ftp", 0x0040},    {"http", 0x7420},
               {"httpreq", 0x0020}, {"gopher", 0x0100}, {"type", 0x0200},   {"connect", 0x0400},
               {"ssl", 0x0400},    {"post", 0x1000},    {"put", 0x4000},    {"delete", 0x2000},
               {"dcom", 0x8000}},
      features[] = {{"java", 0x001},    {"script", 0x002},         {"frames", 0x004},
                    {"html2", 0x008},   {"activex", 0x010},        {"activex-allow-flash", 0x020},
                    {"legacy-kanji", 0x040}, {"kanji", 0x080},     {"multipart-form", 0x100},
                    {"cyberpatrol", 0x200}};
    for (const auto &r : ops)
        OpsMap[r.name] = r.mask;
    for (const auto &r : features)
        FeatureMap[r.name] = r.mask;
}

/* ReadPoolSettings - the four buffer keys, each optional. */
void ReadPoolSettings(ProxyConfig &config)
{
    static const char *const keys[] = {"header-buffer-size", "header-buffer-batch-size", "content-buffer-size",
                                       "content-buffer-batch-size"};
    // A header buffer that takes a usual reply header with the start of its
    // body in one read, and a content buffer that moves a long body in few
    // reads and writes.
    int values[] = {4096, 5, 65536, 5};
    for (int i = 0; i < 4; ++i) {
        Rule rule;
        if (!config.GetProxyRule(keys[i], rule))
            continue;
        if (rule.GetValues().empty()) {
            if (ErrorMode)
                RaiseMgmtEvent(EVENT_CI_ERROR, GW_WARNING, AUD_ADMIN, Reason_ArgCount, "ProxyInit",
                               {{EPROP_RULE, keys[i]}, {EPROP_SIZE, 0}, {EPROP_LINE_NUMBER, rule.GetLineNum()}});
            throw ZOD_ConfigException();
        }
        values[i] = atoi(rule.GetValues()[0].c_str());
    }
    headerPool.SetBufferSize(static_cast<uint32_t>(values[0]));
    headerPool.SetBatchSize(static_cast<uint32_t>(values[1]));
    contentPool.SetBufferSize(static_cast<uint32_t>(values[2]));
    contentPool.SetBatchSize(static_cast<uint32_t>(values[3]));

    Rule keep;
    if (config.GetProxyRule("scan-keepalive-interval", keep) && !keep.GetValues().empty()) {
        int seconds = atoi(keep.GetValues()[0].c_str());
        if (seconds <= 0)
            throw ZOD_ConfigException(-1, "'scan-keepalive-interval' needs a positive number of seconds",
                                      keep.GetLineNum());
        ScanKeepAliveInterval = seconds;
    }
}

namespace {

/* refuse_in - throw when policy holds a line of attr. */
void refuse_in(Policy &policy, const char *attr, const char *facility)
{
    auto it = policy.GetRule(attr);
    if (it == policy.end())
        return;
    std::string msg = std::string("'") + attr + "' is set, but this proxy has no " + facility;
    throw ZOD_ConfigException(-1, msg, it->GetLineNum());
}

}  // namespace

/* CheckUnsupportedSettings - own section and every loaded policy. */
void CheckUnsupportedSettings(ProxyConfig &config)
{
    std::vector<Policy *> sections{config.GetProxyRules()};
    for (Policy *p : config.GetPolicies())
        sections.push_back(p);
    for (Policy *p : sections) {
        if (!p)
            continue;
        if (!HaveProxyAuthentication) {
            refuse_in(*p, "authenticate", "proxy user authentication");
            refuse_in(*p, "authorize_user", "proxy user authentication");
        }
        if (!HaveURLFilter)
            refuse_in(*p, "url", "URL list filter");
        if (!HaveHTMLFilter)
            refuse_in(*p, "feature", "HTML active-content filter or URL-category filter");
    }
}

/* HTTPProxy::ProxyInit - the HTTP proxy's start-up steps. */
int HTTPProxy::ProxyInit()
{
    FillProxyMaps();
    html_filter_policy_preload();
    if (!MasterConfig)
        throw ZOD_ConfigException(-1, "no configuration loaded", -1);
    ReadPoolSettings(*MasterConfig);
    CheckUnsupportedSettings(*MasterConfig);
    return 0;
}
