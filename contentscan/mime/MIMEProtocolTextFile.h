/* MIMEProtocolTextFile - bodies whose label does not settle how to read
 * them.
 *
 * CMIMEProtocolExtraASCII (first in the chain) reads us-ascii and
 * iso-8859-1 parts as narrow text, and looks into parts without a
 * Content-Type field for embedded JIS or UTF-7 (uuencoded files excepted).
 * CMIMEProtocolTextFile (last in the chain) reads text/plain parts without
 * a charset by their byte-order mark (UTF-8, UTF-16 either way), else by
 * embedded JIS or UTF-7, else as Shift-JIS.
 * Promises: a text file is always decoded whole: when it is not well-formed
 * Shift-JIS, or its decoder fails, it is read as Latin-1, so "café au lait"
 * reaches the scanners as it was written.
 * Refuses: nothing; the extra-ASCII protocol passes its delegate's
 * exceptions on. */
#ifndef MIMECHARSET_MIMEPROTOCOLTEXTFILE_H
#define MIMECHARSET_MIMEPROTOCOLTEXTFILE_H

#include <memory>
#include <string>

#include "MIMEProtocolBasic.h"

namespace mimecharset {

class CMIMEProtocolExtraASCII : public CMIMEProtocolDefault {
public:
    CMIMEProtocolExtraASCII();
    ~CMIMEProtocolExtraASCII() override;
    unsigned Size() override;
    bool CanDecodeUnicode() override;
    bool CanDecodeASCII() override;
    const wchar_t *DecodeBodyUnicode() override;
    void Clear() override;
    /* TestContent - embedded UTF-7 or JIS in an untyped body, tested once. */
    bool TestContent();

protected:
    /* DecodeThroughDelegate - the delegate's wide text as the result. */
    const wchar_t *DecodeThroughDelegate();

    std::wstring m_text;
    std::unique_ptr<CMIMEProtocol> m_delegate;
    bool m_containsUTF7 = false;
    bool m_containsJIS = false;
    bool m_tested = false;
};

class CMIMEProtocolTextFile : public CMIMEProtocolExtraASCII {
public:
    CMIMEProtocolTextFile();
    ~CMIMEProtocolTextFile() override;
    bool CanDecodeUnicode() override;
    bool CanDecodeASCII() override;
    const wchar_t *DecodeBodyUnicode() override;
    void Clear() override;
    /* TestContent - byte-order marks, JIS or UTF-7 in the decoded body. */
    virtual bool TestContent();
    /* IsTextFile - a text/plain part without a charset parameter. */
    virtual bool IsTextFile();
    /* DecodeAsRawUnicode - the body as UTF-16; the mark stays as U+FEFF. */
    void DecodeAsRawUnicode(bool bigEndian);

private:
    bool m_utf16be = false;
    bool m_utf16le = false;
    bool m_utf8file = false;
    bool m_fileTested = false;
};

}  // namespace mimecharset

#endif
