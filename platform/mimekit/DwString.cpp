/* DwString - copy-on-write byte string (see DwString.h).
 *
 * The buffer is a std::string shared between strings; each string is a
 * window (start, length) on it.  Reading never changes a shared buffer;
 * every change first makes the buffer the string's own (detach). */
#include "mimekit/DwString.h"

#include <algorithm>
#include <cstring>

namespace mimekit {

namespace {

/* lower - ASCII lower case of one byte. */
inline unsigned char lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

/* casecmp - ASCII case-insensitive comparison of two byte ranges. */
int casecmp(const char *a, size_t na, const char *b, size_t nb)
{
    size_t n = std::min(na, nb);
    for (size_t i = 0; i < n; ++i) {
        int d = lower(static_cast<unsigned char>(a[i])) - lower(static_cast<unsigned char>(b[i]));
        if (d != 0)
            return d;
    }
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

/* inSet - whether c is one of the bytes of the NUL-terminated set. */
inline bool inSet(char c, const char *set)
{
    return c != '\0' && std::strchr(set, c) != nullptr;
}

}  // namespace

// An empty string holds no buffer, so data() gives "" and reading never touches shared storage.
DwString::DwString() : mStart(0), mLength(0) {}

DwString::DwString(const DwString &other) = default;

DwString::DwString(DwString &&other) noexcept
    : mRep(std::move(other.mRep)), mStart(other.mStart), mLength(other.mLength)
{
    // Leaves the source empty. Its moved-from mRep holds no buffer, so the zeroed start and length
    // keep it consistent.
    other.mStart = 0;
    other.mLength = 0;
}

// The new string is a window on the same buffer, with no copy. pos and len are clamped to the
// source; with length 10, pos 8 and len 5, it starts at other.mStart+8 with length 2. An empty
// result drops the buffer.
DwString::DwString(const DwString &other, size_t pos, size_t len) : mRep(other.mRep), mStart(0), mLength(0)
{
    pos = std::min(pos, other.mLength);
    mStart = other.mStart + pos;
    mLength = std::min(len, other.mLength - pos);
    if (mLength == 0) {
        mRep.reset();
        mStart = 0;
    }
}

DwString::DwString(const char *text) : DwString(text, text ? std::strlen(text) : 0) {}

DwString::DwString(const char *buf, size_t len) : mStart(0), mLength(0)
{
    // A null or zero-length input leaves the string without a buffer instead of allocating an
    // empty one.
    if (buf && len > 0) {
        mRep = std::make_shared<std::string>(buf, len);
        mLength = len;
    }
}

DwString::DwString(size_t n, char c) : mStart(0), mLength(n)
{
    if (n > 0)
        mRep = std::make_shared<std::string>(n, c);
}

DwString::DwString(std::string_view text) : DwString(text.data(), text.size()) {}

DwString::~DwString() = default;

DwString &DwString::operator=(const DwString &other) = default;

DwString &DwString::operator=(DwString &&other) noexcept
{
    if (this != &other) {
        mRep = std::move(other.mRep);
        mStart = other.mStart;
        mLength = other.mLength;
        other.mStart = 0;
        other.mLength = 0;
    }
    return *this;
}

DwString &DwString::operator=(const char *text)
{
    return assign(text);
}

DwString &DwString::operator=(char c)
{
    return assign(&c, 1);
}

const char *DwString::data() const
{
    // The pointer is offset to the window's start. Bytes past mLength may belong to other strings,
    // so callers must bound reads by size(), not by a NUL.
    return mRep ? mRep->data() + mStart : "";
}

const char *DwString::c_str() const
{
    if (!mRep)
        return "";
    if (mStart + mLength != mRep->size()) {
        // A window that stops short of its buffer's end has no NUL after
        // it: give this string a buffer of its own (the shared one is not
        // touched, so other strings are unaffected).
        mRep = std::make_shared<std::string>(mRep->data() + mStart, mLength);
        mStart = 0;
    }
    // Here the window reaches the buffer's end, and std::string always stores a NUL there.
    return mRep->c_str() + mStart;
}

char DwString::operator[](size_t pos) const
{
    // Reading past the end gives '\0' instead of touching the buffer, so unchecked look-ahead by
    // callers stays in bounds.
    return pos < mLength ? mRep->data()[mStart + pos] : '\0';
}

std::string &DwString::detach()
{
    // A copy is made when there is no buffer, when it is shared, or when the window does not cover
    // all of it. Afterwards the buffer is this string's alone and equals its content, so
    // std::string offsets match this string's positions. The extra 16 bytes leave room for small
    // appends.
    if (!mRep || mRep.use_count() != 1 || mStart != 0 || mLength != mRep->size()) {
        auto rep = std::make_shared<std::string>();
        rep->reserve(mLength + 16);
        rep->assign(data(), mLength);
        mRep = std::move(rep);
        mStart = 0;
    }
    return *mRep;
}

void DwString::clear()
{
    // Only this string's reference is released; other strings sharing the buffer keep it.
    mRep.reset();
    mStart = 0;
    mLength = 0;
}

void DwString::reserve(size_t n)
{
    detach().reserve(n);
}

void DwString::resize(size_t n, char c)
{
    // Shrinking goes through truncate, which keeps the shared buffer instead of copying it.
    if (n <= mLength) {
        truncate(n);
        return;
    }
    std::string &s = detach();
    s.resize(n, c);
    mLength = n;
}

void DwString::truncate(size_t n)
{
    if (n >= mLength)
        return;
    mLength = n;  // a shorter window on the same buffer
    // An emptied string releases its buffer instead of keeping a zero-length window on it.
    if (mLength == 0)
        clear();
}

void DwString::swap(DwString &other) noexcept
{
    std::swap(mRep, other.mRep);
    std::swap(mStart, other.mStart);
    std::swap(mLength, other.mLength);
}

DwString &DwString::append(const DwString &s)
{
    return append(s, 0, s.mLength);
}

DwString &DwString::append(const DwString &s, size_t pos, size_t len)
{
    pos = std::min(pos, s.mLength);
    len = std::min(len, s.mLength - pos);
    if (len == 0)
        return *this;
    // Appending to an empty string just takes a window on s, so nothing is copied until a later
    // change.
    if (mLength == 0) {
        *this = DwString(s, pos, len);
        return *this;
    }
    if (&s == this || s.mRep == mRep) {
        DwString keep(s, pos, len);  // detach below may drop the shared buffer
        std::string &d = detach();
        // keep.data() already points at offset pos, so no offset is added here, unlike the other
        // branch.
        d.append(keep.data(), len);
    } else {
        detach().append(s.data() + pos, len);
    }
    mLength += len;
    return *this;
}

DwString &DwString::append(const char *buf, size_t len)
{
    if (!buf || len == 0)
        return *this;
    // buf lies inside our own buffer, which detach or std::string::append may move or free. The
    // bytes are copied first and appended from the copy.
    if (mRep && buf >= mRep->data() && buf < mRep->data() + mRep->size()) {
        DwString keep(buf, len);
        return append(keep);
    }
    detach().append(buf, len);
    mLength += len;
    return *this;
}

DwString &DwString::append(const char *text)
{
    return append(text, text ? std::strlen(text) : 0);
}

DwString &DwString::append(size_t n, char c)
{
    if (n == 0)
        return *this;
    // detach leaves the buffer exactly mLength long, so its growth by n matches the new mLength.
    detach().append(n, c);
    mLength += n;
    return *this;
}

DwString &DwString::assign(const DwString &s)
{
    *this = s;
    return *this;
}

DwString &DwString::assign(const DwString &s, size_t pos, size_t len)
{
    *this = DwString(s, pos, len);
    return *this;
}

DwString &DwString::assign(const char *buf, size_t len)
{
    *this = DwString(buf, len);
    return *this;
}

DwString &DwString::assign(const char *text)
{
    *this = DwString(text);
    return *this;
}

DwString &DwString::insert(size_t pos, const DwString &s)
{
    return replace(pos, 0, s);
}

DwString &DwString::insert(size_t pos, const char *buf, size_t len)
{
    return replace(pos, 0, buf, len);
}

DwString &DwString::insert(size_t pos, size_t n, char c)
{
    return replace(pos, 0, n, c);
}

DwString &DwString::erase(size_t pos, size_t len)
{
    // Erasing is a replace with nothing; the tail case in replace turns it into a truncate.
    return replace(pos, len, "", 0);
}

DwString &DwString::replace(size_t pos, size_t len, const DwString &s)
{
    DwString keep(s);  // s may be this string or share its buffer
    return replace(pos, len, keep.data(), keep.mLength);
}

DwString &DwString::replace(size_t pos, size_t len, const char *buf, size_t n)
{
    // Clamping makes any pos past the end mean "at the end" and any len past the end mean "to the
    // end".
    pos = std::min(pos, mLength);
    len = std::min(len, mLength - pos);
    if (pos == mLength && n == 0)
        return *this;
    if (len == 0 && n == 0)
        return *this;
    // Removing the tail needs no copy. With length 10, erase(7, npos) clamps len to 3, 7+3 == 10,
    // so truncate(7) shortens the window.
    if (pos + len == mLength && n == 0) {
        truncate(pos);
        return *this;
    }
    std::string piece(buf ? buf : "", buf ? n : 0);  // buf may point into our buffer
    std::string &d = detach();
    d.replace(pos, len, piece);
    // The length is read back from the buffer because the piece may be longer or shorter than the
    // span it replaced.
    mLength = d.size();
    if (mLength == 0)
        clear();
    return *this;
}

DwString &DwString::replace(size_t pos, size_t len, const char *text)
{
    return replace(pos, len, text, text ? std::strlen(text) : 0);
}

DwString &DwString::replace(size_t pos, size_t len, size_t n, char c)
{
    std::string piece(n, c);
    return replace(pos, len, piece.data(), n);
}

size_t DwString::copy(char *buf, size_t n, size_t pos) const
{
    if (pos >= mLength)
        return 0;
    size_t count = std::min(n, mLength - pos);
    // No NUL is written after the copied bytes; the return value is the only record of how many
    // were copied.
    std::memcpy(buf, data() + pos, count);
    return count;
}

DwString DwString::substr(size_t pos, size_t len) const
{
    return DwString(*this, pos, len);
}

size_t DwString::find(const DwString &s, size_t pos) const
{
    return find(s.data(), pos, s.mLength);
}

size_t DwString::find(const char *buf, size_t pos, size_t n) const
{
    // The search must fit inside the window. An empty needle matches at pos, even when pos equals
    // the length.
    if (pos > mLength || n > mLength - pos)
        return npos;
    if (n == 0)
        return pos;
    const char *base = data();
    const void *hit = memmem(base + pos, mLength - pos, buf, n);
    // The hit is turned into an offset from the window's start, not from the shared buffer's
    // start.
    return hit ? static_cast<size_t>(static_cast<const char *>(hit) - base) : npos;
}

size_t DwString::find(const char *text, size_t pos) const
{
    return find(text, pos, std::strlen(text));
}

size_t DwString::find(char c, size_t pos) const
{
    if (pos >= mLength)
        return npos;
    const char *base = data();
    const void *hit = std::memchr(base + pos, c, mLength - pos);
    return hit ? static_cast<size_t>(static_cast<const char *>(hit) - base) : npos;
}

size_t DwString::rfind(const DwString &s, size_t pos) const
{
    return rfind(s.data(), pos, s.mLength);
}

size_t DwString::rfind(const char *buf, size_t pos, size_t n) const
{
    if (n > mLength)
        return npos;
    // The start is clamped so a match fits in the window. With length 10, a 3-byte needle and pos
    // npos, the first try is at 7.
    size_t i = std::min(pos, mLength - n);
    const char *base = data();
    for (;;) {
        if (std::memcmp(base + i, buf, n) == 0)
            return i;
        // The loop stops at 0 explicitly because decrementing an unsigned index there would wrap
        // around.
        if (i == 0)
            return npos;
        --i;
    }
}

size_t DwString::rfind(const char *text, size_t pos) const
{
    return rfind(text, pos, std::strlen(text));
}

size_t DwString::rfind(char c, size_t pos) const
{
    return rfind(&c, pos, 1);
}

size_t DwString::find_first_of(const char *set, size_t pos) const
{
    for (size_t i = pos; i < mLength; ++i)
        if (inSet(data()[i], set))
            return i;
    return npos;
}

size_t DwString::find_first_not_of(const char *set, size_t pos) const
{
    for (size_t i = pos; i < mLength; ++i)
        if (!inSet(data()[i], set))
            return i;
    return npos;
}

size_t DwString::find_last_of(const char *set, size_t pos) const
{
    if (mLength == 0)
        return npos;
    // The index runs from the clamped position down to 0. It is tested before the decrement, so i
    // never wraps. With length 5 and pos npos, it checks 4, 3, 2, 1, 0.
    for (size_t i = std::min(pos, mLength - 1) + 1; i-- > 0;)
        if (inSet(data()[i], set))
            return i;
    return npos;
}

size_t DwString::find_last_not_of(const char *set, size_t pos) const
{
    if (mLength == 0)
        return npos;
    for (size_t i = std::min(pos, mLength - 1) + 1; i-- > 0;)
        if (!inSet(data()[i], set))
            return i;
    return npos;
}

int DwString::compare(const DwString &s) const
{
    // A plain byte comparison over each length, so embedded NULs count and case matters.
    return view().compare(s.view());
}

int DwString::compare(const char *text) const
{
    return view().compare(std::string_view(text ? text : ""));
}

void DwString::ConvertToLowerCase()
{
    if (mLength == 0)
        return;
    // Bytes are changed in place, so the buffer is made private first. An empty string returns
    // early so no buffer is created.
    for (char &c : detach())
        c = static_cast<char>(lower(static_cast<unsigned char>(c)));
}

void DwString::ConvertToUpperCase()
{
    if (mLength == 0)
        return;
    for (char &c : detach())
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
}

void DwString::Trim()
{
    // With "  ab \n", b is 2 and e is 3, so the result is a window "ab" on the same buffer. A
    // string of only blanks becomes empty.
    size_t b = find_first_not_of(" \t\r\n");
    if (b == npos) {
        clear();
        return;
    }
    size_t e = find_last_not_of(" \t\r\n");
    *this = substr(b, e - b + 1);
}

DwString operator+(const DwString &a, const DwString &b)
{
    DwString r;
    r.reserve(a.size() + b.size());
    r.append(a);
    r.append(b);
    return r;
}

DwString operator+(const char *a, const DwString &b)
{
    return DwString(a) + b;
}
DwString operator+(const DwString &a, const char *b)
{
    return a + DwString(b);
}
DwString operator+(char a, const DwString &b)
{
    return DwString(1, a) + b;
}
DwString operator+(const DwString &a, char b)
{
    return a + DwString(1, b);
}
bool operator==(const DwString &a, const DwString &b)
{
    return a.view() == b.view();
}
bool operator==(const DwString &a, const char *b)
{
    // A null pointer compares equal to an empty string.
    return a.view() == std::string_view(b ? b : "");
}
bool operator==(const char *a, const DwString &b)
{
    return b == a;
}
bool operator!=(const DwString &a, const DwString &b)
{
    return !(a == b);
}
bool operator!=(const DwString &a, const char *b)
{
    return !(a == b);
}
bool operator!=(const char *a, const DwString &b)
{
    return !(b == a);
}
bool operator<(const DwString &a, const DwString &b)
{
    return a.view() < b.view();
}

int DwStrcasecmp(const DwString &a, const DwString &b)
{
    // casecmp returns the difference of the first bytes that differ after lowering. Otherwise a
    // shorter string sorts first: "ab" vs "AB" gives 0, "ab" vs "abc" gives -1.
    return casecmp(a.data(), a.size(), b.data(), b.size());
}

int DwStrcasecmp(const DwString &a, const char *b)
{
    return casecmp(a.data(), a.size(), b, std::strlen(b));
}

int DwStrcasecmp(const char *a, const DwString &b)
{
    return casecmp(a, std::strlen(a), b.data(), b.size());
}

int DwStrncasecmp(const DwString &a, const DwString &b, size_t n)
{
    // Each side is cut to n bytes before comparing. With n 3, "Content" vs "CON" compares "Con"
    // with "CON" and gives 0.
    return casecmp(a.data(), std::min(n, a.size()), b.data(), std::min(n, b.size()));
}

int DwStrncasecmp(const DwString &a, const char *b, size_t n)
{
    // b must be non-null, because its length comes from strlen.
    return casecmp(a.data(), std::min(n, a.size()), b, std::min(n, std::strlen(b)));
}

}  // namespace mimekit
