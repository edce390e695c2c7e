/* CHeaderString - the value of one header field, narrow as the message holds
 * it (possibly RFC 2047 encoded words), wide as decoded text.
 *
 * Promises: the wide form of a narrow value is the header decoder's result
 * (encoded words and raw 8-bit text in the default charset); the narrow form
 * of a wide value writes every stretch that is not plain 7-bit text as UTF-8
 * base64 encoded words, each short enough for one line, and folds before a
 * word once the whole value would pass 70 bytes.
 * Refuses: nothing; decoding failures of the header decoder
 * (CBadMIMEConversionException) pass to the caller. */
#ifndef MIMEPLUGIN_HEADERSTRING_H
#define MIMEPLUGIN_HEADERSTRING_H

#include <string>

#include "CMutableString.h"

namespace mimeplugin {

class CHeaderString : public joxsdk::CMutableString {
public:
    CHeaderString();
    explicit CHeaderString(const wchar_t *text);
    CHeaderString(const char *text, const char *charset);
    ~CHeaderString() override;

    unsigned int GetLength() const override;
    bool IsConversionLoss() override { return false; }
    bool ContainsUnicode() override;
    const char *GetAnsiValue() override;
    const wchar_t *GetWideValue() override;
    virtual unsigned int GetUnicodeLength() { return GetLength(); }
    virtual unsigned int GetAnsiLength() { return 0; }

    /* WideText - the wide form with its real length (NULs inside kept). */
    std::wstring WideText();

    /* NewRFC2047EncodedRepresentation - a new narrow text in header coding;
     * the caller frees it with delete[]. */
    static char *NewRFC2047EncodedRepresentation(const wchar_t *const &text);
    /* EncodedRepresentation - the same as a string. */
    static std::string EncodedRepresentation(const std::wstring &text);

private:
    bool m_bEncoded = false;
    std::string m_strDefaultCharset;
};

}  // namespace mimeplugin

#endif
