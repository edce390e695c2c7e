/* HTTPAuth - the HTTP proxy's client of the authentication server: decodes
 * the Basic credentials of a "Proxy-Authorization:" value, tells the server
 * the client's address and password time-out, and maps the server's answer
 * to passed, failed or challenged.  AuthenticateRequest is the session's
 * whole user check around it.
 *
 * Promises: credentials holding CR, LF or NUL are refused before anything
 * is sent, and AuthConn quotes every field, so no credential can add a
 * request to the server's line protocol; the password is never logged,
 * reported or shown (events carry no part of the credentials); the Basic
 * password goes only through a plain client, never through the
 * single-sign-on client.
 * Ownership: created per check by one connection's thread; the context is
 * not owned.  Not copied or moved. */
#ifndef HTTPZOD_HTTPAUTH_H
#define HTTPZOD_HTTPAUTH_H

#include <functional>
#include <memory>
#include <string>

#include "AuthConn.h"
#include "HTTPTypes.h"

namespace httpzod {

class HTTPHeader;
struct HTTPConnContext;

enum AuthResponse : int { HTTPAUTH_FAILED = 1, HTTPAUTH_PASSED = 2, HTTPAUTH_CHALLENGE = 3 };

class HTTPAuth : public zod::AuthConn {
public:
    HTTPAuth(HTTPConnContext *context, zod::ConnConfig *config, const std::string &srcIP, bool sso);
    ~HTTPAuth() override;

    /* Connect - connect, then (plain client) "sourceaddr" and "pwtimeout". */
    void Connect();
    /* DecodeBase64 - the credentials of a Basic value: 0, 1 not Basic,
     * 2 no credentials, 3 undecodable. */
    int DecodeBase64(const std::string &value, std::string &out);
    /* ParseUserAndPassword - DecodeBase64, then user before the first ":". */
    int ParseUserAndPassword(const std::string &value);
    /* AuthUser - check the credentials of a header value. */
    AuthResponse AuthUser(const std::string &value);

    const std::string &UserName() const { return userName; }

private:
    std::string userName;
    std::string userPassword;
    HTTPConnContext *connContext;
    std::string srcIP;
    zod::ConnConfig *config;
};

/* AuthRequestSettings - the session's authentication settings. */
struct AuthRequestSettings {
    bool bySSO = false;
    bool authorizeUser = false;
    std::string authorizeUserStr;
    ProtoVersion version = HTTP_1_0;
};

/* AuthClientFactory - makes a client (tests replace it). */
using AuthClientFactory = std::function<std::unique_ptr<HTTPAuth>(bool sso)>;

/* AuthenticateRequest - the user check of one request: 0 admitted (the
 * "Proxy-Authorization:" line has been removed); 1 refused, 2 wrong
 * credentials, 3 challenge sent (the page has been sent where one is due). */
int AuthenticateRequest(HTTPConnContext *context, zod::ConnConfig *config, const std::string &srcIP,
                        const AuthRequestSettings &settings, HTTPHeader &request,
                        const AuthClientFactory &factory = AuthClientFactory());

}  // namespace httpzod

#endif
