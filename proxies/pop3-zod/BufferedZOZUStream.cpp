/* BufferedZOZUStream - line reader over an agent's returned content (see
 * the header). */
#include "BufferedZOZUStream.h"

#include <cstring>

#include "ZOZUConn.h"

/* BufferedZOZUStream::BufferedZOZUStream - nothing buffered yet. */
BufferedZOZUStream::BufferedZOZUStream(ZOZUConn *agent) : mStream(agent)
{
    mBuffer[0] = '\0';
}

/* BufferedZOZUStream::GetLine - hand out the next line or piece. */
int BufferedZOZUStream::GetLine(char *&line, bool &Overflow)
{
    Overflow = false;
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
            Overflow = true;
            line = mBuffer;
            if (mBuffer[Capacity - 1] != '\r') {
                mBuffer[Capacity] = '\0';
                mCount = 0;
                return Capacity;
            }
            mOffset = Capacity - 1;
            mOffsetChar = '\r';
            mBuffer[mOffset] = '\0';
            return Capacity - 1;
        }
        int got = mStream ? mStream->ReadRetData(reinterpret_cast<unsigned char *>(mBuffer + mCount), Capacity - mCount)
                          : 0;
        if (got < 0)
            return -1;
        if (got == 0) {
            if (mCount == 0)
                return 0;
            // The content ends without a line end: hand out what is left as
            // a last piece rather than drop it.
            line = mBuffer;
            int length = mCount;
            mBuffer[mCount] = '\0';
            mCount = 0;
            return length;
        }
        mCount += got;
    }
}
