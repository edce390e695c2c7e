/* HTTPAuth - Basic credentials against the authentication server (see
 * HTTPAuth.h). */
#include "HTTPAuth.h"

#include <strings.h>

#include "ConnConfig.h"
#include "CoreEvents.h"
#include "FWExceptions.h"
#include "HTTPCommon.h"
#include "HTTPConnContext.h"
#include "HTTPHeader.h"
#include "Rule.h"

using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using evrep::Reason;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::AUTH_CHALLENGE;
using zod::AUTH_CHALNECHO;
using zod::AUTH_DENIED;
using zod::AUTH_ERROR;
using zod::AUTH_OK;
using zod::AUTHCODE;
using zod::AuthConn;
using zod::ConnConfig;
using zod::EventProp;
using zod::RaiseMgmtEvent;
using zod::Rule;
using zod::ZOD_FWException;

namespace httpzod {

namespace {

// Size of the stack buffer that DecodeBase64 decodes into. decode64 refuses any token whose
// decoded length exceeds it, so a token of 684 Base64 characters (684 / 4 * 3 = 513 bytes) ends in
// code 3.
constexpr unsigned kMaxCredentials = 511;

/* decode_event - event 4504 of DecodeBase64 (never with credentials). */
void decode_event(Reason reason, const char *attribute, int code, bool withCode)
{
    // Events are raised only in error mode; otherwise the failure shows only in DecodeBase64's
    // return code.
    if (!ErrorMode)
        return;
    // withCode adds decode64's result (0 for an empty token, -1 for a refused one) as the error
    // code. The attribute is a fixed label, never any part of the header value.
    if (withCode)
        RaiseMgmtEvent(EVENT_AUTH_ERROR, GW_WARNING, AUD_MAINT, reason, "DecodeBase64",
                       {EventProp(EPROP_ATTRIBUTE, attribute), EventProp(EPROP_ERROR_CODE, code)});
    else
        RaiseMgmtEvent(EVENT_AUTH_ERROR, GW_WARNING, AUD_MAINT, reason, "DecodeBase64",
                       {EventProp(EPROP_ATTRIBUTE, attribute)});
}

/* service_event - event 4504: the authentication service failed. */
void service_event()
{
    if (ErrorMode)
        RaiseMgmtEvent(EVENT_AUTH_ERROR, GW_WARNING, AUD_MAINT, Reason_Unavailable, "AuthenticateUser", {});
}

}  // namespace

HTTPAuth::HTTPAuth(HTTPConnContext *context, ConnConfig *cfg, const std::string &src, bool sso)
    : AuthConn(cfg, src, sso), connContext(context), srcIP(src), config(cfg)
{}

HTTPAuth::~HTTPAuth()
{
    // The password is not kept beyond the check.
    userPassword.assign(userPassword.size(), '\0');
}

/* HTTPAuth::Connect - the plain client also tells address and time-out. */
void HTTPAuth::Connect()
{
    AuthConn::Connect();
    // The sign-on client gets no address or time-out attributes; only the plain client, which
    // carries a password, sends them.
    if (AuthBySSO)
        return;
    AUTHCODE code = AUTH_ERROR;
    std::string text;
    SetAttribute("sourceaddr", srcIP, &code, text);
    Rule rule;
    // The time-out is sent only when a cached "pwtimeout" rule exists for this source address and
    // has at least one value. Only the first value is used.
    if (config && config->GetCachedRule(srcIP, "pwtimeout", rule) && !rule.GetValues().empty())
        SetAttribute("pwtimeout", rule.GetValues()[0], &code, text);
}

/* HTTPAuth::DecodeBase64 - "Basic" then Base64 of at most 511 bytes. */
int HTTPAuth::DecodeBase64(const std::string &value, std::string &out)
{
    // Leading spaces and tabs are skipped. The scheme is matched case-insensitively on five
    // characters, so "basic" and "BASIC" both pass.
    size_t i = value.find_first_not_of(" \t");
    if (i == std::string::npos || value.size() - i < 5 || strncasecmp(value.c_str() + i, "basic", 5) != 0) {
        decode_event(Reason_Incompatible, "Authentication method", 0, false);
        return 1;
    }
    // The token starts after the first run of blanks that follows the scheme. A value of "Basic"
    // with nothing after it gives code 2.
    i = value.find_first_of(" \t", i);
    i = i == std::string::npos ? std::string::npos : value.find_first_not_of(" \t", i);
    if (i == std::string::npos) {
        decode_event(Reason_NotFound, "User / Password", 0, false);
        return 2;
    }
    std::string token = value.substr(i);
    // Trailing blanks, CR and LF are cut. A token made only of such characters becomes empty;
    // decode64 returns 0 for it, which gives code 3.
    size_t end = token.find_last_not_of(" \t\r\n");
    token.erase(end == std::string::npos ? 0 : end + 1);
    unsigned char buf[kMaxCredentials];
    int n = decode64(token.c_str(), static_cast<unsigned>(token.size()), buf, sizeof buf);
    if (n <= 0) {
        decode_event(Reason_DataCorrupted, "User / Password", n, true);
        return 3;
    }
    out.assign(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
    return 0;
}

/* HTTPAuth::ParseUserAndPassword - user before the first ":". */
int HTTPAuth::ParseUserAndPassword(const std::string &value)
{
    std::string creds;
    int rc = DecodeBase64(value, creds);
    if (rc != 0)
        return rc;
    // Only the first colon splits, so a password may itself hold colons: "u:p:q" gives user "u"
    // and password "p:q".
    size_t colon = creds.find(':');
    if (colon == std::string::npos) {
        userName = creds;
        userPassword = creds;
    } else {
        userName = creds.substr(0, colon);
        userPassword = creds.substr(colon + 1);
    }
    // The name stored on the connection has CR, LF and NUL removed. The raw name is still what the
    // check below examines.
    if (connContext)
        connContext->conn.authUserName = StripControls(userName);
    return 0;
}

/* HTTPAuth::AuthUser - the server's answer as an AuthResponse. */
AuthResponse HTTPAuth::AuthUser(const std::string &value)
{
    if (ParseUserAndPassword(value) != 0)
        return HTTPAUTH_FAILED;
    // Both fields are checked after decoding, because Base64 can carry any byte value.
    if (HasControls(userName) || HasControls(userPassword))
        return HTTPAUTH_FAILED;  // could end the request line early
    AUTHCODE code = AUTH_ERROR;
    std::string text;
    AuthConn::AuthUser(userName, userPassword, &code, text);
    if (code == AUTH_OK)
        return HTTPAUTH_PASSED;
    // Both challenge codes map to one response. AuthenticateRequest then takes the challenge text
    // from the client's reply buffer.
    if (code == AUTH_CHALLENGE || code == AUTH_CHALNECHO)
        return HTTPAUTH_CHALLENGE;
    return HTTPAUTH_FAILED;
}

/* AuthenticateRequest - single sign-on first when asked, then Basic. */
int AuthenticateRequest(HTTPConnContext *context, ConnConfig *config, const std::string &srcIP,
                        const AuthRequestSettings &s, HTTPHeader &request, const AuthClientFactory &factory)
{
    // A supplied factory replaces direct construction for every client, whether sign-on or plain.
    auto make = [&](bool sso) {
        return factory ? factory(sso) : std::make_unique<HTTPAuth>(context, config, srcIP, sso);
    };
    // Sends the configured "authorize_user" attribute. Any answer other than AUTH_OK counts as a
    // refusal.
    auto authorize_user = [&](HTTPAuth &client) {
        AUTHCODE code = AUTH_ERROR;
        std::string text;
        client.SetAttribute("authorize_user", s.authorizeUserStr, &code, text);
        return code == AUTH_OK;
    };

    if (s.bySSO) {
        std::unique_ptr<HTTPAuth> sso = make(true);
        AUTHCODE code = AUTH_DENIED;
        try {
            sso->Connect();
            // A refused authorization returns 1 at once; no page is sent from here.
            if (s.authorizeUser && !authorize_user(*sso))
                return 1;
            std::string text;
            sso->Authorize(&code, text);
        } catch (const ZOD_FWException &) {
            service_event();
        }
        if (code == AUTH_OK) {
            request.RemoveHeader("Proxy-Authorization:");
            return 0;
        }
        // The sign-on client is dropped: the password goes to a plain one.
    }

    std::string value = request.FindHeaderValue("Proxy-Authorization:");
    // Without credentials, a 407 with the default realm asks the client for them.
    if (value.empty()) {
        SendClientStatusMsg(context, REQUEST_AUTH, s.version, "");
        return 1;
    }
    std::unique_ptr<HTTPAuth> client = make(false);
    try {
        client->Connect();
        if (s.authorizeUser && !authorize_user(*client))
            return 1;
    } catch (const ZOD_FWException &) {
        service_event();
        SendClientStatusMsg(context, AUTH_DENY, s.version, "");
        return 1;
    }
    AuthResponse r = HTTPAUTH_FAILED;
    std::string reply;
    try {
        r = client->AuthUser(value);
        reply = client->getReplyBuf();
    } catch (const ZOD_FWException &) {
        service_event();
        SendClientStatusMsg(context, AUTH_DENY, s.version, "");
        return 1;
    }
    // Destroying the client overwrites its copy of the password before any page is sent.
    client.reset();
    if (r == HTTPAUTH_PASSED) {
        request.RemoveHeader("Proxy-Authorization:");
        return 0;
    }
    if (r == HTTPAUTH_CHALLENGE) {
        // The reply's first ten characters are skipped. Quotes are then removed and the
        // 16-character "Skey Challenge: " label is cut once, leaving the challenge to be shown as
        // realm text.
        std::string challenge = reply.size() > 10 ? reply.substr(10) : std::string();
        std::string text;
        for (char c : challenge)
            if (c != '"')
                text += c;
        size_t at = text.find("Skey Challenge: ");
        if (at != std::string::npos)
            text.erase(at, 16);
        SendClientStatusMsg(context, REQUEST_AUTH, s.version, StripControls(text));
        return 3;
    }
    // Any other answer asks for credentials again under the default realm and returns 2.
    SendClientStatusMsg(context, REQUEST_AUTH, s.version, "");
    return 2;
}

}  // namespace httpzod
