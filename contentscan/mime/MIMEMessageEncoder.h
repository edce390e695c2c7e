/* CMIMEMessageEncoder - writes new content into one part of a parsed
 * message: a replacement body (bytes or text), the part's name, disposition
 * and description, and the marker field that says the part was changed.
 *
 * Promises: a body is written in the part's own transfer encoding (a binary
 * part declared quoted-printable becomes base64); wide text is written as
 * 7bit when it is plain ASCII, else as UTF-8 quoted-printable labelled
 * charset "utf-8"; narrow text keeps the part's charset label, so the bytes
 * are never relabelled into something they are not.
 * Refuses: nothing; the entity must be set for the member operations. */
#ifndef MIMEPLUGIN_MIMEMESSAGEENCODER_H
#define MIMEPLUGIN_MIMEMESSAGEENCODER_H

#include "mimekit/DwEntity.h"
#include "mimekit/DwString.h"

namespace mimeplugin {

using mimekit::DwEntity;
using mimekit::DwString;

class CMIMEMessageEncoder {
public:
    explicit CMIMEMessageEncoder(DwEntity *entity = nullptr) : m_pEntity(entity) {}
    virtual ~CMIMEMessageEncoder() = default;
    CMIMEMessageEncoder(const CMIMEMessageEncoder &) = delete;
    CMIMEMessageEncoder &operator=(const CMIMEMessageEncoder &) = delete;

    /* SetBody - data as the body in the part's transfer encoding. */
    virtual void SetBody(const DwString &data, const wchar_t *marker);
    /* SetBodyText - a wide text as a plain-text body (UTF-8 when not ASCII). */
    virtual void SetBodyText(const wchar_t *text, const wchar_t *marker);
    /* SetBodyText - the same for n wide characters (NULs inside kept). */
    void SetBodyText(const wchar_t *text, size_t n, const wchar_t *marker);
    /* SetBodyText - a narrow text as a plain-text body in the part's charset. */
    virtual void SetBodyText(const char *text, const wchar_t *marker);
    /* SetBodyText - the same for n bytes. */
    void SetBodyText(const char *text, size_t n, const wchar_t *marker);
    /* SetContentDescription - the Content-Description field. */
    virtual void SetContentDescription(const wchar_t *text);
    /* SetDispositionInline - inline (true) or attachment (false). */
    virtual bool SetDispositionInline(bool isInline);
    /* SetName - the Content-Type name and the Content-Disposition filename. */
    virtual void SetName(const wchar_t *name);
    /* Clear - forget the entity. */
    virtual void Clear() { m_pEntity = nullptr; }
    /* SetMessage - Clear, then write into entity. */
    virtual void SetMessage(DwEntity &entity);

    /* Is7BitOnly - no character above 0x7F (true for an empty text). */
    static bool Is7BitOnly(const wchar_t *text);
    static bool Is7BitOnly(const wchar_t *text, size_t n);
    /* EncodeUTF8 - UTF-8 with lines folded after about 72 bytes. */
    static DwString EncodeUTF8(const wchar_t *text);
    static DwString EncodeUTF8(const wchar_t *text, size_t n);
    /* EncodeContentEncoding - base64 (6) or quoted-printable (5); otherwise
     * the data unchanged. */
    static DwString EncodeContentEncoding(const DwString &data, int encoding);

private:
    /* DeclaredEncoding - the Content-Transfer-Encoding number, 7bit if absent. */
    int DeclaredEncoding();
    /* SetEncoding - the Content-Transfer-Encoding field. */
    void SetEncoding(const char *token);
    /* MakePlainText - drop the Content-Type parameters but the charset when
     * keepCharset; a non-text type becomes text/plain; a missing field is
     * made (text/plain) only when create. */
    void MakePlainText(bool keepCharset, bool create);
    /* WriteBody - the body text, parsed again. */
    void WriteBody(const DwString &text);
    /* Mark - the marker field with value, and the header block assembled. */
    void Mark(const wchar_t *marker, const char *value);

    DwEntity *m_pEntity = nullptr;
};

}  // namespace mimeplugin

#endif
