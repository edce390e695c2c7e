/* IOStream - the stream interface under every client, server, log and file
 * transfer of the proxies.
 *
 * A stream hides one descriptor and offers blocking transfers with and
 * without a wait limit, and asynchronous transfers that the I/O thread of
 * its connection completes (AsyncIO).  Timed transfers wait at most the
 * proxy's "timeout" setting whatever limit the caller passes.  Transfers
 * return 0, -1 (limit reached) or an error number; set-up failures throw
 * ZOD_FWException family members.
 *
 * Ownership: a stream owns its descriptor and its three asynchronous
 * records; a record still in use when the stream goes is handed to the I/O
 * thread, which deletes it.  A stream is used by one thread at a time.
 * Streams are neither copied nor moved. */
#ifndef ZOD_IOSTREAM_H
#define ZOD_IOSTREAM_H

#include <cstdint>
#include <sys/socket.h>

namespace zod {

class Connection;
class AsyncIO;
struct IORec;

/* STREAM_TYPE - kinds of stream; GetSType reports ST_UNDEF for all. */
enum STREAM_TYPE { ST_UNDEF = -1, ST_UDP = 1, ST_TCP = 2, ST_PIPE = 3, ST_FILE = 4 };

/* IOStreamCommon - identity, event ids, owner and asynchronous count. */
class IOStreamCommon {
public:
    IOStreamCommon();
    virtual ~IOStreamCommon();
    IOStreamCommon(const IOStreamCommon &) = delete;
    IOStreamCommon &operator=(const IOStreamCommon &) = delete;

    /* GetSType - always ST_UNDEF. */
    virtual int GetSType();
    /* RecvDataNoTimeout - one read without a wait. */
    virtual int RecvDataNoTimeout(char *buf, unsigned int bytes, unsigned int *rbytes) = 0;
    /* RecvData - wait (at most the proxy timeout) and read once. */
    virtual int RecvData(char *buf, unsigned int bytes, unsigned int *rbytes, int timeout) = 0;
    /* AsyncRecvData - start a read that the I/O thread completes. */
    virtual int AsyncRecvData(char *buf, unsigned int bytes, unsigned int *rbytes, int timeout,
                              void *pIOHandler) = 0;
    /* SendDataNoTimeout - one write without a wait. */
    virtual int SendDataNoTimeout(char *buf, unsigned int bytes, unsigned int *wbytes) = 0;
    /* SendData - wait (at most the proxy timeout) and write once. */
    virtual int SendData(char *buf, unsigned int bytes, unsigned int *wbytes, int timeout) = 0;
    /* AsyncSendData - start a write that the I/O thread completes. */
    virtual int AsyncSendData(char *buf, unsigned int bytes, unsigned int *wbytes, int timeout,
                              void *pIOHandler) = 0;
    /* IOControl - nothing; 0. */
    virtual int IOControl(int request, unsigned long *arg);
    /* IOComplete - completion of an asynchronous transfer; nothing here. */
    virtual void IOComplete(int bytes, int error, unsigned long eventid, void *handler);

    Connection *GetConnection() const { return MyConn; }
    void SetConnection(Connection *conn) { MyConn = conn; }
    int GetId() const { return Id; }
    void SetId(int id) { Id = id; }
    int GetREventId() const { return REventId; }
    void SetREventId(int id) { REventId = id; }
    int GetWEventId() const { return WEventId; }
    void SetWEventId(int id) { WEventId = id; }
    AsyncIO *GetIoThread() const { return MyIoThread; }
    int GetAsyncCnt() const { return AsyncCnt; }
    /* GetLogContext - the owning connection's log context, or null. */
    Connection *GetLogContext() const;
    /* AdjustAsyncCnt - change the pending count; never below 0 (reported). */
    int AdjustAsyncCnt(int delta);

protected:
    int32_t Id;
    int32_t REventId;
    int32_t WEventId;
    Connection *MyConn;
    AsyncIO *MyIoThread;
    int32_t AsyncCnt;
};

/* IOStream - a stream with a descriptor and asynchronous records. */
class IOStream : public IOStreamCommon {
public:
    IOStream();
    ~IOStream() override;

    /* IOReady - on the I/O thread: perform the ready transfer (1 read,
     * 2 write) and report it through IOComplete. */
    virtual int IOReady(char *buf, unsigned int bytes, sockaddr *addr, void *handler, int IOType) = 0;

    /* Records of the asynchronous operations; AsyncIO manages them. */
    IORec *RRec;
    IORec *WRec;
    IORec *ARec;

protected:
    friend class AsyncIO;
    friend class AsyncTimeout;
    int32_t fd;
};

}  // namespace zod

#endif
