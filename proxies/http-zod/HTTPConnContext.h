/* HTTPConnContext - the per-connection record that every class of the HTTP
 * proxy receives.  Its fields are of three kinds, declared in three groups:
 *  - the client's settings, written once by the session before its first
 *    request (scan, filter, handoff and transparency choices, feature and
 *    operation masks) and only read after;
 *  - the connection: the address the client reached, persistence, tunnel
 *    byte counts, the authenticated user, the scanning agent, the client
 *    stream;
 *  - the request being served: its server and port, URL parts and the
 *    bytes read for it, each written while its header is read.
 * The HTML filter gets none of it, only a gw_param of its own.
 *
 * The session creates one per accepted client and deletes it with the
 * connection; it is used by that connection's thread only.  The context
 * owns its scanning agent and the agent's configuration view: an enabled
 * agent is shut down before it is deleted.  The client stream is not owned.
 * Not copied or moved. */
#ifndef HTTPZOD_HTTPCONNCONTEXT_H
#define HTTPZOD_HTTPCONNCONTEXT_H

#include <cstdint>
#include <memory>
#include <string>

#include "LibConfig.h"
#include "Operations.h"
#include "ZOZUConn.h"

class TCPStream;

/* ScanAgentRelease - deleter of the context's agent: shut an enabled agent
 * down, then delete it. */
struct ScanAgentRelease {
    void operator()(ZOZUConn *agent) const;
};

using ScanAgentPtr = std::unique_ptr<ZOZUConn, ScanAgentRelease>;

struct HTTPConnContext {
    /* HTTPConnContext - defaults for a new client on stream client. */
    explicit HTTPConnContext(TCPStream *client) : clientStream(client) {}
    ~HTTPConnContext() = default;
    HTTPConnContext(const HTTPConnContext &) = delete;
    HTTPConnContext &operator=(const HTTPConnContext &) = delete;

    /* The client's settings. */
    bool scanRequestData = false;
    bool scanReplyData = false;
    bool filterRequestData = false;
    bool filterReplyData = false;
    bool isTransparent = false;
    bool sendBrokenPosts = false;
    bool isHandoff = false;
    std::string handoffHost;
    uint16_t handoffPort = 80;
    bool forceSourceAddress = false;
    std::string denyDestPath;
    bool denyDestMsgFlag = false;
    std::string BadUrlChar;
    unsigned long replyPermitFeatureFlags = 0;
    unsigned long replyDenyFeatureFlags = 0;
    unsigned long requestPermitFeatureFlags = 0;
    unsigned long requestDenyFeatureFlags = 0;
    unsigned long functionFlags = DefaultOperations;
    unsigned long logFlags = 0;

    /* The connection. */
    std::string InsideHostIPAddr;
    uint16_t InsideHostPort = 0;
    bool clientIsPersistent = false;
    bool serverIsPersistent = false;
    std::string persistentServerHost;
    unsigned long bytesIn = 0;
    unsigned long bytesOut = 0;
    std::string authUserName;
    /* zozuLibConfig is declared before the agent so that the agent, which
     * may still read its configuration while shutting down, goes first. */
    std::unique_ptr<LibConfig> zozuLibConfig;
    ScanAgentPtr zozuScanner;
    TCPStream *clientStream = nullptr;

    /* The request being served (a redirected client's server and port are
     * its connection's, set once). */
    std::string DestHost;
    uint16_t DestPort = 80;
    bool isSSL = false;
    std::string urlScheme;
    std::string urlPath;
    std::string actualURL;
    unsigned long bytesRead = 0;
};

#endif
