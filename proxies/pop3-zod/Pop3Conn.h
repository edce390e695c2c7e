/* Pop3Conn - one POP3 session of the POP3 proxy: the reader's connection,
 * the choice of its server (transparent redirection, a "dedicated-proxy"
 * mapping of the address the reader reached, or a USER command naming the
 * server after a delimiter), the relay of status lines, and the scan of
 * every multi-line response before it reaches the reader.
 *
 * The whole session runs inside Start() on one worker thread.  A multi-
 * line response is collected line by line, undone from POP3's byte-
 * stuffing and fed to the session's scanning agent; after its "." line the
 * agent's content is stuffed again and sent, or, for a refused message,
 * the kept header fields and the replacement text.  While the agent scans
 * a RETR or TOP response, a keep-alive header line reaches the reader at
 * most once per keep-alive interval.
 *
 * Promises: every server is checked against the destination policy before
 * it is connected; a response whose scan failed never ends with the "."
 * that would make the reader take it for a complete (empty) message: the
 * session ends instead; nothing the agent gives back is dropped.
 * Refuses: a user name holding CR, LF or NUL (it would smuggle a second
 * command to the server).
 *
 * Ownership: the session owns the reader's stream (taken over from the
 * framework's connection), the server's stream, both line readers, the agent and its
 * configuration accessor.  Not copyable. */
#ifndef POP3ZOD_POP3CONN_H
#define POP3ZOD_POP3CONN_H

#include <netinet/in.h>

#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "BufferedTCPStream.h"
#include "BufferedZOZUStream.h"
#include "Connection.h"
#include "EventTypes.h"
#include "ReportableEvent.h"
#include "ZOZUConn.h"
#include "email/FileName.h"

namespace zod {
class LibConfig;
class TCPStream;
}  // namespace zod

namespace pop3zod {

/* Pop3Settings - the proxy-wide settings of pop3relay, read once at
 * start-up (Pop3Proxy::ProxyInit). */
struct Pop3Settings {
    /* seconds between two keep-alive lines of one session */
    int keepAliveInterval = 120;
    /* engine time slices between two calls of the session by its agent */
    int callbackInterval = 5000;
};
extern Pop3Settings Pop3Global;

/* parseAddr - host[:port] to an address; the port defaults to 110, a port
 * must be 1 to 65535 in digits; with allowWild "*" is address 0; false when
 * it cannot be parsed or resolved.  With resolve false a name is only
 * checked for its form. */
bool parseAddr(const std::string &text, sockaddr_in &address, bool allowWild, bool resolve = true);
/* extractEscChar - the delimiter character of a "delimiters" value. */
char extractEscChar(const std::string &text);

class Pop3Conn : public zod::Connection {
public:
    enum pop3_message {
        OKAY_BYE = 0,
        OKAY_HELLO = 1,
        ONWARDSOCKFAIL1 = 2,
        ONWARDSOCKFAIL2 = 3,
        ONWARDCONNFAIL1 = 4,
        ONWARDCONNFAIL2 = 5,
        ONWARDNOTPOP3 = 6,
        BAD_COMMAND = 7,
        BAD_SEQUENCE = 8,
        BAD_USERNAME = 9,
        BAD_HOSTNAME = 10,
        MIME_NOT_OK = 11,
        MIME_CHKADDR_BAD = 12,
        MIME_NO_MEMORY = 13,
        MIME_NOT_FIRST_PART_OF_PARTIAL = 14
    };
    struct serverMapping {
        sockaddr_in from;
        sockaddr_in to;
    };

    Pop3Conn();
    ~Pop3Conn() override;
    Pop3Conn(const Pop3Conn &) = delete;
    Pop3Conn &operator=(const Pop3Conn &) = delete;

    /* Start - run the session: -1 when it could not start, 1 after it. */
    int Start() override;

    /* messageText - the text of a reply. */
    static const char *messageText(int message);
    /* parseUsername - split "user<ProxyChar>server[<PortChar>port]" in
     * text (cut to the user name) into host and port; false when no
     * delimiter pair applies or the parts are malformed. */
    bool parseUsername(std::string &text, std::string &host, unsigned short &port);
    /* forwardedHeader - whether a header field is one of unpurgedHeaders. */
    bool forwardedHeader(const std::string &line) const;
    /* ScannerCallback - the agent's call during a scan: the keep-alive. */
    int ScannerCallback(zod::ZOZU_CALLBACK_TAG_T tag, int value);

