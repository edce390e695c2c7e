/* HTTPProxy - start-up of the HTTP proxy: the operation and feature maps,
 * the buffer-pool sizes, the keep-alive interval of long scans, and the
 * service loop's connection factory (one HTTPConn per accepted socket).
 *
 * Promises: a buffer key written without a value stops start-up (event
 * 18500, then ZOD_ConfigException); every number of the proxy's settings,
 * in its own section and in every policy it pulls in, is read whole and
 * range checked (ConfigNumber), so a bad one stops start-up naming the
 * setting, the value and the line. */
#include "HTTPProxy.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "ConfigNumber.h"
#include "CoreEvents.h"
#include "DataBuffer.h"
#include "FWExceptions.h"
#include "HTTPConn.h"
#include "HTTPTransparentCheck.h"
#include "Operations.h"
#include "html_policy.h"
#include "logging.h"

using evrep::AUD_ADMIN;
using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::DetailMode;
using evrep::ErrorMode;
using evrep::GW_INFORMATIONAL;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::CheckNumericSettings;
using zod::ConfigNumber;
using zod::ConfigNumberError;
using zod::Connection;
using zod::contentPool;
using zod::headerPool;
using zod::HttpOperations;
using zod::NumericSetting;
using zod::OpBit;
using zod::Operation;
using zod::ParseConfigNumber;
using zod::Policy;
using zod::ProxyConfig;
using zod::RaiseMgmtEvent;
using zod::Rule;
using zod::SERVICE_TYPE;
using zod::SVC_TCP;
using zod::WriteOperations;
using zod::ZOD_ConfigException;

namespace httpzod {

NameMaskMap OpsMap;
NameMaskMap FeatureMap;
int ScanKeepAliveInterval = 120;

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
    } ops[] = {{"dir", OpBit(Operation::Dir)},
               {"read", OpBit(Operation::Read)},
               {"retr", OpBit(Operation::Read)},
               {"binary", OpBit(Operation::Read)},
               {"text", OpBit(Operation::Read)},
               {"exec", OpBit(Operation::Exec)},
               {"wais", OpBit(Operation::Wais)},
               {"plus", OpBit(Operation::Plus)},
               {"write", WriteOperations},
               {"stor", WriteOperations},
               {"ftp", OpBit(Operation::Ftp)},
               {"http", HttpOperations},
               {"httpreq", OpBit(Operation::HttpRequest)},
               {"gopher", OpBit(Operation::Gopher)},
               {"type", OpBit(Operation::Type)},
               {"connect", OpBit(Operation::Connect)},
               {"ssl", OpBit(Operation::Connect)},
               {"post", OpBit(Operation::Post)},
               {"put", OpBit(Operation::Put)},
               {"delete", OpBit(Operation::Delete)},
               {"dcom", OpBit(Operation::Dcom)}},
      features[] = {{"java", 0x001},           {"script", 0x002},
                    {"frames", 0x004},         {"html2", 0x008},
                    {"activex", 0x010},        {"activex-allow-flash", 0x020},
                    {"legacy-kanji", 0x040},   {"kanji", 0x080},
                    {"multipart-form", 0x100}, {"cyberpatrol", CategoryFeature}};
    for (const auto &r : ops)
        OpsMap[r.name] = r.mask;
    for (const auto &r : features)
        FeatureMap[r.name] = r.mask;
}

