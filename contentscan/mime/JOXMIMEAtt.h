/* JOXMIMEAtt - one part of a MIME message as a leaf scan object.
 *
 * Scans the part's header block and file name, decodes its content (narrow
 * text, wide text, or its bytes with only the transfer encoding undone) and
 * hands it to the policy without a type, so that any scanner or nested
 * format object may take it; then applies the outcome to the part in the
 * message: a new body, or a warning text in place of the whole part.
 *
 * Answers: 0 nothing changed; 2 the part was changed in the message; 4 a
 * change (or replacement) was asked for but may not be written; 1 failure.
 * The entity belongs to the message. */
#ifndef MIMEPLUGIN_JOXMIMEATT_H
#define MIMEPLUGIN_JOXMIMEATT_H

#include <memory>

#include "IJOXMessage.h"
#include "IJOXScanHost.h"
#include "JOXBaseMIME.h"
#include "mimekit/DwEntity.h"

namespace mimeplugin {

class JOXMIMEAtt : public joxsdk::IJOXAttachment, public JOXBaseMIME, public joxsdk::IJOXScanObject {
public:
    enum PartType { SINGLE_PART = 0, MULTIPART_MEMBER = 1 };

    JOXMIMEAtt();
    JOXMIMEAtt(DwEntity *entity, PartType type);
    ~JOXMIMEAtt() override;
    JOXMIMEAtt(const JOXMIMEAtt &) = delete;
    JOXMIMEAtt &operator=(const JOXMIMEAtt &) = delete;

    joxsdk::JOXExtensibleComponent *Clone() override { return new JOXMIMEAtt(); }
    joxsdk::JOXExtensibleComponent *QueryInterface(const char *name) override;
    long AddRef() override { return ++m_nRefCount; }
    long Release() override;
    const char *GetClassName() override { return "JOXMIMEAtt"; }

    void *GetAttribute(const char *, joxsdk::AttributeType) override { return nullptr; }
    int CanRepresent(joxsdk::IJOXStreamTransport &) override { return 0; }
    void SetupFromStream(joxsdk::IJOXStreamTransport *stream) override { m_pInput = stream; }
    void SetAlternativeOutputStream(joxsdk::IJOXStreamTransport *) override {}
    bool IsModified() override { return m_bModified; }
    joxsdk::ScanAction Scan(joxsdk::IJOXScanPolicy &policy) override;
    const char *GetObjectType() override { return "MIMEAtt"; }

    const wchar_t *GetName() override;
    const char *GetCRC() override { return Checksum(); }
    int GetType() override;
    long GetSize() override;

    bool IsBody();
    bool ShouldScanMIMEType(DwHeaders &headers);
    /* ReplaceWithWarning - the part becomes the policy's description. */
    bool ReplaceWithWarning(joxsdk::IJOXScanPolicy &policy);
    /* RemoveContentFields - the Content-* fields emptied. */
    void RemoveContentFields();
    bool IsMultiPartMessagePart() const { return m_partType == MULTIPART_MEMBER; }
    void SetAttachmentIndex(int index) { m_nAttachmentIndex = index; }
    int GetAttachmentIndex() const { return m_nAttachmentIndex; }

private:
    joxsdk::ScanAction ScanContent(joxsdk::IJOXScanPolicy &policy);

    bool m_bModified = false;
    long m_nRefCount = 1;
    joxsdk::IJOXStreamTransport *m_pInput = nullptr;
    int m_nAttachmentIndex = -1;
    PartType m_partType = SINGLE_PART;
    int m_nBodyClass = 0;
    std::unique_ptr<mimekit::DwBodyPart> m_pOwnPart;  // Clone's empty part
};

}  // namespace mimeplugin

#endif
