/* BufferedTCPStream - line reader over a socket stream (see the header). */
#include "BufferedTCPStream.h"

#include "TCPStream.h"

using zod::TCPStream;

namespace pop3zod {

/* BufferedTCPStream::BufferedTCPStream - nothing buffered yet. */
BufferedTCPStream::BufferedTCPStream(TCPStream *stream) : mStream(stream) {}

/* BufferedTCPStream::GetSocket - the stream's descriptor. */
int BufferedTCPStream::GetSocket()
{
    return mStream ? mStream->GetSocket() : -1;
}

/* BufferedTCPStream::GetLine - hand out the next line or piece. */
int BufferedTCPStream::GetLine(char *&line, bool force_allow_io, bool &io_would_block, bool &overflow)
{
    for (;;) {
        if (int length = mLines.Next(line, overflow))
            return length;
        if (!force_allow_io && io_would_block)
            return -1;
        unsigned int got = 0;
        int rc =
            mStream ? mStream->RecvData(mLines.Space(), static_cast<unsigned>(mLines.Room()), &got, 0) : -1;
        if (rc != 0 || got == 0)
            return -1;
        if (!force_allow_io)
            io_would_block = true;
        mLines.Added(static_cast<int>(got));
    }
}

}  // namespace pop3zod
