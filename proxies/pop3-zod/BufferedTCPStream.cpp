/* BufferedTCPStream - line reader over a socket stream (see the header). */
#include "BufferedTCPStream.h"

#include <cstring>

#include "TCPStream.h"

/* BufferedTCPStream::BufferedTCPStream - nothing buffered yet. */
BufferedTCPStream::BufferedTCPStream(TCPStream *stream) : mStream(stream)
{
    mBuffer[0] = '\0';
}

/* BufferedTCPStream::GetSocket - the stream's descriptor. */
int BufferedTCPStream::GetSocket()
{
    return mStream ? mStream->GetSocket() : -1;
}

/* BufferedTCPStream::GetLine - hand out the next line or piece. */
int BufferedTCPStream::GetLine(char *&line, bool force_allow_io, bool &io_would_block, bool &overflow)
{
    overflow = false;
    if (mOffsetChar) {
        mBuffer[mOffset] = mOffsetChar;
        mOffsetChar = 0;
    }
    int from = mOffset;
    for (;;) {
        const void *lf = from < mCount ? std::memchr(mBuffer + from, '\n', static_cast<size_t>(mCount - from))
                                       : nullptr;
        if (lf) {
            int end = static_cast<int>(static_cast<const char *>(lf) - mBuffer);
            line = mBuffer + mOffset;
            int length = end - mOffset + 1;
            mOffset = end + 1;
            // The NUL after the line takes the place of the next byte, which
            // comes back at the next call.
            if (mOffset < mCount)
                mOffsetChar = mBuffer[mOffset];
            mBuffer[mOffset] = '\0';
            return length;
        }
        if (mOffset > 0) {
            std::memmove(mBuffer, mBuffer + mOffset, static_cast<size_t>(mCount - mOffset));
            mCount -= mOffset;
            mOffset = 0;
        }
        from = mCount;
        if (mCount >= Capacity) {
            overflow = true;
            line = mBuffer;
            if (mBuffer[Capacity - 1] != '\r') {
                mBuffer[Capacity] = '\0';
                mCount = 0;
                return Capacity;
            }
            // Keep the CR for the next call, so that CR LF stays together.
            mOffset = Capacity - 1;
            mOffsetChar = '\r';
            mBuffer[mOffset] = '\0';
            return Capacity - 1;
        }
        if (!force_allow_io && io_would_block)
            return -1;
        unsigned int got = 0;
        int rc = mStream ? mStream->RecvData(mBuffer + mCount, static_cast<unsigned>(Capacity - mCount), &got, 0) : -1;
        if (rc != 0 || got == 0)
            return -1;
        if (!force_allow_io)
            io_would_block = true;
        mCount += static_cast<int>(got);
    }
}
