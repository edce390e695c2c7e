/* DwString - the MIME kit's byte string.
 *
 * Binary-safe (NUL bytes are ordinary bytes) and copy-on-write: copies and
 * substrings share one buffer until one of them is changed, so a parsed
 * message's nodes are views of the message text and parsing copies nothing.
 * c_str() always answers a NUL-terminated text (a substring view that does
 * not end where its buffer ends is copied first).
 *
 * Promises: a change to one string is never seen through another; positions
 * past the end are clamped (no exception, no undefined read).
 * Refuses: nothing; npos or an over-long length means "to the end".
 * A string belongs to one thread at a time; strings sharing a buffer may
 * live on different threads (the buffer is only ever read once shared). */
#ifndef MIMEKIT_DWSTRING_H
#define MIMEKIT_DWSTRING_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace mimekit {

class DwString {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    DwString();
    DwString(const DwString &other);
    DwString(DwString &&other) noexcept;
    DwString(const DwString &other, size_t pos, size_t len = npos);
    DwString(const char *text);
    DwString(const char *buf, size_t len);
    DwString(size_t n, char c);
    explicit DwString(std::string_view text);
    ~DwString();

    DwString &operator=(const DwString &other);
    DwString &operator=(DwString &&other) noexcept;
    DwString &operator=(const char *text);
    DwString &operator=(char c);

    size_t size() const { return mLength; }
    size_t length() const { return mLength; }
    bool empty() const { return mLength == 0; }
    /* data - the bytes, not necessarily NUL-terminated. */
    const char *data() const;
    /* c_str - the bytes followed by a NUL. */
    const char *c_str() const;
    /* operator[] - the byte at pos; NUL for pos at or past the end. */
    char operator[](size_t pos) const;
    char at(size_t pos) const { return (*this)[pos]; }
    std::string_view view() const { return std::string_view(data(), mLength); }
    std::string str() const { return std::string(data(), mLength); }

    void clear();
    void reserve(size_t n);
    void resize(size_t n, char c = '\0');
    /* truncate - keep the first n bytes (nothing when n >= size()). */
    void truncate(size_t n);
    void swap(DwString &other) noexcept;

    DwString &append(const DwString &s);
    DwString &append(const DwString &s, size_t pos, size_t len);
    DwString &append(const char *buf, size_t len);
    DwString &append(const char *text);
    DwString &append(size_t n, char c);
    DwString &operator+=(const DwString &s) { return append(s); }
    DwString &operator+=(const char *text) { return append(text); }
    DwString &operator+=(char c) { return append(1, c); }

    DwString &assign(const DwString &s);
    DwString &assign(const DwString &s, size_t pos, size_t len);
    DwString &assign(const char *buf, size_t len);
    DwString &assign(const char *text);

    DwString &insert(size_t pos, const DwString &s);
    DwString &insert(size_t pos, const char *buf, size_t len);
    DwString &insert(size_t pos, size_t n, char c);
    DwString &erase(size_t pos = 0, size_t len = npos);
    DwString &replace(size_t pos, size_t len, const DwString &s);
    DwString &replace(size_t pos, size_t len, const char *buf, size_t n);
    DwString &replace(size_t pos, size_t len, const char *text);
    DwString &replace(size_t pos, size_t len, size_t n, char c);

    /* copy - copy at most n bytes from pos into buf; answers the count. */
    size_t copy(char *buf, size_t n, size_t pos = 0) const;
    /* substr - a view sharing this string's buffer. */
    DwString substr(size_t pos = 0, size_t len = npos) const;

    size_t find(const DwString &s, size_t pos = 0) const;
    size_t find(const char *buf, size_t pos, size_t n) const;
    size_t find(const char *text, size_t pos = 0) const;
    size_t find(char c, size_t pos = 0) const;
    size_t rfind(const DwString &s, size_t pos = npos) const;
    size_t rfind(const char *buf, size_t pos, size_t n) const;
    size_t rfind(const char *text, size_t pos = npos) const;
    size_t rfind(char c, size_t pos = npos) const;
    size_t find_first_of(const char *set, size_t pos = 0) const;
    size_t find_first_not_of(const char *set, size_t pos = 0) const;
    size_t find_last_of(const char *set, size_t pos = npos) const;
    size_t find_last_not_of(const char *set, size_t pos = npos) const;

    int compare(const DwString &s) const;
    int compare(const char *text) const;

    /* ConvertToLowerCase, ConvertToUpperCase - ASCII letters only. */
    void ConvertToLowerCase();
    void ConvertToUpperCase();
    /* Trim - remove leading and trailing white space (SP, TAB, CR, LF). */
    void Trim();

private:
    /* detach - make the buffer this string's own, holding exactly its bytes. */
    std::string &detach();

    mutable std::shared_ptr<std::string> mRep;
    mutable size_t mStart;
    size_t mLength;
};

DwString operator+(const DwString &a, const DwString &b);
DwString operator+(const char *a, const DwString &b);
DwString operator+(const DwString &a, const char *b);
DwString operator+(char a, const DwString &b);
DwString operator+(const DwString &a, char b);
bool operator==(const DwString &a, const DwString &b);
bool operator==(const DwString &a, const char *b);
bool operator==(const char *a, const DwString &b);
bool operator!=(const DwString &a, const DwString &b);
bool operator!=(const DwString &a, const char *b);
bool operator!=(const char *a, const DwString &b);
bool operator<(const DwString &a, const DwString &b);

/* DwStrcasecmp - ASCII case-insensitive comparison (<0, 0, >0). */
int DwStrcasecmp(const DwString &a, const DwString &b);
int DwStrcasecmp(const DwString &a, const char *b);
int DwStrcasecmp(const char *a, const DwString &b);
/* DwStrncasecmp - the same over at most n bytes. */
int DwStrncasecmp(const DwString &a, const DwString &b, size_t n);
int DwStrncasecmp(const DwString &a, const char *b, size_t n);

}  // namespace mimekit

#endif
