/* JOXMIMEMsg - the MIME plug-in's format object and mail view.
 *
 * As a format object it recognises a mail header block at the start of a
 * stream, parses the message with the MIME kit, scans the header fields,
 * walks the parts (a multipart inside a top-level part is flattened one
 * level) and, when a part changed, writes the rebuilt message over the
 * alternative output or the input.  As an IJOXMessage it reads and sets the
 * sender, recipients and subject and rewrites body texts (disclaimers).
 *
 * Answers of Scan: 0 nothing changed; 2 changed and written; 4 a change
 * could not be written (read-only input, or the copy to the target failed);
 * 1 failure (no header field, a charset that cannot be decoded, or a part
 * that failed; nothing is written then).
 * The streams are the caller's; the parsed message is the object's unless
 * handed in by Initialise(DwMessage*). */
#ifndef MIMEPLUGIN_JOXMIMEMSG_H
#define MIMEPLUGIN_JOXMIMEMSG_H

#include <memory>
#include <string>

#include "IJOXMessage.h"
#include "IJOXScanHost.h"
#include "JOXBaseMIME.h"
#include "MIMEPrefs.h"
#include "mimekit/DwEntity.h"

namespace mimeplugin {

using mimekit::DwMessage;

class JOXMIMEMsg : public joxsdk::IJOXMessage, public JOXBaseMIME, public joxsdk::IJOXScanContainer {
public:
    enum ManipBodyTextParam { BODYTEXT_COUNT = 0, BODYTEXT_GET = 1, BODYTEXT_SET = 2 };

    JOXMIMEMsg();
    ~JOXMIMEMsg() override;
    JOXMIMEMsg(const JOXMIMEMsg &) = delete;
    JOXMIMEMsg &operator=(const JOXMIMEMsg &) = delete;

    joxsdk::JOXExtensibleComponent *Clone() override { return new JOXMIMEMsg(); }
    joxsdk::JOXExtensibleComponent *QueryInterface(const char *name) override;
    long AddRef() override { return ++m_nRefCount; }
    long Release() override;
    const char *GetClassName() override { return "JOXMIMEMsg"; }
    bool InstanceInit(joxsdk::IJOXError *error) override
    {
        m_pError = error;
        return true;
    }

    // IJOXScanHost
    void *GetAttribute(const char *, joxsdk::AttributeType) override { return nullptr; }
    int CanRepresent(joxsdk::IJOXStreamTransport &stream) override;
    void SetupFromStream(joxsdk::IJOXStreamTransport *stream) override;
    void SetAlternativeOutputStream(joxsdk::IJOXStreamTransport *stream) override;
    bool IsModified() override { return m_bModified; }
    joxsdk::ScanAction Scan(joxsdk::IJOXScanPolicy &policy) override;
    const char *GetObjectType() override { return "MIMEMsg"; }

    // IJOXScanContainer
    void RemoveChildObject(int) override {}
    void ReplaceChildObject(int, joxsdk::IJOXScanObject *) override {}
    void InsertChildObject(joxsdk::IJOXScanObject *, int) override {}
    joxsdk::IJOXScanObject *FindFirst(long &position) override;
    joxsdk::IJOXScanObject *FindNext(long &position) override;
    int GetNumChildObjects() override;

    // IJOXMessage
    int GetSize(long &size) override;
    int Initialise(joxsdk::IJOXStreamTransport &stream) override;
    int Initialise(wchar_t *, wchar_t *, wchar_t *, joxsdk::IJOXStreamTransport &) override { return 1; }
    int GetTimeComposed(long &) override { return 1; }
    int GetTimeReceived(long &) override { return 1; }
    int GetSensitivity(JOXSensitivity &) override { return 1; }
    int SetSensitivity(JOXSensitivity) override { return 1; }
    int GetImportance(JOXImportance &) override { return 1; }
    int SetImportance(JOXImportance) override { return 1; }
    int GetReadStatus(bool &value) override
    {
        value = m_bRead;
        return 0;
    }
    int SetReadStatus(bool value) override
    {
        m_bRead = value;
        return 0;
    }
    int GetDeliveryReportFlag(bool &) override { return 1; }
    int SetDeliveryReportFlag(bool) override { return 1; }
    int GetReadReportFlag(bool &) override { return 1; }
    int SetReadReportFlag(bool) override { return 1; }
    int IsSigned() override;
    int IsEncrypted() override;
    int GetSender(wchar_t *buffer, int size) override;
    int SetSender(wchar_t *text) override;
    int GetRecipients(wchar_t *buffer, int size) override;
    int SetRecipients(wchar_t *text) override;
    int GetSubject(wchar_t *buffer, long size) override;
    int SetSubject(wchar_t *text) override;
    int GetNumberofBodyTextTypes() override;
    int GetBodyText(int type, joxsdk::IJOXStreamTransport &out) override;
    int SetBodyText(int type, joxsdk::IJOXStreamTransport &in) override;
    int AppendToBodyText(const wchar_t *text) override;

    int GetDeliveryTime(long &) { return 1; }
    int SetDeliveryTime(long) { return 1; }

    int Initialise(const DwString &text);
    int Initialise(DwMessage *message);
    bool RetrieveAsStream(joxsdk::IJOXStreamTransport &out);
    void Retrieve(DwString &out);
    void SetPrefs(const MIMEPrefs &prefs) { m_msgPrefs = prefs; }
    void DeterminePrimaryCharSet();
    /* MakeModification - the assembled message over the output (or input). */
    bool MakeModification();

    void AddDisclaimerToEntity(DwEntity &part, const wchar_t *text, const wchar_t *html);
    void AppendToPlainText(DwEntity &part, const wchar_t *text);
    void AppendToHTMLText(DwEntity &part, const wchar_t *html);
    void AppendUnicodeToBody(DwEntity &part, const std::wstring &body, const std::wstring &text);
    void AppendASCIIToBody(DwEntity &part, const std::string &body, const std::string &text);
    static bool ConvertToHTML(const std::wstring &in, std::wstring &out);
    int InternalManipBodyText(ManipBodyTextParam kind, int *index, joxsdk::IJOXStreamTransport *stream);

private:
    DwMessage &Message() { return *m_pMessage; }
    /* SetFieldText - a field's new value and the header block assembled. */
    void SetFieldText(const char *name, const wchar_t *text);

    bool m_bModified = false;
    bool m_bRead = false;
    long m_nRefCount = 1;
    bool m_bNotOwned = false;
    MIMEPrefs m_msgPrefs;
    joxsdk::IJOXError *m_pError = nullptr;
    joxsdk::IJOXStreamTransport *m_pInput = nullptr;
    joxsdk::IJOXStreamTransport *m_pOutput = nullptr;
    DwMessage *m_pMessage = nullptr;
};

}  // namespace mimeplugin

#endif