namespace {

/* The HTTP proxy's numeric settings. */
constexpr NumericSetting kHttpNumbers[] = {
    {"header-buffer-size", 256, 16 << 20, 0},   {"header-buffer-batch-size", 1, 1024, 0},
    {"content-buffer-size", 256, 16 << 20, 0},  {"content-buffer-batch-size", 1, 1024, 0},
    {"scan-keepalive-interval", 1, 2147483, 0}, {"handoff-port", 1, 65535, 0},
};

/* check_handoff - the port after the colon of every "handoff" value. */
void check_handoff(const Policy &policy)
{
    for (const Rule &rule : policy) {
        if (rule.GetAttribute() != "handoff" || rule.GetValues().empty())
            continue;
        const std::string &v = rule.GetValues()[0];
        auto colon = v.find(':');
        long long port = 0;
        if (colon != std::string::npos && !ParseConfigNumber(v.substr(colon + 1), 1, 65535, port))
            throw ZOD_ConfigException(-1, ConfigNumberError("handoff", v, 1, 65535), rule.GetLineNum());
    }
}

}  // namespace

/* CheckHttpNumbers - the proxy's numbers over every loaded policy. */
void CheckHttpNumbers(ProxyConfig &config)
{
    for (const Policy *policy : config.GetPolicies()) {
        CheckNumericSettings(*policy, kHttpNumbers, std::size(kHttpNumbers));
        check_handoff(*policy);
    }
}

/* ReadPoolSettings - the four buffer keys, each optional. */
void ReadPoolSettings(ProxyConfig &config)
{
    static const char *const keys[] = {"header-buffer-size", "header-buffer-batch-size",
                                       "content-buffer-size", "content-buffer-batch-size"};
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
                RaiseMgmtEvent(
                    EVENT_CI_ERROR, GW_WARNING, AUD_ADMIN, Reason_ArgCount, "ProxyInit",
                    {{EPROP_RULE, keys[i]}, {EPROP_SIZE, 0}, {EPROP_LINE_NUMBER, rule.GetLineNum()}});
            throw ZOD_ConfigException();
        }
        values[i] = static_cast<int>(ConfigNumber(rule, 0, kHttpNumbers[i].min, kHttpNumbers[i].max));
    }
    headerPool.SetBufferSize(static_cast<uint32_t>(values[0]));
    headerPool.SetBatchSize(static_cast<uint32_t>(values[1]));
    contentPool.SetBufferSize(static_cast<uint32_t>(values[2]));
    contentPool.SetBatchSize(static_cast<uint32_t>(values[3]));

    Rule keep;
    if (config.GetProxyRule("scan-keepalive-interval", keep) && !keep.GetValues().empty()) {
        ScanKeepAliveInterval = static_cast<int>(ConfigNumber(keep, 0, 1, 2147483));
    }
}

/* HTTPProxy::ProxyInit - the HTTP proxy's start-up steps. */
int HTTPProxy::ProxyInit()
{
    FillProxyMaps();
    html_filter_policy_preload();
    if (!MasterConfig)
        throw ZOD_ConfigException(-1, "no configuration loaded", -1);
    CheckHttpNumbers(*MasterConfig);
    ReadPoolSettings(*MasterConfig);
    CheckTransparentHandoff(*MasterConfig);
    return 0;
}

/* HTTPProxy::CreateNewConnection - a new session for SVC_TCP, none
 * otherwise. */
Connection *HTTPProxy::CreateNewConnection(SERVICE_TYPE type)
{
    Connection *conn = nullptr;
    const char *instance = "";
    if (type == SVC_TCP) {
        conn = new HTTPConn();
        instance = "TCPSvc";
    } else if (ErrorMode) {
        RaiseMgmtEvent(EVENT_SVC_ERROR, GW_WARNING, AUD_MAINT, Reason_Range, "CreateNewConnection",
                       {{EPROP_INDEX, static_cast<int>(type)}});
    }
    if (DebugMode && DetailMode)
        RaiseMgmtEvent(EVENT_SVC_INFO, GW_INFORMATIONAL, AUD_ADMIN, Reason_Unknown, "CreateNewConnection",
                       {{EPROP_ATTRIBUTE, "PlugInstance"},
                        {EPROP_STATE, instance},
                        {EPROP_IDENTITY, static_cast<long>(reinterpret_cast<uintptr_t>(conn))}});
    return conn;
}

}  // namespace httpzod
