/* Pop3Settings - the POP3 proxy's settings: the per-reader keys a session
 * reads when it starts, the parsers of their values, and the check of
 * every line of the table at start-up.
 *
 * Promises: the start-up check reads every pop3relay line (its own section
 * and the policies it pulls in) strictly: a number is read whole and range
 * checked, a word must be one of the allowed ones, a value count must be
 * right; the first bad line fails start-up with the setting, the value and
 * the line number.  So a session meets only values that passed. */
#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "ConfigNumber.h"
#include "CoreEvents.h"
#include "FWExceptions.h"
#include "MTSafe.h"
#include "Pop3Conn.h"
#include "Pop3Proxy.h"
#include "ProxyConfig.h"
#include "Rule.h"
#include "getlocation.h"

using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::ConfigNumber;
using zod::EventProp;
using zod::MTSafe;
using zod::ParseConfigNumber;
using zod::Policy;
using zod::ProxyConfig;
using zod::RaiseMgmtEvent;
using zod::Rule;
using zod::ZOD_ConfigException;

namespace pop3zod {

/* parseAddr - host[:port] as an address (see Pop3Conn.h). */
bool parseAddr(const std::string &text, sockaddr_in &address, bool allowWild, bool resolve)
{
    std::string host = text;
    long long port = 110;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        if (!ParseConfigNumber(text.substr(colon + 1), 1, 65535, port))
            return false;
    }
    if (host.empty() || host.size() > 255)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (allowWild && host == "*") {
        a.sin_addr.s_addr = 0;
    } else if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) {
        // dotted
    } else {
        for (char c : host)
            if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
                return false;
        if (resolve) {
            MTSafe *safe = MTSafe::Current();
            hostent *he = safe ? safe->SAFE_gethostbyname(host.c_str()) : nullptr;
            if (!he || he->h_addrtype != AF_INET || he->h_length != 4 || !he->h_addr_list[0])
                return false;
            std::memcpy(&a.sin_addr, he->h_addr_list[0], 4);
        }
    }
    address = a;
    return true;
}

/* extractEscChar - one character, a quoted one, a quoted escaped one, or
 * else the first (the backslash when it is the second). */
char extractEscChar(const std::string &text)
{
    if (text.empty())
        return '\0';
    if (text.size() == 1)
        return text[0];
    if (text.size() == 3 && text[0] == text[2])
        return text[1];
    if (text.size() == 4 && text[0] == text[3] && text[1] == '\\')
        return text[2];
    if (text[1] == '\\')
        return '\\';
    return text[0];
}

/* Pop3Conn::parseUsername - the server after the last proxy delimiter. */
bool Pop3Conn::parseUsername(std::string &text, std::string &host, unsigned short &port)
{
    bool found = false;
    for (size_t i = 0; i + 1 < delimiterVec.size(); i += 2) {
        char proxy = extractEscChar(delimiterVec[i]);
        if (proxy && text.find(proxy) != std::string::npos) {
            ProxyChar = proxy;
            PortChar = extractEscChar(delimiterVec[i + 1]);
            found = true;
            break;
        }
    }
    if (!found)
        return false;
    size_t at = text.rfind(ProxyChar);
    std::string server = text.substr(at + 1);
    std::string user = text.substr(0, at);
    if (user.empty())
        return false;
    long long p = 110;
    size_t pc = PortChar ? server.find(PortChar) : std::string::npos;
    if (pc != std::string::npos) {
        // A reader's port is digits only: no sign.
        if (pc + 1 >= server.size() || !isdigit(static_cast<unsigned char>(server[pc + 1])) ||
            !ParseConfigNumber(server.substr(pc + 1), 1, 65535, p))
            return false;
        server.resize(pc);
    }
    if (server.empty())
        return false;
    auto only = [](const std::string &s, const char *set) {
        return s.find_first_not_of(set) == std::string::npos;
    };
    bool valid = false;
    if (isdigit(static_cast<unsigned char>(server.back())) && only(server, "0123456789.")) {
        valid = true;
    } else if (server.size() > 2 && server.front() == '[' && server.back() == ']' &&
               only(server.substr(1, server.size() - 2), "0123456789.")) {
        server = server.substr(1, server.size() - 2);
        valid = true;
    } else {
        valid = true;
        for (char c : server)
            if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
                valid = false;
    }
    if (!valid)
        return false;
    text = user;
    host = server;
    port = static_cast<unsigned short>(p);
    return true;
}

/* Pop3Conn::GetConfigSettings - the reader's keys, in order; the first
 * wrong one stops the reading (later keys keep their initial values). */
