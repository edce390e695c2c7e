/* MIMEProtocolBasic - the protocols that need no table: transfer decoding
 * alone (CMIMEProtocolDefault), ASCII and Latin-1 parts
 * (CMIMEProtocolUS_ASCII), UTF-7 and UTF-8.
 *
 * Promises: the whole body is decoded, NUL bytes included; UTF-16 surrogate
 * pairs in UTF-7 become one character.
 * Refuses: malformed UTF-8 (any sequence that is not well-formed, four-byte
 * sequences excepted, which are decoded) and malformed UTF-7 throw
 * CBadMIMEConversionException, so that the composite decoder hands the body
 * to a later protocol (ICU), which substitutes U+FFFD. */
#ifndef MIMECHARSET_MIMEPROTOCOLBASIC_H
#define MIMECHARSET_MIMEPROTOCOLBASIC_H

#include <string>

#include "MIMEProtocol.h"

namespace mimecharset {

/* CMIMEProtocolDefault - the transfer-decoded body as narrow text. */
class CMIMEProtocolDefault : public CMIMEProtocol {
public:
    CMIMEProtocolDefault() = default;
    ~CMIMEProtocolDefault() override;
    unsigned Size() override;
    bool CanDecodeUnicode() override;
    bool CanDecodeASCII() override;
    const wchar_t *DecodeBodyUnicode() override;
    const char *DecodeBodyASCII() override;
    void Clear() override;
    /* DecodeDefault - text with the part's transfer encoding undone. */
    virtual DwString DecodeDefault(const DwString &text);
    /* TestASCII - untyped or text part, not labelled as a UTF. */
    virtual bool TestASCII();

protected:
    DwString m_decoded;
};

/* CMIMEProtocolUS_ASCII - parts labelled us-ascii or iso-8859-1, or untyped. */
class CMIMEProtocolUS_ASCII : public CMIMEProtocolDefault {
public:
    bool TestASCII() override;
};

/* CMIMEProtocolUTF7 - bodies labelled utf-7. */
class CMIMEProtocolUTF7 : public CMIMEProtocol {
public:
    static const char ModifiedBase64[];

    ~CMIMEProtocolUTF7() override;
    unsigned Size() override;
    bool CanDecodeUnicode() override;
    bool CanDecodeASCII() override;
    const wchar_t *DecodeBodyUnicode() override;
    const char *DecodeBodyASCII() override;
    void Clear() override;
    virtual bool TestUTF7();

    /* ConvertFromUTF7 - UTF-7 text to wide text; throws when malformed. */
    static std::wstring ConvertFromUTF7(const std::string &text);
    /* EndOfSection - c is in set (outside false) or not in it (outside true). */
    static bool EndOfSection(char c, const char *set, bool outside);

private:
    std::wstring m_decoded;
    bool m_haveDecoded = false;
};

/* CMIMEProtocolUTF8 - bodies labelled utf-8, utf-2 or unicode-1-1. */
class CMIMEProtocolUTF8 : public CMIMEProtocol {
public:
    ~CMIMEProtocolUTF8() override;
    unsigned Size() override;
    bool CanDecodeUnicode() override;
    bool CanDecodeASCII() override;
    const wchar_t *DecodeBodyUnicode() override;
    const char *DecodeBodyASCII() override;
    void Clear() override;
    virtual bool TestUTF8();

    /* DecodeUTF8 - n bytes of UTF-8 into out; false when malformed. */
    static bool DecodeUTF8(const char *text, size_t n, std::wstring &out);

private:
    std::wstring m_decoded;
    bool m_haveDecoded = false;
};

}  // namespace mimecharset

#endif
