/* JOXDwStringStreamTransport - an in-memory byte stream over a MIME kit
 * string.  The MIME plug-in carries decoded header texts (wide), decoded
 * part contents (narrow, wide or raw bytes) and whole message texts in it;
 * the mail daemon hands a message held in memory to the scan policy in it
 * and takes the rewritten message back out of it.
 *
 * Promises: a plain cursor over a growable byte string: writes inside the
 * string overwrite, writes at its end append, positions are clamped to the
 * string; the caller's string is never changed.  With EndPadding::TwoNuls,
 * put and write past the end leave two NUL bytes after the position (a
 * following write or seteof removes them), so that readers of narrow text
 * that stop at a NUL find its end.  Once the content was handed out
 * (GetString, GetWideString) every positional operation fails until
 * SetString loads it again, so the wide terminator that GetWideString
 * appends is never read back as data.
 * Refuses: writes to a read-only stream. */
#ifndef JOX_JOXDWSTRINGSTREAMTRANSPORT_H
#define JOX_JOXDWSTRINGSTREAMTRANSPORT_H

#include <string>

#include "IJOXStreamTransport.h"
#include "mimekit/DwString.h"

namespace joxsdk {

class JOXDwStringStreamTransport : public IJOXStreamTransport, public IJOXContiguousBytes {
public:
    using DwString = mimekit::DwString;
    /* EndPadding - what a write past the end leaves after the position. */
    enum class EndPadding { None, TwoNuls };

    JOXDwStringStreamTransport(const DwString &text, RecommendedBaseType base,
                               EndPadding padding = EndPadding::None);
    explicit JOXDwStringStreamTransport(RecommendedBaseType base, EndPadding padding = EndPadding::None);
    ~JOXDwStringStreamTransport() override;
    JOXDwStringStreamTransport(const JOXDwStringStreamTransport &) = delete;
    JOXDwStringStreamTransport &operator=(const JOXDwStringStreamTransport &) = delete;

    bool get(unsigned char &c) override;
    bool put(unsigned char c) override;
    long read(unsigned char *buffer, long n) override;
    long write(const unsigned char *buffer, long n) override;
    bool close() override { return true; }
    bool CanSeekTell() override { return true; }
    bool CanReportLength() override { return true; }
    bool seek(long position) override;
    long tell() override { return m_nPosition; }
    long size() override { return static_cast<long>(m_content.size()); }
    bool seteof() override;
    void SetRecommendedBase(RecommendedBaseType base) override { m_base = base; }
    RecommendedBaseType GetRecommendedBase() override { return m_base; }
    bool IsReadOnly() override { return m_bReadOnly; }
    void SetReadOnly(bool readOnly) override { m_bReadOnly = readOnly; }

    /* IsOpen - always open. */
    bool IsOpen() const { return true; }
    /* SetString - load bytes; position 0, usable again. */
    void SetString(const DwString &text);
    /* SetString - load a wide text as its 32-bit characters (no NUL). */
    void SetString(const wchar_t *text);
    /* SetWideString - load n wide characters (NULs inside kept). */
    void SetWideString(const wchar_t *text, size_t n);
    /* GetString - hand the content out (a copy). */
    DwString GetString();
    /* GetWideString - hand the content out as a NUL-terminated wide text. */
    const wchar_t *GetWideString();
    /* ContiguousBytes - the bytes in place for readers; none once handed out. */
    const unsigned char *ContiguousBytes(long &size) override
    {
        size = m_bHandedOut ? 0 : static_cast<long>(m_content.size());
        return m_bHandedOut ? nullptr : reinterpret_cast<const unsigned char *>(m_content.data());
    }
    /* Content - a copy of the bytes, without handing them out. */
    DwString Content() const { return DwString(m_content.data(), m_content.size()); }

private:
    bool m_bReadOnly = false;
    std::string m_content;  // grows in place: writers append block by block
    long m_nPosition = 0;
    bool m_bHandedOut = false;
    RecommendedBaseType m_base;
    EndPadding m_padding;
    std::basic_string<wchar_t> m_wide;  // the wide form GetWideString answers
};

}  // namespace joxsdk

#endif