void Pop3Conn::GetConfigSettings()
{
    InActivityTimeout = 600;
    auto bad = [&](const char *key) {
        reportEvent(GW_WARNING, EVENT_CONFIG_BADCONFIG, Reason_ArgCount, "GetConfigSettings", __LINE__, key);
    };
    Rule rule;
    if (Config.GetCachedRule(SrcIPAddr, "inactivity-timeout", rule)) {
        long long v = 0;
        if (rule.GetValues().size() != 1 || !ParseConfigNumber(rule.GetValues()[0], 0, kMaxInactivity, v))
            return bad("inactivity-timeout");
        InActivityTimeout = static_cast<int>(v);
    }
    if (Config.GetCachedRule(SrcIPAddr, "message-file-dir", rule)) {
        if (rule.GetValues().size() != 1)
            return bad("message-file-dir");
        const std::string &dir = rule.GetValues()[0];
        messageFileDir = Email::FileName(dir[0] == '/' ? logclient::location(dir).c_str() : dir.c_str());
    }
    std::vector<Rule> rules;
    if (Config.GetCachedRuleList(SrcIPAddr, "delimiters", rules)) {
        if (rules[0].GetValues().size() % 2 != 0)
            return bad("delimiters");
        delimiterVec = rules[0].GetValues();
    }
    rules.clear();
    if (Config.GetCachedRuleList(SrcIPAddr, "dedicated-proxy", rules)) {
        for (const Rule &r : rules) {
            if (r.GetValues().size() != 2)
                return bad("dedicated-proxy");
            serverMapping m{};
            if (!parseAddr(r.GetValues()[0], m.from, true) || !parseAddr(r.GetValues()[1], m.to, false))
                return;
            Servers.push_back(m);
        }
    }
    if (Config.GetCachedRule(SrcIPAddr, "unpurged-headers", rule))
        unpurgedHeaders = rule.GetValues();
}

namespace {

/* report_bad - the bad-configuration event of a refused line. */
void report_bad(const Rule &rule)
{
    if (ErrorMode)
        RaiseMgmtEvent(EVENT_CONFIG_BADCONFIG, GW_WARNING, AUD_MAINT, Reason_BadValue, "ProxyInit",
                       {EventProp(EPROP_ATTRIBUTE, rule.GetAttribute()),
                        EventProp(EPROP_LINE_NUMBER, rule.GetLineNum())});
}

/* fail - start-up stops: the setting, the value and the line. */
[[noreturn]] void fail(const Rule &rule, const std::string &why)
{
    std::string value;
    for (const auto &v : rule.GetValues())
        value += (value.empty() ? "" : " ") + v;
    report_bad(rule);
    throw ZOD_ConfigException(-1,
                              "'" + rule.GetAttribute() + "' " + why + ": \"" + value + "\" on line " +
                                  std::to_string(rule.GetLineNum()),
                              rule.GetLineNum());
}

/* number - the single whole-number value of a rule in [low, high], read
 * by the framework's strict reader. */
long long number(const Rule &rule, long long low, long long high)
{
    if (rule.GetValues().size() != 1)
        fail(rule, "needs one whole number from " + std::to_string(low) + " to " + std::to_string(high));
    try {
        return ConfigNumber(rule, 0, low, high);
    } catch (const ZOD_ConfigException &) {
        report_bad(rule);
        throw;
    }
}

/* check_rule - one line of the table. */
void check_rule(const Rule &rule)
{
    const std::string &a = rule.GetAttribute();
    const auto &v = rule.GetValues();
    if (a == "inactivity-timeout") {
        number(rule, 0, kMaxInactivity);
    } else if (a == "scan-keepalive-interval") {
        Pop3Global.keepAliveInterval = static_cast<int>(number(rule, 1, 86400));
    } else if (a == "scan-callback-interval") {
        Pop3Global.callbackInterval = static_cast<int>(number(rule, 0, 1000000));
    } else if (a == "message-file-dir") {
        if (v.size() != 1)
            fail(rule, "needs one directory");
    } else if (a == "delimiters") {
        if (v.empty() || v.size() % 2 != 0)
            fail(rule, "needs pairs of a proxy delimiter and a port delimiter");
        for (const auto &d : v)
            if (d.empty() || d.size() > 4)
                fail(rule, "needs single characters");
    } else if (a == "dedicated-proxy") {
        sockaddr_in addr{};
        if (v.size() != 2 || !parseAddr(v[0], addr, true, false) || !parseAddr(v[1], addr, false, false))
            fail(rule, "needs a local address[:port] and a server[:port]");
    } else if (a == "agent-type") {
        if (v.size() != 1 || (v[0] != "local" && v[0] != "cvp"))
            fail(rule, "names no known scanning agent (local or cvp)");
    } else if (a == "scanning-agent") {
        if (v.size() != 1)
            fail(rule, "needs one agent name");
    } else if (a == "content-failunsafe") {
        static const char *const words[] = {"on", "off", "yes", "no", "true", "false", "1", "0", "*"};
        bool ok = v.size() == 1;
        if (ok) {
            ok = false;
            for (const char *w : words)
                if (strcasecmp(v[0].c_str(), w) == 0)
                    ok = true;
        }
        if (!ok)
            fail(rule, "needs on or off");
    }
}

}  // namespace

/* CheckPop3Settings - every line of the proxy's section and its policies;
 * throws ZOD_ConfigException for the first bad one.  The proxy-wide
 * values (keep-alive and callback intervals) come from the own section. */
void CheckPop3Settings(ProxyConfig &config)
{
    Pop3Global = Pop3Settings();
    for (const Policy *policy : config.GetPolicies())
        for (const Rule &rule : *policy) {
            Pop3Settings keep = Pop3Global;
            check_rule(rule);
            Pop3Global = keep;  // policies hold per-reader settings only
        }
    Policy &own = *config.GetProxyRules();
    // An earlier line wins: check them all, then apply the first of each.
    for (auto it = own.end(); it != own.begin();) {
        --it;
        check_rule(*it);
    }
}

}  // namespace pop3zod
