/* AuthConn - the authentication-server client (see AuthConn.h).
 *
 * Request fields are quoted and escaped here, in one place, because the
 * server splits a request into words: a blank, a quote or a line end inside
 * a user name or password must stay inside its field.  Nothing here writes
 * a request to a log or an event: requests carry passwords. */
#include "AuthConn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>

#include "ConfigNumber.h"
#include "ConnConfig.h"
#include "CoreEvents.h"
#include "FWExceptions.h"
#include "TCPStream.h"

using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using evrep::Reason;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

namespace {

/* starts_with - whether text begins with prefix. */
bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* auth_error_event - EVENT_AUTH_ERROR of the client, while ErrorMode. */
void auth_error_event(Reason reason, const char *where, std::initializer_list<EventProp> props)
{
    if (ErrorMode)
        RaiseMgmtEvent(EVENT_AUTH_ERROR, GW_WARNING, AUD_MAINT, reason, where, props);
}

/* parse_port - a port value read whole, 1 to 65535. */
bool parse_port(const std::string &text, uint16_t &port)
{
    long long value = 0;
    if (!ParseConfigNumber(text, 1, 65535, value))
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

AuthConn::AuthConn()
    : AuthState(AUTHSTATE_CLOSED), AuthSrv(nullptr), Confp(nullptr), AuthBySSO(false), ReplyBuf{},
      ReplyCnt(0), WriteCnt(0), WrittenCnt(0)
{}

AuthConn::AuthConn(ConnConfig *conf, const std::string &srcIP, bool sso) : AuthConn()
{
    Confp = conf;
    SrcIPAddr = srcIP;
    AuthBySSO = sso;
}

AuthConn::~AuthConn()
{
    // Leave the timer list before the stream goes, so no completion or
    // timeout can reach a half-destroyed client.
    dying = true;
    Close();
    delete AuthSrv;
}

/* AuthConn::AuthClose - delete the server stream; state closed. */
void AuthConn::AuthClose()
{
    delete AuthSrv;
    AuthSrv = nullptr;
    AuthState = AUTHSTATE_CLOSED;
}

/* AuthConn::QuoteField - 'field' with backslash escapes. */
bool AuthConn::QuoteField(const std::string &field, std::string &out)
{
    if (field.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return false;
    out += '\'';
    for (char c : field) {
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    out += '\'';
    return true;
}

/* AuthConn::LookupRule - the rule of key for this client. */
bool AuthConn::LookupRule(const std::string &key, Rule &rule)
{
    if (Confp)
        return Confp->GetCachedRule(SrcIPAddr, key, rule);
    return Config.GetRule(key, rule);
}

/* AuthConn::ConnectAuthSvc - host and port from "authserver" or "ssod". */
void AuthConn::ConnectAuthSvc()
{
    std::string host = AUTH_DEFAULTHOST;
    uint16_t port = AuthBySSO ? AUTH_DEFAULTSSOPORT : AUTH_DEFAULTPORT;
    const std::string key = AuthBySSO ? "ssod" : "authserver";
    Rule rule;
    int line = -1;
    if (LookupRule(key, rule)) {
        line = rule.GetLineNum();
        const std::vector<std::string> &v = rule.GetValues();
        if (v.empty())
            throw ZOD_ConfigException(-1, "'authserver' arguments not provided", line);
        host = v[0];
        if (v.size() > 1 && !parse_port(v[1], port)) {
            char msg[255];
            snprintf(msg, sizeof msg, "Invalid authport %s", v[1].c_str());
            throw ZOD_ConfigException(-1, msg, line);
        }
    }
    if (host.empty())
        throw ZOD_ConfigException(-1, "No 'authserver' Cannot authenticate!", line);

    AuthClose();
    AuthSrv = new TCPStream(host, port, false, false);
    AuthSrv->SetConnection(this);
    AuthSrv->SetREventId(AUTH_READ_EVENT);
    AuthSrv->SetWEventId(AUTH_WRITE_EVENT);
    AuthState = AUTHSTATE_CONNECTED;
}

/* AuthConn::GetReadyMessage - the server's greeting must come first. */
int AuthConn::GetReadyMessage()
{
    char line[128];
    int rc = AuthRecv(line, sizeof line);
    if (rc != 0)
        return rc;
    return starts_with(line, ReadyMessage) ? 0 : -1;
}

/* AuthConn::Connect - connect, greeting, then the SSO attributes. */
void AuthConn::Connect()
{
    ConnectAuthSvc();
    int rc = GetReadyMessage();
    if (rc != 0)
        throw ZOD_IOException(rc, "Auth server not ready");
    if (!AuthBySSO)
        return;

    auto first_value = [this](const char *key) {
        Rule rule;
        if (LookupRule(key, rule) && !rule.GetValues().empty())
            return rule.GetValues()[0];
        return std::string("none");
    };
    std::string absTimeout = first_value("sso-abstimeout");
    std::string idleTimeout = first_value("sso-idletimeout");
    AUTHCODE code = AUTH_ERROR;
    std::string text;
    SetAttribute("sourceaddr", SrcIPAddr, &code, text);
    if (code == AUTH_OK && absTimeout != "none")
        SetAttribute("abstimeout", absTimeout, &code, text);
    if (code == AUTH_OK && idleTimeout != "none")
        SetAttribute("idletimeout", idleTimeout, &code, text);
}

/* AuthConn::AsyncConnect - connect and read the greeting on the I/O thread. */
void AuthConn::AsyncConnect()
{
    ConnectAuthSvc();
    ReplyCnt = 0;
    int rc = AuthSrv->AsyncRecvData(ReplyBuf, AUTH_REPLY_SIZE, nullptr, 0, this);
    if (rc != 0)
        throw ZOD_IOException(rc, "Failed to read data.");
}

/* AuthConn::AuthRecv - read byte by byte up to the line feed. */
int AuthConn::AuthRecv(char *buffer, unsigned int size)
{
    if (!buffer || size == 0)
        return -1;
    if (!AuthSrv) {
        auth_error_event(Reason_ReadError, "AuthConn::AuthRecv", {{EPROP_ERROR_CODE, -1}});
        return -1;
    }
    unsigned int n = 0;
    while (n + 1 < size) {
        unsigned int got = 0;
        int rc = AuthSrv->RecvData(buffer + n, 1, &got, 0);
        if (rc != 0 || got == 0) {
            auth_error_event(Reason_ReadError, "AuthConn::AuthRecv", {{EPROP_ERROR_CODE, rc}});
            return rc != 0 ? rc : -1;
        }
        if (buffer[n] == '\n') {
            // A carriage return before the line feed belongs to the line
            // end, as in the asynchronous path: it must not reach a text.
            if (n > 0 && buffer[n - 1] == '\r')
                --n;
            buffer[n] = '\0';
            return 0;
        }
        ++n;
    }
    buffer[n] = '\0';
    auth_error_event(Reason_BufferOverflow, "AuthConn::AuthRecv", {});
    return -1;
}

/* AuthConn::SendReq - the whole line out, one line back, decoded. */
void AuthConn::SendReq(const std::string &request, AUTHCODE *code, std::string &text)
{
    if (!AuthSrv)
        throw ZOD_IOException(-1, "AuthConn server send error");
    std::string buf = request;
    unsigned int sent = 0;
    while (sent < buf.size()) {
        unsigned int wrote = 0;
        int rc = AuthSrv->SendData(&buf[sent], static_cast<unsigned int>(buf.size() - sent), &wrote, 0);
        if (rc != 0)
            throw ZOD_IOException(rc, "AuthConn server send error");
        if (wrote == 0)
            throw ZOD_IOException(-1, "AuthConn server send error");
        sent += wrote;
    }
    int rc = AuthRecv(ReplyBuf, AUTH_REPLY_SIZE);
    if (rc != 0)
        throw ZOD_IOException(rc, "AuthConn server receive error");
    AUTHCODE decoded = AUTH_ERROR;
    DecodeAuthReply(decoded, text);
    if (code)
        *code = decoded;
}

/* AuthConn::DecodeAuthReply - the first matching prefix decides. */
void AuthConn::DecodeAuthReply(AUTHCODE &code, std::string &text)
{
    const char *line = ReplyBuf;
    if (starts_with(line, "ok") && (line[2] == '\0' || line[2] == ' ' || line[2] == '\t')) {
        code = AUTH_OK;
        if (line[2] != '\0')
            text = line + 2;
    } else if (starts_with(line, "display ")) {
        code = AUTH_DISPLAY;
        text = line + strlen("display ");
    } else if (starts_with(line, "challenge ")) {
        code = AUTH_CHALLENGE;
        text = line + strlen("challenge ");
    } else if (starts_with(line, "chalnecho ")) {
        code = AUTH_CHALNECHO;
        text = line + strlen("chalnecho ");
    } else if (starts_with(line, "password")) {
        code = AUTH_PASSWORD;
    } else if (starts_with(line, "Permission Denied")) {
        code = AUTH_DENIED;
        text = line;
    } else if (starts_with(line, ReadyMessage)) {
        if (AuthState == AUTHSTATE_CONNECTED) {
            code = AUTH_READY;
            AuthState = AUTHSTATE_READY;
        } else {
            code = AUTH_ERROR;
        }
    } else {
        code = AUTH_UNKNOWN;
        text = line;
    }
}

namespace {

/* request_line - the verb, each field quoted after a blank, a line feed;
 * empty when a field cannot go on the wire, so that nothing is sent. */
std::string request_line(const char *verb,
                         std::initializer_list<std::reference_wrapper<const std::string>> fields)
{
    std::string line = verb;
    for (const std::string &f : fields) {
        line += ' ';
        if (!AuthConn::QuoteField(f, line))
            return std::string();
    }
    return line + '\n';
}

}  // namespace

/* AuthConn::SyncRequest - a refused line is never sent. */
void AuthConn::SyncRequest(bool ok, const std::string &line, AUTHCODE *code, std::string &text)
{
    if (!ok) {
        if (code)
            *code = AUTH_ERROR;
        text.clear();
        return;
    }
    SendReq(line, code, text);
}

void AuthConn::Authorize(const std::string &user, const std::string &arg, AUTHCODE *code, std::string &text)
{
    AuthReq = request_line("authorize", {user, arg});
    SyncRequest(!AuthReq.empty(), AuthReq, code, text);
}

void AuthConn::Authorize(AUTHCODE *code, std::string &text)
{
    AuthReq = "authorize\n";
    SyncRequest(true, AuthReq, code, text);
}

void AuthConn::AuthUser(const std::string &user, const std::string &password, AUTHCODE *code,
                        std::string &text)
{
    AuthReq = request_line("authorize user", {user, password});
    SyncRequest(!AuthReq.empty(), AuthReq, code, text);
}

void AuthConn::Respond(const std::string &text, AUTHCODE *code, std::string &reply)
{
    RespMsg = request_line("response", {text});
    SyncRequest(!RespMsg.empty(), RespMsg, code, reply);
}

namespace {

/* permission_line - "operation user U S O " and each argument and a blank. */
bool permission_line(const std::string &user, const std::string &service, const std::string &operation,
                     const std::vector<std::string> &args, std::string &line)
{
    line = "operation user ";
    bool ok = AuthConn::QuoteField(user, line);
    line += ' ';
    ok = ok && AuthConn::QuoteField(service, line);
    line += ' ';
    ok = ok && AuthConn::QuoteField(operation, line);
    line += ' ';
    for (const std::string &a : args) {
        ok = ok && AuthConn::QuoteField(a, line);
        line += ' ';
    }
    line += '\n';
    return ok;
}

}  // namespace

void AuthConn::ChkPermissions(const std::string &user, const std::string &service,
                              const std::string &operation, const std::vector<std::string> &args,
                              AUTHCODE *code, std::string &text)
{
    std::string line;
    bool ok = permission_line(user, service, operation, args, line);
    SyncRequest(ok, line, code, text);
}

void AuthConn::ChangePasswd(const std::string &a, const std::string &b, AUTHCODE *code, std::string &text)
{
    AuthReq = request_line("password", {a, b});
    SyncRequest(!AuthReq.empty(), AuthReq, code, text);
}

void AuthConn::SetAttribute(const std::string &name, const std::string &value, AUTHCODE *code,
                            std::string &text)
{
    AuthReq = request_line("attribute", {name, value});
    SyncRequest(!AuthReq.empty(), AuthReq, code, text);
}

/* AuthConn::StartAsyncWrite - a refused line ends as a failed transfer. */
void AuthConn::StartAsyncWrite(bool ok, const std::string &line, AUTH_STATE state, const char *failText)
{
    if (!ok) {
        SendErrorReply(-1);
        return;
    }
    if (!AuthSrv)
        throw ZOD_IOException(-1, failText);
    AuthState = state;
    PendingReq = line;
    WriteCnt = static_cast<uint32_t>(PendingReq.size());
    WrittenCnt = 0;
    int rc = AuthSrv->AsyncSendData(&PendingReq[0], WriteCnt, nullptr, 0, this);
    if (rc != 0)
        throw ZOD_IOException(rc, failText);
}

void AuthConn::AsyncAuthorize(const std::string &user, const std::string &arg)
{
    AuthReq = request_line("authorize", {user, arg});
    StartAsyncWrite(!AuthReq.empty(), AuthReq, AUTHSTATE_AUTHORIZING, "AuthConn async send failed");
}

void AuthConn::AsyncRespond(const std::string &text)
{
    RespMsg = request_line("response", {text});
    StartAsyncWrite(!RespMsg.empty(), RespMsg, AUTHSTATE_RESPONDING, "AuthConn async send response failed");
}

void AuthConn::AsyncChkPermissions(const std::string &user, const std::string &service,
                                   const std::string &operation, const std::vector<std::string> &args)
{
    std::string line;
    bool ok = permission_line(user, service, operation, args, line);
    StartAsyncWrite(ok, line, AUTHSTATE_CHECKING, "AuthConn async send failed.");
}

/* AuthConn::IOComplete - only the server stream's two ids are ours. */
void AuthConn::IOComplete(int eventId, int bytes, int error, void *)
{
    if (eventId == AUTH_READ_EVENT || eventId == AUTH_WRITE_EVENT) {
        ProcessEvent(eventId, bytes, error);
        return;
    }
    if (ErrorMode)
        RaiseMgmtEvent(EVENT_AUTH_ERROR, GW_WARNING, AUD_MAINT, Reason_Range, "AuthConn::IOComplete",
                       {{EPROP_ATTRIBUTE, "Authorisation Event"}, {EPROP_IDENTITY, eventId}});
}

/* AuthConn::ProcessEvent - a completion with nothing outstanding fails. */
int AuthConn::ProcessEvent(int eventId, int bytes, int error)
{
    if (AuthState == AUTHSTATE_CLOSED || AuthState == AUTHSTATE_READY ||
        (AuthState == AUTHSTATE_CONNECTED && eventId == AUTH_WRITE_EVENT)) {
        SendErrorReply(-1);
        return 0;
    }
    if (error == 0 && bytes != 0) {
        if (eventId == AUTH_WRITE_EVENT)
            ProcessWriteEvent(bytes);
        else
            ProcessReadEvent(bytes);
        return 0;
    }
    SendErrorReply(error != 0 ? error : -1);
    return 0;
}

/* AuthConn::ProcessWriteEvent - the rest of the request, then the reply. */
void AuthConn::ProcessWriteEvent(int bytes)
{
    WrittenCnt += static_cast<uint32_t>(bytes);
    int rc;
    if (WrittenCnt < WriteCnt) {
        rc = AuthSrv->AsyncSendData(&PendingReq[WrittenCnt], WriteCnt - WrittenCnt, nullptr, 0, this);
    } else {
        ReplyCnt = 0;
        rc = AuthSrv->AsyncRecvData(ReplyBuf, AUTH_REPLY_SIZE, nullptr, 0, this);
    }
    if (rc != 0)
        SendErrorReply(rc);
}

/* AuthConn::ProcessReadEvent - a line feed completes the reply. */
void AuthConn::ProcessReadEvent(int bytes)
{
    uint32_t start = ReplyCnt;
    uint32_t count = static_cast<uint32_t>(bytes);
    if (count > AUTH_REPLY_SIZE - ReplyCnt)
        count = AUTH_REPLY_SIZE - ReplyCnt;
    ReplyCnt += count;
    for (uint32_t i = start; i < ReplyCnt; ++i) {
        if (ReplyBuf[i] != '\n')
            continue;
        uint32_t end = (i > 0 && ReplyBuf[i - 1] == '\r') ? i - 1 : i;
        ReplyBuf[end] = '\0';
        ProcessAuthReply();
        return;
    }
    if (ReplyCnt < AUTH_REPLY_SIZE) {
        int rc = AuthSrv->AsyncRecvData(ReplyBuf + ReplyCnt, AUTH_REPLY_SIZE - ReplyCnt, nullptr, 0, this);
        if (rc != 0)
            SendErrorReply(rc);
        return;
    }
    SendErrorReply(-1);
}

/* AuthConn::ProcessAuthReply - the decoded reply goes to the parent. */
void AuthConn::ProcessAuthReply()
{
    AUTHCODE code = AUTH_ERROR;
    std::string text;
    DecodeAuthReply(code, text);
    if (Connection *parent = GetParentConn())
        parent->AuthReply(0, code, text);
}

/* AuthConn::SendErrorReply - leave the I/O thread, then tell the parent.
 * The parent may delete this client as soon as it hears the reply, so
 * telling it is the last thing done with this object. */
void AuthConn::SendErrorReply(int error)
{
    Connection *parent = GetParentConn();
    Close();
    if (parent) {
        std::string empty;
        parent->AuthReply(error, AUTH_ERROR, empty);
    }
}

/* AuthConn::IOTimeout - the exchange failed; the parent owns this client. */
void AuthConn::IOTimeout()
{
    SendErrorReply(-1);
}

/* AuthorizeConn - SSO only when an "authenticate" rule says "sso". */
bool AuthorizeConn(ConnConfig &config, std::string &srcIP)
{
    std::vector<Rule> rules;
    config.GetCachedRuleList(srcIP, "authenticate", rules);
    bool sso = false;
    for (const Rule &r : rules)
        for (const std::string &v : r.GetValues())
            sso = sso || v == "sso";
    if (!sso)
        return true;
    auto client = std::make_unique<AuthConn>(&config, srcIP, true);
    client->Connect();
    AUTHCODE code = AUTH_ERROR;
    std::string text;
    client->Authorize(&code, text);
    return code == AUTH_OK;
}

}  // namespace zod
