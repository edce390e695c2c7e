/* HTTPPlug - the byte relay of CONNECT tunnels (and DCOM over HTTP): once
 * the server side is open, bytes are copied both ways through one pooled
 * buffer until both sides have ended, one fails, or nothing moves for the
 * proxy time-out.  HandoffSSLPlug is the relay of a tunnel through a
 * handoff proxy: the proxy's first answer is judged before it is passed on.
 *
 * Promises: a side that half-closes has its end passed on to the other side
 * (shutdown of writing), and the relay goes on in the other direction until
 * that side ends too, so no data the server still sends is lost.  Nothing
 * that passes a tunnel is scanned or filtered.  The tunnel's byte counts go
 * to the context (bytesOut client to server, bytesIn server to client).
 * Ownership: the streams and context are not owned; the buffer is taken from
 * contentPool and returned by the destructor.  Not copied or moved.
 *
 * CheckConnectTarget is the check of a CONNECT's port and destination. */
#ifndef HTTPZOD_HTTPPLUG_H
#define HTTPZOD_HTTPPLUG_H

#include <string>

namespace zod {
class ConnConfig;
class DataBuffer;
class TCPStream;
}  // namespace zod

namespace httpzod {

struct HTTPConnContext;

class HTTPPlug {
public:
    explicit HTTPPlug(HTTPConnContext *context);
    virtual ~HTTPPlug();
    HTTPPlug(const HTTPPlug &) = delete;
    HTTPPlug &operator=(const HTTPPlug &) = delete;

    /* Init - both streams and a relay buffer: 0, or -1. */
    int Init(zod::TCPStream *clientStream, zod::TCPStream *serverStream);
    /* Activate - relay until the end: 0 both sides closed, 1 time-out,
     * the failing read's code, or -1 (poll or write failure, or a refused
     * handoff answer). */
    int Activate();
    /* CheckData - judge a block from the server before it is passed on:
     * 0 pass it, -1 end the tunnel. */
    virtual int CheckData(char *data, unsigned int length);
    /* SendAllData - write all bytes: 0 (also for length 0), or -1. */
    virtual int SendAllData(zod::TCPStream *stream, char *data, unsigned int length);

protected:
    zod::TCPStream *client = nullptr;
    zod::TCPStream *server = nullptr;
    zod::DataBuffer *plugDataBuffer = nullptr;
    unsigned int plugDataBufferSize = 0;
    bool FirstPacketReceived = false;
    HTTPConnContext *clientConn;
};

class HandoffSSLPlug : public HTTPPlug {
public:
    explicit HandoffSSLPlug(HTTPConnContext *context) : HTTPPlug(context) {}
    ~HandoffSSLPlug() override;
    /* CheckData - a status line with code 200 (or a block without a
     * blank) passes; any other code sends the FAIL_CONNECT_HANDOFF page. */
    int CheckData(char *data, unsigned int length) override;
};

/* CheckConnectTarget - may a CONNECT reach port (and, for a direct
 * tunnel, host)?  Ports: the "ssl-ports" lines, 443 alone when there are
 * none.  Host (direct only): ConnConfig::LocalDestPermitted with the
 * "ssl-local-destinations" lines as its exception list. */
bool CheckConnectTarget(zod::ConnConfig &config, const std::string &srcIP, const std::string &host,
                        uint16_t port, bool direct);

}  // namespace httpzod

#endif