    /* Test seams: a session over given streams and agent, without the
     * framework's admission and configuration. */
    void AttachForTest(zod::TCPStream *client, zod::TCPStream *server, zod::ZOZUConn *agent);
    /* HandleServerData - take every line of the server's buffer now (one
     * receive at most); false ends the session. */
    bool HandleServerData();
    /* NoteClientCommand - remember the command of one reader line. */
    void NoteClientCommand(const char *line, int length);
    void SetUnpurgedHeaders(std::vector<std::string> names) { unpurgedHeaders = std::move(names); }
    void SetMessageFileDir(const char *dir) { messageFileDir = Email::FileName(dir); }
    void SetKeepaliveTime(time_t when) { m_timerKeepaliveTime = when; }
    void SetDelimiters(std::vector<std::string> values) { delimiterVec = std::move(values); }

private:
    /* Session steps */
    int InitZozu();
    void GetConfigSettings();
    bool transparentServer();
    bool fixedServer();
    bool userServer();
    bool serverAddr(const sockaddr_in &local, sockaddr_in &server);
    void mainLoop();
    /* DestAllowed - the destination policy for host:port; a refusal is
     * answered ("-ERR") and reported. */
    bool DestAllowed(const std::string &host, uint16_t port);
    /* OpenServer - connect ServerStr and its reader to ServerAddr; false
     * (and nothing open) when it cannot. */
    bool OpenServer();
    void CloseServer();

    /* Replies and lines */
    void SendReply(int message, bool ok);
    void SendReplyText(const std::string &text, bool ok);
    void PutLine(zod::TCPStream *stream, const char *line, size_t length, bool addLineEnd);

    /* Responses and scanning */
    bool HandleSingleLine(const char *line, int length);
    bool StartResponse();
    bool HandleLine(char *line, int length, bool overflowed);
    int ScanAndTransfer();
    int TransferFromScanner();
    /* SendDataToClient - queue bytes for the reader, sent in large writes
     * (FlushClient); 0, or -1 after a failed send. */
    int SendDataToClient(const char *data, size_t length);
    int FlushClient();
    int ReportUnCleanable();
    int ForwardData(std::istream &stream);
    bool RealAgent() const { return realAgent; }
    bool KeepAliveAllowed() const;

    /* Events */
    void reportEvent(uint32_t severity, evrep::ReportableEvent id, evrep::Reason reason, const char *location,
                     int line, const char *attribute);
    void sessionEvent(evrep::ReportableEvent id, evrep::Reason reason, const char *location,
                      const char *state, const char *attribute, long errorCode = 0, bool hasCode = false);
    void denyDestEvent(const std::string &host, uint16_t port);

    bool ScanningContent = false;
    std::unique_ptr<zod::LibConfig> zozuLibConfig;
    std::unique_ptr<zod::ZOZUConn> ZOZUScanner;
    char ProxyChar = '#';
    char PortChar = ':';
    std::vector<std::string> delimiterVec;
    std::vector<serverMapping> Servers;
    sockaddr_in ServerAddr{};
    Email::FileName messageFileDir;
    std::vector<std::string> unpurgedHeaders;
    std::string Headers;
    std::string Header;
    bool HeaderProcessing = false;
    bool BufferOverflow = false;
    bool ForceSourceAddress = false;
    int InActivityTimeout = 0;
    time_t m_timerKeepaliveTime;
    std::unique_ptr<zod::TCPStream> ClientStr;
    std::unique_ptr<zod::TCPStream> ServerStr;
    std::unique_ptr<BufferedTCPStream> BufferedClientStr;
    std::unique_ptr<BufferedTCPStream> BufferedServerStr;
    std::unique_ptr<BufferedZOZUStream> BufferedEngine;

    bool realAgent = false;
    bool testMode = false;
    /* Commands relayed to the server whose status line has not come yet,
     * and the command whose response is being relayed. */
    std::deque<std::string> PendingCommands;
    std::string CurrentCommand;
    bool ClientLinePartial = false;  // the last reader piece was a front part
    bool StatusLinePartial = false;  // a relayed status line continues
    bool ExpectBody = false;         // the last status line opens a multi-line response
    std::string Outgoing;            // bytes for the reader not sent yet
};

/* Pop3ScannerCallback - the agent's callback, routed to the session. */
int Pop3ScannerCallback(void *context, zod::ZOZU_CALLBACK_TAG_T tag, int value);

}  // namespace pop3zod

#endif
