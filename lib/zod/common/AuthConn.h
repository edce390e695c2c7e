/* AuthConn - the client of the authentication server (default 127.0.0.1
 * port 7777) and of the single-sign-on daemon (port 7778): one request
 * line out, one reply line back, decoded into an AUTHCODE and a text.
 *
 * Where the server is comes from the rule "authserver" (or "ssod" for
 * single sign-on) that applies to the client's source: host, then port.
 * Exchanges run synchronously on the caller's thread, or asynchronously on
 * the connection's I/O thread with the result going to the parent
 * connection's AuthReply.
 *
 * Promises: every variable field of a request is sent between single
 * quotes with "\" and "'" escaped by a backslash, so no user name,
 * password or argument can add a word or a line to the request; a field
 * holding a carriage return, a line feed or a NUL is refused before
 * anything is written.  A reply is "ok" only when "ok" is followed by a
 * blank or the end of the line.  Requests (they carry passwords) are never
 * logged or reported.  Ports 1 to 65535 are accepted.
 * Ownership: the server stream is owned; Confp is not.  One thread at a
 * time; no locks of its own.  Not copyable. */
#ifndef ZOD_AUTHCONN_H
#define ZOD_AUTHCONN_H

#include <cstdint>
#include <string>
#include <vector>

#include "AuthCode.h"
#include "Connection.h"

namespace zod {

class ConnConfig;
class TCPStream;

/* AUTH_STATE - progress of the client. */
enum AUTH_STATE {
    AUTHSTATE_CLOSED = 1,
    AUTHSTATE_CONNECTED = 2,
    AUTHSTATE_READY = 3,
    AUTHSTATE_AUTHORIZING = 4,
    AUTHSTATE_RESPONDING = 5,
    AUTHSTATE_CHECKING = 6
};

constexpr const char *AUTH_DEFAULTHOST = "127.0.0.1";
constexpr uint16_t AUTH_DEFAULTPORT = 7777;
constexpr uint16_t AUTH_DEFAULTSSOPORT = 7778;
constexpr const char *ReadyMessage = "Authsrv ready";
/* Event ids of the server stream's completions. */
constexpr int AUTH_READ_EVENT = 100;
constexpr int AUTH_WRITE_EVENT = 101;
constexpr unsigned int AUTH_REPLY_SIZE = 512;

class AuthConn : public Connection {
public:
    AuthConn();
    AuthConn(ConnConfig *conf, const std::string &srcIP, bool sso);
    ~AuthConn() override;
    AuthConn(const AuthConn &) = delete;
    AuthConn &operator=(const AuthConn &) = delete;

    /* IOTimeout - an asynchronous exchange took too long: error reply. */
    void IOTimeout() override;
    /* IOComplete - completions of the server stream (ids 100 and 101). */
    void IOComplete(int eventId, int bytes, int error, void *handler) override;

    /* ConnectAuthSvc - choose the server from the rules and connect. */
    virtual void ConnectAuthSvc();
    /* GetReadyMessage - read the ready line; 0, or -1 / the read's result. */
    virtual int GetReadyMessage();
    /* ProcessEvent - one completion of the server stream; 0. */
    virtual int ProcessEvent(int eventId, int bytes, int error);
    /* ProcessWriteEvent - go on writing, then read the reply. */
    virtual void ProcessWriteEvent(int bytes);
    /* ProcessReadEvent - go on reading until a line is complete. */
    virtual void ProcessReadEvent(int bytes);
    /* DecodeAuthReply - the code and text of the line in ReplyBuf. */
    virtual void DecodeAuthReply(AUTHCODE &code, std::string &text);
    /* ProcessAuthReply - decode and hand the reply to the parent. */
    virtual void ProcessAuthReply();
    /* SendErrorReply - a failed exchange: parent's error reply, Close. */
    virtual void SendErrorReply(int error);
    /* AuthRecv - one line into buffer (line feed removed); 0, or -1 / the
     * read's result. */
    virtual int AuthRecv(char *buffer, unsigned int size);
    /* SendReq - send a request line and decode the reply; throws
     * ZOD_IOException. */
    virtual void SendReq(const std::string &request, AUTHCODE *code, std::string &text);

    /* AuthClose - drop the server connection. */
    void AuthClose();
    /* Connect - connect, read the ready line, send SSO attributes. */
    void Connect();
    /* AsyncConnect - connect and start reading the ready line. */
    void AsyncConnect();

    void Authorize(const std::string &user, const std::string &arg, AUTHCODE *code, std::string &text);
    void Authorize(AUTHCODE *code, std::string &text);
    void AuthUser(const std::string &user, const std::string &password, AUTHCODE *code, std::string &text);
    void Respond(const std::string &text, AUTHCODE *code, std::string &reply);
    void ChkPermissions(const std::string &user, const std::string &service, const std::string &operation,
                        const std::vector<std::string> &args, AUTHCODE *code, std::string &text);
    void ChangePasswd(const std::string &a, const std::string &b, AUTHCODE *code, std::string &text);
    void SetAttribute(const std::string &name, const std::string &value, AUTHCODE *code, std::string &text);

    void AsyncAuthorize(const std::string &user, const std::string &arg);
    void AsyncRespond(const std::string &text);
    void AsyncChkPermissions(const std::string &user, const std::string &service,
                             const std::string &operation, const std::vector<std::string> &args);

    /* getReplyBuf - the raw last reply line. */
    const char *getReplyBuf() const { return ReplyBuf; }
    AUTH_STATE GetAuthState() const { return AuthState; }

    /* QuoteField - a field between single quotes, "\" and "'" escaped;
     * false for a field holding CR, LF or NUL. */
    static bool QuoteField(const std::string &field, std::string &out);

protected:
    /* LookupRule - key's rule for this client: through Confp's rule cache,
     * else the connection's own configuration. */
    bool LookupRule(const std::string &key, Rule &rule);
    /* SyncRequest - refuse an unsendable line, else SendReq. */
    void SyncRequest(bool ok, const std::string &line, AUTHCODE *code, std::string &text);
    /* StartAsyncWrite - begin writing line; throws with failText. */
    void StartAsyncWrite(bool ok, const std::string &line, AUTH_STATE state, const char *failText);

    AUTH_STATE AuthState;
    TCPStream *AuthSrv;
    ConnConfig *Confp;
    // The client's address is the connection's own SrcIPAddr.
    bool AuthBySSO;
    std::string AuthReq;
    std::string RespMsg;
    char ReplyBuf[AUTH_REPLY_SIZE];
    uint32_t ReplyCnt;
    uint32_t WriteCnt;
    uint32_t WrittenCnt;
    std::string PendingReq;  // the request being written asynchronously
};

/* AuthorizeConn - the single-sign-on pre-check for a source: true when no
 * "authenticate" rule asks for "sso", else whether the daemon says ok. */
bool AuthorizeConn(ConnConfig &config, std::string &srcIP);

}  // namespace zod

#endif
