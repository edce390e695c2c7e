/* Connection - the connection base class (see Connection.h). */
#include "Connection.h"

#include <cstring>

#include "ProxyCommon.h"
#include "TCPStream.h"
#include "ThreadRunner.h"

namespace zod {

/* Connection::Connection - the log context is the connection the calling
 * framework thread serves, else this one. */
Connection::Connection()
{
    AsyncCnt = 0;
    Connection *active = ThreadRunner::GetActiveLogContext();
    LogContext = active ? active : this;
}

Connection::Connection(IOStream *stream) : Connection()
{
    stream->SetId(0);
    stream->SetConnection(this);
}

Connection::~Connection()
{
    dying = true;  // ageing leaves a connection alone from here on
    SrcStream.reset();
    if (ParentConn)
        ParentConn->DeleteChildConn(this);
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

void Connection::IOTimeout()
{
    delete this;
}

int Connection::Start()
{
    return 0;
}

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

size_t Connection::ClientHeaderEnd(const char *, size_t len, size_t) const
{
    return len;
}

void Connection::InitializeChildConn(Connection *child)
{
    child->ParentConn = this;
    child->LogContext = LogContext;
    child->SetAsyncThread(AsyncThread);
    child->Config = Config;
    ChildConnections.push_back(child);
}

void Connection::DeleteChildConn(Connection *child)
{
    ChildConnections.remove(child);
    ChildConnExit(child);
}

void Connection::ChildConnExit(Connection *) {}

void Connection::SetSrcStream(std::unique_ptr<TCPStream> stream)
{
    if (stream)
        stream->SetConnection(this);
    SrcStream = std::move(stream);
}

std::unique_ptr<TCPStream> Connection::TakeSrcStream()
{
    return std::move(SrcStream);
}

}  // namespace zod
