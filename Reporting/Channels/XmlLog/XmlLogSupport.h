/* XmlLogSupport - the XML log channel's small helpers: the syslog seam, the
 * clock seam, the attribute escaping and the bounded byte buffer.
 *
 * Escaping promises well-formed UTF-8 XML attribute text for any input:
 * markup characters become entities, control characters become "\0xNN",
 * and wide values that are no Unicode scalar value (lone surrogates, values
 * above U+10FFFF, U+FFFE/U+FFFF) become U+FFFD. */
#ifndef XMLLOG_SUPPORT_H
#define XMLLOG_SUPPORT_H

#include <cstddef>
#include <ctime>
#include <new>
#include <string>

namespace xmllog {

using LogSink = void (*)(int priority, const char *message);
using Clock = time_t (*)();

/* log - format a message and hand it to the sink (syslog by default). */
void log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* setLogSink - replace the sink (tests); null restores syslog. */
void setLogSink(LogSink sink);
/* now - the current time through the clock seam. */
time_t now();
/* setClock - replace the clock (tests); null restores time(). */
void setClock(Clock clock);

/* escapeWide - append the escaped form of a wide value (to its 0). */
void escapeWide(std::string &out, const wchar_t *value);
/* escapeNarrow - append the escaped form of an 8-bit value (to its 0). */
void escapeNarrow(std::string &out, const char *value);

/* XMLBuffer - bytes collected for one later write, never above its limit.
 * Invariant: length() <= limit(); a refused addition leaves it unchanged. */
class XMLBuffer {
public:
    explicit XMLBuffer(std::size_t limit = static_cast<std::size_t>(-1)) : m_limit(limit) {}
    virtual ~XMLBuffer() = default;
    XMLBuffer(const XMLBuffer &) = delete;
    XMLBuffer &operator=(const XMLBuffer &) = delete;

    /* AddToBuffer - append n bytes; false for none, or past the limit. */
    bool AddToBuffer(const unsigned char *bytes, std::size_t n);
    bool AddToBuffer(const std::string &text)
    {
        return AddToBuffer(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    }
    /* AddWith - let fill append to the content; kept only when it added
     * something and stays within the limit (else the content is as before). */
    template <class Fill>
    bool AddWith(Fill &&fill)
    {
        const std::size_t was = m_data.size();
        try {
            fill(m_data);
        } catch (const std::bad_alloc &) {
            m_data.resize(was);
            return false;
        }
        if (m_data.size() == was || m_data.size() > m_limit) {
            m_data.resize(was);
            return false;
        }
        return true;
    }
    const char *getContent() const { return m_data.empty() ? nullptr : m_data.data(); }
    std::size_t getLength() const { return m_data.size(); }
    std::size_t limit() const { return m_limit; }
    /* reset - drop the content and release the memory. */
    void reset() { std::string().swap(m_data); }
    /* clear - drop the content, keeping the memory for the next one. */
    void clear() { m_data.clear(); }

private:
    std::string m_data;
    std::size_t m_limit;
};

}  // namespace xmllog

#endif
