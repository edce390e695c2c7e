/* JOXBaseMIME - what the MIME message and part objects share: the kit
 * entity an object stands for (not owned), whether it may change it, the
 * message's primary charset, the checksum text of an unnamed part, and the
 * scans of single header fields.
 *
 * Each header scan decodes its field (encoded words, bare 8-bit text in the
 * primary charset) into wide text and hands it to the policy as a stream for
 * "DefaultFormatPlugin"; the field itself is never changed by a delegate.
 * Refuses: nothing; a header that cannot be decoded raises
 * CBadMIMEConversionException, which the callers catch. */
#ifndef MIMEPLUGIN_JOXBASEMIME_H
#define MIMEPLUGIN_JOXBASEMIME_H

#include <string>

#include "IJOXScanPolicy.h"
#include "JOXDwStringStreamTransport.h"
#include "JOXExtensibleComponent.h"
#include "MIMEPrefs.h"
#include "mimekit/DwEntity.h"

namespace mimeplugin {

using mimekit::DwEntity;
using mimekit::DwHeaders;
using mimekit::DwString;

/* kPadded - the plug-in's in-memory streams leave two NUL bytes after a
 * write past their end, for the readers of narrow text that stop at NUL. */
inline constexpr joxsdk::JOXDwStringStreamTransport::EndPadding kPadded =
    joxsdk::JOXDwStringStreamTransport::EndPadding::TwoNuls;

/* GetCharSet - the last charset parameter of a text Content-Type, lower case. */
void GetCharSet(DwHeaders &headers, DwString &charset);

class JOXBaseMIME : public virtual joxsdk::JOXExtensibleComponent {
public:
    JOXBaseMIME() = default;
    explicit JOXBaseMIME(DwEntity *entity) : m_pEntity(entity) {}
    ~JOXBaseMIME() override = default;
    JOXBaseMIME(const JOXBaseMIME &) = delete;
    JOXBaseMIME &operator=(const JOXBaseMIME &) = delete;

    joxsdk::JOXExtensibleComponent *Clone() override { return new JOXBaseMIME(); }
    joxsdk::JOXExtensibleComponent *QueryInterface(const char *name) override;
    long AddRef() override { return ++m_nRefCount; }
    long Release() override;
    const char *GetClassName() override { return "JOXBaseMIME"; }

    DwEntity *GetEntity() { return m_pEntity; }
    void CanModify(bool on) { m_bCanModify = on; }
    bool GetCanModify() const { return m_bCanModify; }
    void SetPrefs(const MIMEPrefs &prefs) { m_prefs = prefs; }
    void SetPrimaryCharSet(const char *charset) { m_strPrimaryCharset = charset != nullptr ? charset : ""; }
    const char *GetPrimaryCharSet() const { return m_strPrimaryCharset.c_str(); }

    /* GetAttFilename - Content-Type name, else Content-Disposition filename. */
    static void GetAttFilename(DwHeaders &headers, DwString &name);
    /* IsTextAttachment - no Content-Type, or media type text. */
    static bool IsTextAttachment(DwEntity &entity);
    /* GenerateChecksum - the checksum text of the entity's bytes. */
    void GenerateChecksum();
    const char *Checksum() const { return m_strChecksum.c_str(); }

    int ScanFullHdr(joxsdk::IJOXScanPolicy &policy);
    int ScanFilename(joxsdk::IJOXScanPolicy &policy);
    int ScanSubject(joxsdk::IJOXScanPolicy &policy);
    int ScanSender(joxsdk::IJOXScanPolicy &policy);
    int ScanRecipients(joxsdk::IJOXScanPolicy &policy);

protected:
    /* ScanField - decode text and delegate it under the context (none when
     * type is null); 0 without delegation for empty text unless always. */
    int ScanField(joxsdk::IJOXScanPolicy &policy, const char *type, const char *key, const DwString &text,
                  bool always);
    /* RaiseConversionError - error 2 in the policy's error object. */
    static void RaiseConversionError(joxsdk::IJOXScanPolicy &policy);

    bool m_bCanModify = true;
    DwEntity *m_pEntity = nullptr;
    std::wstring m_strName;
    std::string m_strChecksum;
    MIMEPrefs m_prefs;
    std::string m_strPrimaryCharset;

private:
    long m_nRefCount = 1;
};

}  // namespace mimeplugin

#endif
