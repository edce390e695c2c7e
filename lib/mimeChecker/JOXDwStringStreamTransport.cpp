/* JOXDwStringStreamTransport - see the header. */
#include "mimeChecker/JOXDwStringStreamTransport.h"

#include <cwchar>

namespace CVREX {

using mimekit::DwString;

JOXDwStringStreamTransport::JOXDwStringStreamTransport(const DwString &s, RecommendedBaseType base)
    : mString(s), mRecommendedBase(base)
{
}

JOXDwStringStreamTransport::JOXDwStringStreamTransport(RecommendedBaseType base) : mRecommendedBase(base) {}

JOXDwStringStreamTransport::~JOXDwStringStreamTransport() { close(); }

// Returns false at the end of the string, or once the string has been taken, and otherwise yields
// the byte at mPos.
bool JOXDwStringStreamTransport::get(unsigned char &c)
{
    if (mStringTaken || mPos >= mString.size())
        return false;
    c = static_cast<unsigned char>(mString[mPos++]);
    return true;
}

// Overwrites the byte in place when mPos is inside the string and appends at its end, so mPos
// never passes the string's size.
bool JOXDwStringStreamTransport::put(unsigned char c)
{
    if (mStringTaken)
        return false;
    if (mPos < mString.size())
        mString.replace(mPos, 1, 1, static_cast<char>(c));
    else
        mString.append(1, static_cast<char>(c));
    ++mPos;
    return true;
}

long JOXDwStringStreamTransport::read(unsigned char *buffer, long n)
{
    if (mStringTaken || n <= 0 || !buffer)
        return 0;
    // mPos <= size holds because seek clamps it and put and write grow the string as they advance.
    // For example, size 10, mPos 7 and n 5 copy 3 bytes and leave mPos at 10.
    size_t avail = mString.size() - mPos;
    size_t count = static_cast<size_t>(n) < avail ? static_cast<size_t>(n) : avail;
    mString.copy(reinterpret_cast<char *>(buffer), count, mPos);
    mPos += static_cast<uint32_t>(count);
    return static_cast<long>(count);
}

long JOXDwStringStreamTransport::write(const unsigned char *buffer, long n)
{
    if (mStringTaken || n <= 0 || !buffer)
        return 0;
    const char *b = reinterpret_cast<const char *>(buffer);
    size_t len = static_cast<size_t>(n);
    if (mPos >= mString.size()) {
        mString.append(b, len);
    } else {
        size_t inside = mString.size() - mPos;
        // Overwrites at most the bytes up to the end and inserts the rest. For example, "abcdef"
        // with mPos 4 and "XYZ" gives "abcdXYZ" with mPos 7.
        mString.replace(mPos, len < inside ? len : inside, b, len);
    }
    mPos += static_cast<uint32_t>(len);
    return n;
}

bool JOXDwStringStreamTransport::seek(long p)
{
    if (mStringTaken)
        return false;
    // Clamps p to the range 0 to the size, so read never meets a gap past the end.
    if (p < 0)
        p = 0;
    if (static_cast<unsigned long>(p) > mString.size())
        p = static_cast<long>(mString.size());
    mPos = static_cast<uint32_t>(p);
    return true;
}

bool JOXDwStringStreamTransport::seteof()
{
    // Drops every byte from mPos on.
    if (mPos < mString.size())
        mString.truncate(mPos);
    return true;
}

void JOXDwStringStreamTransport::SetString(const DwString &s)
{
    mString = s;
    mPos = 0;
    mStringTaken = false;
}

void JOXDwStringStreamTransport::SetString(const wchar_t *text)
{
    // Stores the raw bytes of the wide characters without their terminator; a null text gives an
    // empty string.
    mString = text ? DwString(reinterpret_cast<const char *>(text), wcslen(text) * sizeof(wchar_t)) : DwString();
    mPos = 0;
    mStringTaken = false;
}

DwString JOXDwStringStreamTransport::GetString()
{
    // From here on, get, put, read, write and seek refuse until SetString is called.
    mStringTaken = true;
    return mString;
}

const wchar_t *JOXDwStringStreamTransport::GetWideString()
{
    mStringTaken = true;
    // Appends one wchar_t worth of zero bytes, so the returned pointer into mString's buffer ends
    // in a wide terminator.
    mString.append(sizeof(wchar_t), '\0');
    return reinterpret_cast<const wchar_t *>(mString.data());
}

}  // namespace CVREX
