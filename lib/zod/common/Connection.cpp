/* Connection - the connection base class (see Connection.h). */
#include "Connection.h"

#include <cstring>

#include "ProxyCommon.h"
#include "ThreadRunner.h"

Connection::Connection() { ConstructInit(); }

Connection::Connection(IOStream *stream)
{
    ConstructInit();
    stream->SetId(0);
    stream->SetConnection(this);
}

void Connection::ConstructInit()
{
    AsyncCnt = 0;
    PrivPort = false;
    FakeBind = false;
    Buffer = nullptr;
    BufferLen = 0;
    TopLevel = false;
    FirstAsync = true;
    std::memset(&SockName, 0, sizeof SockName);
    std::memset(&SrcAddr, 0, sizeof SrcAddr);
    std::memset(&DestAddr, 0, sizeof DestAddr);
    SrcStream = nullptr;
    DestStream = nullptr;
    SrcPort = 0;
    DestPort = 0;
    ParentConn = nullptr;
    InByteCnt = 0;
    OutByteCnt = 0;
    nConnID = 0;
    OnTime = 0;
    OffTime = 0;
    Connection *active = ThreadRunner::GetActiveLogContext();
    LogContext = active ? active : this;
    ChildConnections.clear();
}

Connection::~Connection()
{
    dying = true;  // ageing leaves a connection alone from here on
    if (ParentConn)
        ParentConn->DeleteChildConn(this);
    delete[] Buffer;
    Buffer = nullptr;
    if (AsyncThread) {
        AsyncThread->CancelTimeouts(this);
        AsyncCnt = 0;
    }
    // Each child leaves the list itself (through its destructor's first
    // step), so take them from the front until none is left.
    while (!ChildConnections.empty()) {
        Connection *child = ChildConnections.front();
        if (child->ParentConn != this) {
            ChildConnections.pop_front();  // adopted elsewhere meanwhile: not ours
            continue;
        }
        delete child;
    }
    if (TopLevel)
        ProxyCommon::DelActiveConn(this);
}

void Connection::IOTimeout() { delete this; }

int Connection::Start() { return 0; }

void Connection::Close()
{
    if (AsyncThread && AsyncCnt > 0) {
        AsyncThread->CancelTimeouts(this);
        AsyncCnt = 0;
    }
}

void Connection::IOComplete(int, int, int, void *) {}

void Connection::AcceptComplete(int, int, TCPStream *, sockaddr *, unsigned int *) {}

void Connection::AuthReply(int, AUTHCODE, std::string &) {}

size_t Connection::ClientHeaderEnd(const char *, size_t len, size_t) const { return len; }

void Connection::InitializeChildConn(Connection *child)
{
    child->SetParentConn(this);
    child->SetLogContext(LogContext);
    child->SetAsyncThread(AsyncThread);
    child->SetConfig(Config);
    ChildConnections.push_back(child);
}

void Connection::DeleteChildConn(Connection *child)
{
    ChildConnections.remove(child);
    ChildConnExit(child);
}

void Connection::ChildConnExit(Connection *) {}

void Connection::SetBuffer(char *buf, unsigned int len)
{
    Buffer = buf;
    BufferLen = len;
}
