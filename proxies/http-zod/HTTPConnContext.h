/* HTTPConnContext - the per-connection record that every class of the HTTP
 * proxy receives: the server of the current request, scan and filter flags,
 * transparency and handoff settings, feature and operation masks, byte
 * counts, the scanning agent and the client stream.
 *
 * The session creates one per accepted client and deletes it with the
 * connection; it is used by that connection's thread only.  The context
 * owns its scanning agent and the agent's configuration view: an enabled
 * agent is shut down before it is deleted.  The client stream is not owned.
 * Not copied or moved. */
#ifndef HTTPZOD_HTTPCONNCONTEXT_H
#define HTTPZOD_HTTPCONNCONTEXT_H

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

    std::string DestHost;
    uint16_t DestPort = 80;
    bool scanRequestData = false;
    bool scanReplyData = false;
    bool filterRequestData = false;
    bool filterReplyData = false;
    bool isTransparent = false;
    bool clientIsPersistent = false;
    bool clientSentProxyConnToken = false;
    bool serverIsPersistent = false;
    bool serverSentProxyConnToken = false;
    std::string persistentServerHost;
    bool sendBrokenPosts = false;
    bool isSSL = false;
    bool isHandoff = false;
    std::string handoffHost;
    uint16_t handoffPort = 80;
    bool forwardHostFlag = false;
    bool forceSourceAddress = false;
    std::string denyDestPath;
    bool denyDestMsgFlag = false;
    std::string InsideHostIPAddr;
    uint16_t InsideHostPort = 0;
    bool urlOverrideFlag = false;
    std::string BadUrlChar;
    unsigned long contentLen = 0;
    unsigned long bytesRead = 0;
    unsigned long bytesIn = 0;
    unsigned long bytesOut = 0;
    std::string urlScheme;
    std::string urlPath;
    std::string actualURL;
    unsigned long replyPermitFeatureFlags = 0;
    unsigned long replyDenyFeatureFlags = 0;
    unsigned long requestPermitFeatureFlags = 0;
    unsigned long requestDenyFeatureFlags = 0;
    unsigned long functionFlags = DefaultOperations;
    unsigned long filterFlags = 0;
    unsigned long logFlags = 0;
    unsigned long noScanFlags = 0;
    std::string authUserName;
    /* zozuLibConfig is declared before the agent so that the agent, which
     * may still read its configuration while shutting down, goes first. */
    std::unique_ptr<LibConfig> zozuLibConfig;
    ScanAgentPtr zozuScanner;
    TCPStream *clientStream = nullptr;
};

#endif
