/* Connection - one proxied client connection and the base of every protocol
 * handler (HTTP, FTP and POP3 client connections, the authentication and
 * CVP clients).
 *
 * It holds what every protocol needs about the connection: client and
 * server streams and addresses, names, ports, the authenticated user, its
 * access configuration (by value, so it keeps the configuration it started
 * with), a data buffer, byte counters and log details; it links the
 * connections it opens on its own behalf as children; and through its first
 * base it takes part in the asynchronous-I/O timers.
 *
 * Ownership: a connection owns its Buffer and its children (deleting it
 * deletes them; a child leaves its parent's list first).  It never deletes
 * SrcStream or DestStream: the protocol class that made or received them
 * does.  Not copyable.  The base class throws nothing and takes no locks of
 * its own; Close and the destructor take the I/O thread's timer lock. */
#ifndef ZOD_CONNECTION_H
#define ZOD_CONNECTION_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <netinet/in.h>
#include <string>

#include "AsyncIO.h"
#include "AuthCode.h"
#include "ConnConfig.h"
#include "IOStream.h"
#include "LogSpecific.h"

class TCPStream;

class Connection : public AsyncIOHelp {
public:
    Connection();
    /* Connection - link stream (id 0) to this connection; the stream is not
     * stored as SrcStream. */
    explicit Connection(IOStream *stream);
    ~Connection() override;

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
    virtual Connection *GetLogContext() { return LogContext; }
    virtual void SetLogContext(Connection *ctx) { LogContext = ctx; }
    virtual Connection *GetParentConn() { return ParentConn; }
    virtual void SetParentConn(Connection *parent) { ParentConn = parent; }
    virtual ConnConfig &GetConfig() { return Config; }
    virtual void SetConfig(ConnConfig &config) { Config = config; }
    virtual std::string &GetSrcHost() { return SrcHost; }
    virtual void SetSrcHost(const std::string &h) { SrcHost = h; }
    virtual std::string &GetSrcIPAddr() { return SrcIPAddr; }
    virtual void SetSrcIPAddr(const std::string &a) { SrcIPAddr = a; }
    virtual short GetSrcPort() { return SrcPort; }
    virtual void SetSrcPort(short p) { SrcPort = p; }
    virtual std::string &GetDestHost() { return DestHost; }
    virtual void SetDestHost(const std::string &h) { DestHost = h; }
    virtual std::string &GetDestIPAddr() { return DestIPAddr; }
    virtual void SetDestIPAddr(const std::string &a) { DestIPAddr = a; }
    virtual short GetDestPort() { return DestPort; }
    virtual void SetDestPort(short p) { DestPort = p; }
    virtual void SetAuthUser(std::string &user) { AuthUser = user; }
    virtual std::string &GetAuthUser() { return AuthUser; }
    virtual void SetSrcAddr(sockaddr_in *a) { SrcAddr = *a; }
    virtual void SetDestAddr(sockaddr_in *a) { DestAddr = *a; }
    virtual void SetSrcStream(IOStream *s) { SrcStream = s; }
    virtual void SetSockName(const sockaddr_in &a) { SockName = a; }
    virtual sockaddr_in &GetSockName() { return SockName; }
    /* SetBuffer - the connection owns buf (array) from now on. */
    virtual void SetBuffer(char *buf, unsigned int len);
    virtual char *&GetBuffer() { return Buffer; }
    virtual unsigned int GetBufferLen() { return BufferLen; }
    virtual void SetTopLevel(bool top) { TopLevel = top; }
    virtual bool IsFirstAsync() { return FirstAsync; }
    virtual void SetFirstAsync(bool first) { FirstAsync = first; }

    int GetConnID() const { return nConnID; }
    void SetConnID(int id) { nConnID = id; }
    IOStream *GetSrcStream() const { return SrcStream; }
    IOStream *GetDestStream() const { return DestStream; }
    void SetDestStream(IOStream *s) { DestStream = s; }
    const std::list<Connection *> &GetChildConnections() const { return ChildConnections; }
    bool IsTopLevel() const { return TopLevel; }
    LogSpecific &GetStoredRuleInfo() { return StoredRuleInfo; }

protected:
    /* ConstructInit - the part common to both constructors. */
    void ConstructInit();

    Connection *LogContext;
    Connection *ParentConn;
    std::list<Connection *> ChildConnections;
    sockaddr_in SockName;
    IOStream *SrcStream;
    sockaddr_in SrcAddr;
    std::string SrcHost;
    std::string SrcIPAddr;
    int16_t SrcPort;
    char *Buffer;
    uint32_t BufferLen;
    IOStream *DestStream;
    sockaddr_in DestAddr;
    std::string DestHost;
    std::string DestIPAddr;
    int16_t DestPort;
    bool PrivPort;
    bool FakeBind;
    std::string AuthUser;
    ConnConfig Config;
    bool TopLevel;
    bool FirstAsync;
    int32_t nConnID;
    time_t OnTime;
    time_t OffTime;
    int32_t InByteCnt;
    int32_t OutByteCnt;
    LogSpecific StoredRuleInfo;
};

#endif
