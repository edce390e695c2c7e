/* XmlLogSupport - syslog and clock seams, escaping, bounded buffer. */
#include "XmlLogSupport.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <new>
#include <cstdio>

namespace xmllog {

namespace {

std::atomic<LogSink> g_sink{nullptr};
std::atomic<Clock> g_clock{nullptr};

/* append_utf8 - the UTF-8 form of one Unicode scalar value. */
void append_utf8(std::string &out, unsigned long cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

/* append_entity - true when c is one of the five markup characters. */
bool append_entity(std::string &out, unsigned long c)
{
    switch (c) {
    case '&':
        out += "&amp;";
        return true;
    case '<':
        out += "&lt;";
        return true;
    case '>':
        out += "&gt;";
        return true;
    case '"':
        out += "&quot;";
        return true;
    case '\'':
        out += "&apos;";
        return true;
    default:
        return false;
    }
}

/* is_plain - a printable ASCII character that needs no escaping. */
inline bool is_plain(unsigned char c)
{
    return c > 31 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
}

/* append_control - "\0xNN" for a control character (XML has no form for
 * most of them, and a raw line break would split the record). */
void append_control(std::string &out, unsigned long c)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\0x%02X", static_cast<unsigned>(c));
    out += hex;
}

}  // namespace

void log(int priority, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (LogSink sink = g_sink.load())
        sink(priority, text);
    else
        syslog(priority, "%s", text);
}

void setLogSink(LogSink sink)
{
    g_sink = sink;
}

time_t now()
{
    Clock c = g_clock.load();
    return c ? c() : std::time(nullptr);
}

void setClock(Clock clock)
{
    g_clock = clock;
}

void escapeWide(std::string &out, const wchar_t *value)
{
    if (!value)
        return;
    const unsigned long replacement = 0xFFFD;
    for (const wchar_t *p = value; *p; ++p) {
        // A run of characters that stand as they are goes in at once.
        const wchar_t *plain = p;
        while (*p > 0 && *p < 0x80 && is_plain(static_cast<unsigned char>(*p)))
            ++p;
        if (p != plain) {
            std::size_t at = out.size();
            out.resize(at + static_cast<std::size_t>(p - plain));
            for (const wchar_t *q = plain; q != p; ++q)
                out[at++] = static_cast<char>(*q);
        }
        if (!*p)
            break;
        unsigned long c = static_cast<unsigned long>(static_cast<uint32_t>(*p));
        if (c >= 0x80000000UL) {
            out += ' ';
        } else if (c >= 1 && c <= 31) {
            append_control(out, c);
        } else if (append_entity(out, c)) {
        } else if (c >= 0xD800 && c <= 0xDBFF) {
            unsigned long next = static_cast<uint32_t>(p[1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00));
                ++p;
            } else {
                append_utf8(out, replacement);  // a half pair is no character
            }
        } else if ((c >= 0xDC00 && c <= 0xDFFF) || c > 0x10FFFF || c == 0xFFFE || c == 0xFFFF) {
            append_utf8(out, replacement);
        } else {
            append_utf8(out, c);
        }
    }
}

void escapeNarrow(std::string &out, const char *value)
{
    if (!value)
        return;
    for (const char *p = value; *p; ++p) {
        // A run of characters that stand as they are goes in at once.
        const char *plain = p;
        while (is_plain(static_cast<unsigned char>(*p)))
            ++p;
        if (p != plain)
            out.append(plain, static_cast<std::size_t>(p - plain));
        if (!*p)
            break;
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 31) {
            append_control(out, c);
        } else if (append_entity(out, c)) {
        } else if (c >= 0x80) {
            char ref[8];
            std::snprintf(ref, sizeof ref, "%s%02x%c", "&#x", c, ';');
            out += ref;
        } else {
            out += static_cast<char>(c);
        }
    }
}

bool XMLBuffer::AddToBuffer(const unsigned char *bytes, std::size_t n)
{
    if (!bytes || n == 0)
        return false;
    if (n > m_limit || m_data.size() > m_limit - n)
        return false;
    try {
        m_data.append(reinterpret_cast<const char *>(bytes), n);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

}  // namespace xmllog
