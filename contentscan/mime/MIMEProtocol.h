/* MIMEProtocol - the charset decoders ("protocols") of the MIME plug-in and
 * the composite decoder that chains them.
 *
 * A protocol is bound to one part of a parsed message (SetMessage), says
 * whether it recognises the part (CanDecodeASCII, CanDecodeUnicode) and
 * decodes its body to narrow or wide text.  The composite decoder asks its
 * chain in order; the first protocol that recognises a part decodes it, and
 * when that one fails the later protocols get their turn.
 *
 * Promises: a decoded result is owned by the protocol that made it and is
 * valid until that protocol is cleared or rebound.  Results carry their
 * length: Size() counts every byte or character, and a result may hold NUL
 * (U+0000) before its end, so callers read Size() units, not up to a NUL.
 * Refuses: every failure to decode is one exception,
 * CBadMIMEConversionException; nothing is decoded by guesswork from a part
 * that no protocol recognises. */
#ifndef MIMECHARSET_MIMEPROTOCOL_H
#define MIMECHARSET_MIMEPROTOCOL_H

#include <memory>
#include <vector>

#include "mimekit/DwEntity.h"
#include "mimekit/DwString.h"

namespace mimecharset {

using mimekit::DwBody;
using mimekit::DwEntity;
using mimekit::DwString;

/* CBadMIMEConversionException - the one failure of every decoder. */
class CBadMIMEConversionException {
public:
    virtual const wchar_t *GetMessageW() const;
    virtual const char *GetMessageA() const;
    virtual ~CBadMIMEConversionException();
};

/* CMIMEProtocol - a charset decoder bound to one message part (not owned;
 * null when unbound). */
class CMIMEProtocol {
public:
    /* The charset names of parts without a Content-Type field, and of
     * text/plain parts without a charset parameter. */
    static const DwString UNSPECIFIED_CHARACTER_SET;
    static const DwString TEXT_PLAIN;

    CMIMEProtocol() = default;
    CMIMEProtocol(const CMIMEProtocol &) = delete;
    CMIMEProtocol &operator=(const CMIMEProtocol &) = delete;
    virtual ~CMIMEProtocol();

    /* Size - length of the last result (bytes or wide characters). */
    virtual unsigned Size() = 0;
    virtual bool CanDecodeUnicode() = 0;
    virtual bool CanDecodeASCII() = 0;
    /* DecodeBodyUnicode - the body as wide text, NUL after Size() characters. */
    virtual const wchar_t *DecodeBodyUnicode() = 0;
    /* DecodeBodyASCII - the body as narrow text of Size() bytes. */
    virtual const char *DecodeBodyASCII() = 0;
    /* SetMessage - Clear, then bind to part. */
    virtual void SetMessage(DwEntity &part);
    virtual DwEntity *GetMessagePart() const;
    /* Clear - forget the result and the part. */
    virtual void Clear();
    /* GetBody - the bound part's body; throws when unbound. */
    virtual DwBody &GetBody() const;
    /* GetCharSetName - the bound part's charset, lower case (see the .cpp). */
    virtual DwString GetCharSetName();

    /* DecodeContentEncoding - undo quoted-printable (5) or base64 (6). */
    DwString DecodeContentEncoding(const DwString &text, int encoding);

protected:
    /* TransferEncoding - the part's transfer-encoding number, 7bit when absent. */
    int TransferEncoding() const;
    /* TransferDecodedBody - the body's text with its transfer encoding undone. */
    DwString TransferDecodedBody();

    DwEntity *m_pEntity = nullptr;
};

/* DeleteMIMEProtocol - destroy one protocol; nothing for null. */
void DeleteMIMEProtocol(CMIMEProtocol *protocol);

/* CMIMEProtocolList - an ordered chain of protocols that it owns, with a
 * cursor at the protocol last handed out. */
class CMIMEProtocolList {
public:
    CMIMEProtocolList() = default;
    CMIMEProtocolList(const CMIMEProtocolList &) = delete;
    CMIMEProtocolList &operator=(const CMIMEProtocolList &) = delete;
    virtual CMIMEProtocol *GetNext();
    virtual CMIMEProtocol *GetFirst();
    virtual void Add(CMIMEProtocol *protocol);
    virtual ~CMIMEProtocolList();

protected:
    struct Deleter {
        void operator()(CMIMEProtocol *p) const { DeleteMIMEProtocol(p); }
    };
    std::vector<std::unique_ptr<CMIMEProtocol, Deleter>> m_protocols;
    unsigned m_cursor = 0;
};

struct CMD_Impl;

/* CCompositeMessageDecoder - a protocol that answers with the first
 * protocol of its chain that recognises the part ("current protocol"). */
class CCompositeMessageDecoder : public CMIMEProtocol {
public:
    /* full: the chain of the plug-in (extra-ASCII first, text files last);
     * otherwise plain US-ASCII first and no text-file protocol. */
    explicit CCompositeMessageDecoder(bool full);
    ~CCompositeMessageDecoder() override;

    unsigned Size() override;
    bool CanDecodeUnicode() override;
    bool CanDecodeASCII() override;
    const wchar_t *DecodeBodyUnicode() override;
    const char *DecodeBodyASCII() override;
    void SetMessage(DwEntity &part) override;
    void Clear() override;

    /* AddProtocol - bind p to this decoder's part and append it (owned). */
    virtual void AddProtocol(CMIMEProtocol *p);
    /* TryDecodeNextBodyASCII - the first narrow result of the protocols
     * after the current one; throws when the chain ends. */
    virtual const char *TryDecodeNextBodyASCII();
    virtual const wchar_t *TryDecodeNextBodyUnicode();

private:
    /* Select - the selection walk for the narrow or the wide form. */
    bool Select(bool unicode);

    std::unique_ptr<CMD_Impl> m_impl;
};

}  // namespace mimecharset

#endif
