/* MIMEHeaderDecoder - header values to wide text, and the recognisers of
 * text embedded in unlabelled bodies.
 *
 * CEmbeddedTextIdentifier finds byte-order marks, JIS escape sequences and
 * UTF-7 runs in a narrow text of known length.  CMIMEProtocolHeaderDecoder
 * classifies a header value once (RFC 2047 encoded words, raw JIS, raw
 * UTF-7, raw 8-bit bytes of the default charset, or plain) and decodes it
 * on request; each encoded word becomes a small text part that the
 * composite decoder reads like a body.
 * Promises: white space between two adjacent encoded words is dropped (RFC
 * 2047), elsewhere it is kept; a malformed word ends the decoding and the
 * rest of the value is kept as it stands; nothing of the value is lost.
 * Refuses: a word that no protocol can decode raises
 * CBadMIMEConversionException out of DecodeHeaderString. */
#ifndef MIMECHARSET_MIMEHEADERDECODER_H
#define MIMECHARSET_MIMEHEADERDECODER_H

#include <string>
#include <string_view>

#include "CMutableString.h"
#include "MIMEProtocol.h"

namespace mimecharset {

class CEmbeddedTextIdentifier {
public:
    static const char *const JIS_START[];
    static const int JIS_TOKEN_COUNT = 4;

    /* The text must outlive the identifier. */
    explicit CEmbeddedTextIdentifier(const char *text);
    CEmbeddedTextIdentifier(const char *text, size_t length);
    virtual ~CEmbeddedTextIdentifier();

    /* Byte-order marks at the start: FE FF, FF FE, EF BB BF. */
    virtual bool ContainsUnicodeBigFile();
    virtual bool ContainsUnicodeLittleFile();
    virtual bool ContainsUTF8File();
    /* ContainsJis - one of JIS_START after the first ESC byte. */
    bool ContainsJis();
    /* ContainsUTF7 - a "+...-" run of the UTF-7 alphabet. */
    bool ContainsUTF7();
    static bool TestUTF7Char(char c);
    /* FindFirstUTF7 - position of the first UTF-7 run at or after from,
     * end bounding it (npos: the first "-" after the "+"); npos if none. */
    static size_t FindFirstUTF7(std::string_view text, size_t from, size_t end);

protected:
    bool m_bigEndian = false;
    bool m_littleEndian = false;
    bool m_utf8 = false;
    std::string_view m_text;
    bool m_containsJis = false;
    bool m_containsUTF7 = false;
    size_t m_firstUTF7 = std::string_view::npos;
};

class CEncodedHeaderTriplet;

class CMIMEProtocolHeaderDecoder : public CEmbeddedTextIdentifier {
public:
    static const char TOKEN_START[];

    /* text: the value as the message holds it; defaultCharset may be null. */
    CMIMEProtocolHeaderDecoder(const char *text, const char *defaultCharset);
    ~CMIMEProtocolHeaderDecoder() override;

    /* DecodeHeaderString - the decoded value; DecodedLength() characters. */
    virtual const wchar_t *DecodeHeaderString();
    unsigned DecodedLength() const { return m_result.GetLength(); }
    virtual bool IsUnicodeHeader();
    virtual bool IsSimpleHeader();
    virtual void DecodeJis();
    virtual void EvaluateDataType();
    virtual void DecodeBySections();
    void DecodeUTF7();
    void DecodeCharSet();
    bool Contains8Bit();

    static void EnableRawUTF7Support(bool on) { g_RawUTF7Enabled = on; }
    static void EnableRawJISSupport(bool on) { g_RawJISEnabled = on; }
    static void EnableRaw8BitSupport(bool on) { g_Raw8BitEnabled = on; }

private:
    /* DecodeWord - one word's text through the decoder, appended to out. */
    void DecodeWord(CEncodedHeaderTriplet &word, std::wstring &out);

    static bool g_RawUTF7Enabled;
    static bool g_RawJISEnabled;
    static bool g_Raw8BitEnabled;

    bool m_encodedWords = false;
    bool m_8bit = false;
    CCompositeMessageDecoder m_decoder{true};
    joxsdk::CMutableString m_result;
    std::string m_defaultCharset;
};

/* CEncodedHeaderTriplet - one "=?charset?X?text?=" word as a text part. */
class CEncodedHeaderTriplet {
public:
    /* text: the whole value; start: the position of the word's "=?". */
    CEncodedHeaderTriplet(std::string_view text, size_t start);
    virtual ~CEncodedHeaderTriplet();
    /* GetAsMessagePart - a text/plain part in the word's charset whose
     * transfer encoding undoes B or Q. */
    virtual mimekit::DwBodyPart &GetAsMessagePart();
    /* SeparateSections - the position after the word, npos if malformed. */
    virtual size_t SeparateSections();
    virtual size_t ExtractRawValue(size_t p);
    virtual size_t ExtractEncoding(size_t p);
    virtual size_t ExtractCharSet(size_t p);
    const std::string &Charset() const { return m_charset; }
    const std::string &RawValue() const { return m_raw; }
    char Encoding() const { return m_encoding; }

private:
    mimekit::DwBodyPart m_part;
    std::string_view m_text;
    size_t m_start;
    char m_encoding = 0;
    std::string m_raw;
    std::string m_charset;
};

}  // namespace mimecharset

#endif
