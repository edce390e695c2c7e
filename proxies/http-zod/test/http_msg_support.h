// Test support of the HTTP message layer: a scripted stream, a socket-pair
// stream for the context's client, and a reporter that keeps events.
#ifndef HTTP_MSG_SUPPORT_H
#define HTTP_MSG_SUPPORT_H

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "GWEvent.h"
#include "IOStream.h"

namespace zod {
class TCPStream;
}  // namespace zod

// ScriptStream - reads return the scripted chunks one per call, then 0
// bytes (peer closed) or the scripted error; writes are kept.
class ScriptStream : public zod::IOStreamCommon {
public:
    std::deque<std::string> chunks;
    int endCode = 0;  // returned once the chunks are used up
    std::string sent;
    unsigned maxWrite = 0;    // 0: whole writes
    int interruptWrites = 0;  // this many writes answer EINTR first
    int failWriteCode = 0;    // non-zero: every write fails so
    int interruptReads = 0;
    int reads = 0;

    int RecvDataNoTimeout(char *buf, unsigned bytes, unsigned *rbytes) override
    {
        return RecvData(buf, bytes, rbytes, 0);
    }
    int RecvData(char *buf, unsigned bytes, unsigned *rbytes, int) override;
    int AsyncRecvData(char *, unsigned, unsigned *, int, void *) override { return -1; }
    int SendDataNoTimeout(char *buf, unsigned bytes, unsigned *wbytes) override
    {
        return SendData(buf, bytes, wbytes, 0);
    }
    int SendData(char *buf, unsigned bytes, unsigned *wbytes, int) override;
    int AsyncSendData(char *, unsigned, unsigned *, int, void *) override { return -1; }
};

// ClientPair - a TCPStream over one end of a socket pair; Drain reads what
// was written to it.
class ClientPair {
public:
    ClientPair();
    ~ClientPair();
    ClientPair(const ClientPair &) = delete;
    ClientPair &operator=(const ClientPair &) = delete;
    zod::TCPStream *stream() { return m_stream.get(); }
    std::string Drain();
    // Write - send text from the peer's end; ClosePeer - close that end.
    void Write(const std::string &text);
    void ClosePeer();

private:
    std::unique_ptr<zod::TCPStream> m_stream;
    int m_peer = -1;
};

struct SeenEvent {
    int id;
    int reason;
    std::string location;
    evrep::GW_EVENT full;
};
std::vector<SeenEvent> SeenEvents();
void ClearEvents();

#endif
