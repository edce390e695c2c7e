/* FtpProxy - start-up of the FTP proxy (see FtpProxy.h). */
#include "FtpProxy.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "ConfigNumber.h"
#include "FWExceptions.h"
#include "FtpConn.h"
#include "UtilCommon.h"

using zod::AsciiLower;
using zod::ConfigNumber;
using zod::Connection;
using zod::NameCaseMatch;
using zod::ParseConfigNumber;
using zod::Policy;
using zod::ProxyConfig;
using zod::Rule;
using zod::SERVICE_TYPE;
using zod::SVC_TCP;
using zod::ZOD_ConfigException;

namespace ftpzod {

namespace {

/* The range of "scan-keepalive-interval", in seconds. */
constexpr long long kKeepAliveMin = 1;
// ProxyInit reads the setting with the same bounds as the start-up check, so a value that passes
// the check also converts there.
constexpr long long kKeepAliveMax = 86400;

// Each kind picks one branch of check_rule: FtpChk and Block take one or more words, every other
// kind exactly one value.
enum class Kind { Port, HandoffHost, OnOff, One, Block, FtpChk, Seconds };

// Only rules whose attribute equals a key here are checked; any other setting is left alone.
const struct {
    const char *key;
    Kind kind;
} kSettings[] = {
    {"data-port", Kind::Port},
    {"handoff-host", Kind::HandoffHost},
    {"log-custom-commands", Kind::OnOff},
    {"block-8bit-ascii", Kind::OnOff},
    {"port-to-pasv", Kind::OnOff},
    {"pasv-to-port", Kind::OnOff},
    {"welcome-msg", Kind::One},
    {"denial-msg", Kind::One},
    {"denydest-msg", Kind::One},
    {"help-msg", Kind::One},
    {"block", Kind::Block},
    {"content-ftpchk", Kind::FtpChk},
    {"content-failunsafe", Kind::OnOff},
    {"scan-keepalive-interval", Kind::Seconds},
};

/* fail - the start-up error naming setting, value and line. */
[[noreturn]] void fail(const Rule &r, const std::string &what)
{
    // For example, a "data-port" rule with two values gives "'data-port' needs exactly one value,
    // has 2" together with the rule's own line number.
    throw ZOD_ConfigException(-1, "'" + r.GetAttribute() + "' " + what, r.GetLineNum());
}

/* check_rule - one rule of the FTP proxy's settings. */
void check_rule(const Rule &r, Kind kind)
{
    const auto &v = r.GetValues();
    // value() is only called after the count check below, so v[0] always exists there.
    auto value = [&] { return v.empty() ? std::string() : v[0]; };
    if (kind == Kind::FtpChk) {
        if (v.empty())
            fail(r, "needs retr and/or stor");
        // Repeated words such as "retr retr" pass; each word must be exactly "retr" or "stor".
        for (const auto &word : v)
            if (word != "retr" && word != "stor")
                fail(r, "value '" + word + "' is neither retr nor stor");
        return;
    }
    if (kind == Kind::Block) {
        if (v.empty())
            fail(r, "needs input and/or output");
        for (const auto &word : v)
            if (!NameCaseMatch(word, "input") && !NameCaseMatch(word, "output"))
                fail(r, "value '" + word + "' is neither input nor output");
        return;
    }
    // Kind::One gets only this count check: a "welcome-msg" with three words fails with "has 3".
    if (v.size() != 1)
        fail(r, "needs exactly one value, has " + std::to_string(v.size()));
    switch (kind) {
    case Kind::Port:
        // A data port may be 0, while a handoff host's port must be 1 to 65535.
        ConfigNumber(r, 0, 0, 65535);
        break;
    case Kind::Seconds:
        ConfigNumber(r, 0, kKeepAliveMin, kKeepAliveMax);
        break;
    case Kind::HandoffHost: {
        // Only the first colon splits host from port: "host" passes with no port, ":21" fails, and
        // "a:b:21" tries to parse "b:21".
        auto colon = value().find(':');
        if (colon == 0)
            fail(r, "value '" + value() + "' names no host");
        long long port = 0;
        if (colon != std::string::npos && !ParseConfigNumber(value().substr(colon + 1), 1, 65535, port))
            fail(r, "value '" + value() + "' has a port that is not a whole number from 1 to 65535");
        break;
    }
    case Kind::OnOff: {
        // The value is lowercased first, so "YES" and "Off" pass while "enable" fails.
        std::string w = AsciiLower(value());
        static const char *const words[] = {"on", "off", "yes", "no", "true", "false", "1", "0"};
        bool known = false;
        for (const char *word : words)
            known = known || w == word;
        if (!known)
            fail(r, "value '" + value() + "' is neither on nor off");
        break;
    }
    default:
        break;
    }
}

}  // namespace

/* CheckPolicySettings - every FTP setting in one section. */
void CheckPolicySettings(Policy &p)
{
    // The first failing rule throws, so later rules and sections go unchecked.
    for (const Rule &r : p)
        for (const auto &s : kSettings)
            if (r.GetAttribute() == s.key)
                check_rule(r, s.kind);
}

/* CheckSettings - the proxy's own section and its policies. */
void CheckSettings(ProxyConfig &config)
{
    // The proxy's own section is checked before its policies, and null policy entries are skipped.
    CheckPolicySettings(*config.GetProxyRules());
    for (Policy *p : config.GetPolicies())
        if (p)
            CheckPolicySettings(*p);
}

/* FtpProxy::ProxyInit - the table, then the settings. */
int FtpProxy::ProxyInit()
{
    // The command table is built before the settings check, so it exists even when the check
    // throws.
    FtpConn::BuildCommandTable();
    // With no configuration there is no rule to name, so the line is -1.
    if (!MasterConfig)
        throw ZOD_ConfigException(-1, "no configuration loaded", -1);
    CheckSettings(*MasterConfig);
    // The check above has already limited a single value to the keep-alive range. An absent
    // setting leaves ScanKeepAliveSeconds at 300, its initial value.
    Rule keep;
    if (MasterConfig->GetProxyRule("scan-keepalive-interval", keep) && keep.GetValues().size() == 1)
        ScanKeepAliveSeconds = static_cast<int>(ConfigNumber(keep, 0, kKeepAliveMin, kKeepAliveMax));
    return 0;
}

/* FtpProxy::CreateNewConnection - a session for SVC_TCP, none otherwise. */
Connection *FtpProxy::CreateNewConnection(SERVICE_TYPE type)
{
    // Any other service type gets nullptr and no session.
    if (type != SVC_TCP)
        return nullptr;
    return new FtpConn();
}

}  // namespace ftpzod
