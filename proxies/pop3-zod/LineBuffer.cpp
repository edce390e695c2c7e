/* LineBuffer - line cutting in place (see the header). */
#include "LineBuffer.h"

#include <algorithm>
#include <cstring>

namespace pop3zod {

/* LineBuffer::Next - the next line, an over-long piece, or 0. */
int LineBuffer::Next(char *&line, bool &overflow)
{
    overflow = false;
    if (mOffsetChar) {
        mBuffer[mOffset] = mOffsetChar;
        mOffsetChar = 0;
    }
    int from = std::max(mOffset, mFrom);
    const void *lf =
        from < mCount ? std::memchr(mBuffer + from, '\n', static_cast<size_t>(mCount - from)) : nullptr;
    if (lf) {
        int end = static_cast<int>(static_cast<const char *>(lf) - mBuffer);
        line = mBuffer + mOffset;
        int length = end - mOffset + 1;
        mOffset = mFrom = end + 1;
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
    mFrom = mCount;
    if (mCount < Capacity)
        return 0;
    overflow = true;
    line = mBuffer;
    if (mBuffer[Capacity - 1] != '\r') {
        mBuffer[Capacity] = '\0';
        mCount = mFrom = 0;
        return Capacity;
    }
    // Keep the CR for the next call, so that CR LF stays together.
    mOffset = mFrom = Capacity - 1;
    mOffsetChar = '\r';
    mBuffer[mOffset] = '\0';
    return Capacity - 1;
}

/* LineBuffer::Rest - the unterminated tail, once. */
int LineBuffer::Rest(char *&line)
{
    if (mOffsetChar) {
        mBuffer[mOffset] = mOffsetChar;
        mOffsetChar = 0;
    }
    int length = mCount - mOffset;
    if (length <= 0)
        return 0;
    line = mBuffer + mOffset;
    mBuffer[mCount] = '\0';
    mCount = mOffset = mFrom = 0;
    return length;
}

}  // namespace pop3zod
