/* HTTPConnContext - the per-connection record that every class of the HTTP
 * proxy receives, in three parts:
 *  - settings: the client's settings (scan, filter, handoff and
 *    transparency choices, feature and operation masks), read by the
 *    session before its first request and shared read-only from then on;
 *  - conn: the connection (the address the client reached, persistence,
 *    byte counts, the authenticated user, the scanning agent, the client
 *    stream);
 *  - request: the request being served (its server and port, URL parts),
 *    begun afresh for each request and written while its header is read.
 *    A redirected client's server and port are set once for all its
 *    requests.
 * What the connection as such knows (both ends, times, byte totals, the
 * log's view) is the session's ConnectionState; the HTML filter gets none of
 * this, only a gw_param of its own.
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
#include <vector>

#include "LibConfig.h"
#include "Operations.h"
#include "ZOZUConn.h"

namespace zod {
class TCPStream;
}  // namespace zod

namespace httpzod {

/* ScanAgentRelease - deleter of the context's agent: shut an enabled agent
 * down, then delete it. */
struct ScanAgentRelease {
    void operator()(zod::ZOZUConn *agent) const;
};

using ScanAgentPtr = std::unique_ptr<zod::ZOZUConn, ScanAgentRelease>;

/* URLFilterStr - one entry of the "url" setting. */
struct URLFilterStr {
    std::string filterStr;
    int access = 0; /* 2 denies, 0 permits */
};

/* HTTPSettings - the client's settings (see above). */
struct HTTPSettings {
    bool authIsRequired = false;
    bool authBySSO = false;
    bool AuthorizeUser = false;
    std::string AuthorizeUserStr;
    std::vector<std::string> DenyHeaders;
    std::vector<URLFilterStr> urlFilterStrList;
    std::vector<std::string> deniedContentTypes;
    bool scanRequestHeader = true;
    bool scanReplyHeader = true;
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
    unsigned long functionFlags = zod::DefaultOperations;
    unsigned long logFlags = 0;
};

/* HTTPConnState - the client connection as the HTTP classes see it. */
struct HTTPConnState {
    explicit HTTPConnState(zod::TCPStream *client) : clientStream(client) {}
    ~HTTPConnState() = default;
    HTTPConnState(const HTTPConnState &) = delete;
    HTTPConnState &operator=(const HTTPConnState &) = delete;

    std::string InsideHostIPAddr;
    uint16_t InsideHostPort = 0;
    bool clientIsPersistent = false;
    bool serverIsPersistent = false;
    std::string persistentServerHost;
    unsigned long bytesIn = 0;
    unsigned long bytesOut = 0;
    unsigned long bytesRead = 0; /* read since the session last added them up */
    std::string authUserName;
    /* zozuLibConfig is declared before the agent so that the agent, which
     * may still read its configuration while shutting down, goes first. */
    std::unique_ptr<zod::LibConfig> zozuLibConfig;
    ScanAgentPtr zozuScanner;
    zod::TCPStream *clientStream = nullptr;
};

/* HTTPRequestState - the request being served. */
struct HTTPRequestState {
    std::string DestHost;
    uint16_t DestPort = 80;
    bool isSSL = false;
    std::string urlScheme;
    std::string urlPath;
    std::string actualURL;
};

struct HTTPConnContext {
    /* HTTPConnContext - a new client on stream client, with the given
     * settings (the defaults when null). */
    explicit HTTPConnContext(zod::TCPStream *client,
                             std::shared_ptr<const HTTPSettings> clientSettings = nullptr)
        : settings(clientSettings ? std::move(clientSettings) : std::make_shared<const HTTPSettings>()),
          conn(client)
    {}
    ~HTTPConnContext() = default;
    HTTPConnContext(const HTTPConnContext &) = delete;
    HTTPConnContext &operator=(const HTTPConnContext &) = delete;

    /* NewRequest - a fresh request state for the next request; a redirected
     * client's server and port stay (no request of it names them). */
    void NewRequest();

    std::shared_ptr<const HTTPSettings> settings; /* never null */
    HTTPConnState conn;
    HTTPRequestState request;
};

}  // namespace httpzod

#endif
