/* Connection - one proxied client connection and the base of every protocol
 * handler (HTTP, FTP and POP3 client connections, the authentication and
 * CVP clients).
 *
 * What every protocol knows about the connection is plain data in
 * ConnectionState: both ends' names, addresses and ports, the local address
 * the client reached, the authenticated user, times, byte counts and the
 * rule details for its log records.  The protocol class fills it in as it
 * learns each piece; the log and the policy read it.  Beside it the
 * connection keeps its access configuration (by value, so it keeps the
 * configuration it started with), the client's stream, its log context, and
 * the connections it opens on its own behalf as children; through its first
 * base it takes part in the asynchronous-I/O timers.  Virtual are only the
 * hooks a protocol class overrides.
 *
 * Ownership: a connection owns its children (deleting it deletes them; a
 * child leaves its parent's list first) and the client stream handed to it,
 * until the protocol class takes that stream over.  Not copyable.  The base
 * class throws nothing and takes no locks of its own; Close and the
 * destructor take the I/O thread's timer lock. */
#ifndef ZOD_CONNECTION_H
#define ZOD_CONNECTION_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <netinet/in.h>
#include <string>

#include "AsyncIO.h"
#include "AuthCode.h"
#include "ConnConfig.h"
#include "IOStream.h"
#include "LogSpecific.h"

namespace zod {

class TCPStream;

/* ConnectionState - what is known of one connection; see the head comment.
 * Ports are host order. */
struct ConnectionState {
    int32_t ConnID = 0;     /* the service loop's number of the accepted socket */
    sockaddr_in SockName{}; /* the local address the client connected to */
    sockaddr_in SrcAddr{};
    std::string SrcHost;
    std::string SrcIPAddr;
    uint16_t SrcPort = 0;
    sockaddr_in DestAddr{};
    std::string DestHost;
    std::string DestIPAddr;
    uint16_t DestPort = 0;
    std::string AuthUser;
    bool TopLevel = false; /* accepted by the service loop: on the active list */
    time_t OnTime = 0;
    time_t OffTime = 0;
    int32_t InByteCnt = 0;
    int32_t OutByteCnt = 0;
    LogSpecific StoredRuleInfo;
};

class Connection : public AsyncIOHelp, public ConnectionState {
public:
    Connection();
    /* Connection - link stream (id 0) to this connection; the stream is not
     * the client stream and stays the caller's. */
    explicit Connection(IOStream *stream);
    ~Connection() override;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    /* IOTimeout - the inactivity timer ran out: delete the connection. */
    void IOTimeout() override;
    /* Start - run by a worker; non-zero: finished (the worker deletes it),
     * 0: it goes on asynchronously. */
    virtual int Start();
    /* Close - leave the I/O thread's timer list; nothing pending after. */
    virtual void Close();
    virtual void IOComplete(int eventId, int bytes, int error, void *handler);
    virtual void AcceptComplete(int eventId, int error, TCPStream *s, sockaddr *addr, unsigned int *len);
    virtual void AuthReply(int err, AUTHCODE code, std::string &data);
    /* WaitsForClientHeader - whether the service loop should read the
     * client's first header before a worker runs Start (protocols where
     * the client speaks first); false here: a worker starts at once. */
    virtual bool WaitsForClientHeader() const { return false; }
    /* ClientHeaderEnd - the length of the first header at the start of
     * data, its end included; 0 while it is incomplete.  The first scanned
     * bytes were looked at before (the header did not end in them); here
     * any byte completes it. */
    virtual size_t ClientHeaderEnd(const char *data, size_t len, size_t scanned) const;
    /* ClientHeaderLimit - the bytes past which a worker is given the
     * connection with its incomplete header (its parser refuses it). */
    virtual size_t ClientHeaderLimit() const { return 64 * 1024; }
    /* InitializeChildConn - adopt child: parent, log context, I/O thread and
     * configuration come from this connection. */
    virtual void InitializeChildConn(Connection *child);
    /* DeleteChildConn - forget child, then ChildConnExit(child). */
    virtual void DeleteChildConn(Connection *child);
    /* ChildConnExit - a child has gone; nothing here. */
    virtual void ChildConnExit(Connection *child);

    /* SetSrcStream - the client's stream, linked to this connection, which
     * owns it from now on (the one before is deleted). */
    void SetSrcStream(std::unique_ptr<TCPStream> stream);
    /* GetSrcStream - the client's stream while the connection holds it. */
    TCPStream *GetSrcStream() const { return SrcStream.get(); }
    /* TakeSrcStream - the client's stream, for the protocol class that
     * serves it; the connection holds none after. */
    std::unique_ptr<TCPStream> TakeSrcStream();

    Connection *GetLogContext() const { return LogContext; }
    Connection *GetParentConn() const { return ParentConn; }
    const std::list<Connection *> &GetChildConnections() const { return ChildConnections; }

    /* Config - the access configuration, a copy taken at the start. */
    ConnConfig Config;

protected:
    std::unique_ptr<TCPStream> SrcStream;

private:
    Connection *LogContext;
    Connection *ParentConn = nullptr;
    std::list<Connection *> ChildConnections;
};

}  // namespace zod

#endif
