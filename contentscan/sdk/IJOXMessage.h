/* IJOXMessage, IJOXAttachment - the mail-message view of a scan object and
 * the attachment view used inside the MIME plug-in.
 *
 * Getters and setters answer 0 on success and 1 on failure or when the
 * operation is not supported.  The dispatch order is binary contract. */
#ifndef JOX_IJOXMESSAGE_H
#define JOX_IJOXMESSAGE_H

#include "IJOXStreamTransport.h"
#include "JOXExtensibleComponent.h"

namespace joxsdk {

class IJOXMessage : public virtual JOXExtensibleComponent {
public:
    enum JOXSensitivity {
        SENSITIVITY_NORMAL = 0,
        SENSITIVITY_PERSONAL = 1,
        SENSITIVITY_PRIVATE = 2,
        SENSITIVITY_CONFIDENTIAL = 3
    };
    enum JOXImportance { IMPORTANCE_LOW = 0, IMPORTANCE_NORMAL = 1, IMPORTANCE_HIGH = 2 };

    JOXExtensibleComponent *QueryInterface(const char *name) override
    {
        if (name != nullptr && std::strcmp(name, "IJOXMessage") == 0)
            return jox_as_component(this);
        return JOXExtensibleComponent::QueryInterface(name);
    }
    virtual int GetSize(long &size) = 0;
    virtual int Initialise(IJOXStreamTransport &stream) = 0;
    virtual int Initialise(wchar_t *sender, wchar_t *recipients, wchar_t *subject,
                           IJOXStreamTransport &body) = 0;
    virtual int GetTimeComposed(long &time) = 0;
    virtual int GetTimeReceived(long &time) = 0;
    virtual int GetSensitivity(JOXSensitivity &value) = 0;
    virtual int SetSensitivity(JOXSensitivity value) = 0;
    virtual int GetImportance(JOXImportance &value) = 0;
    virtual int SetImportance(JOXImportance value) = 0;
    virtual int GetReadStatus(bool &value) = 0;
    virtual int SetReadStatus(bool value) = 0;
    virtual int GetDeliveryReportFlag(bool &value) = 0;
    virtual int SetDeliveryReportFlag(bool value) = 0;
    virtual int GetReadReportFlag(bool &value) = 0;
    virtual int SetReadReportFlag(bool value) = 0;
    virtual int IsSigned() = 0;
    virtual int IsEncrypted() = 0;
    virtual int GetSender(wchar_t *buffer, int size) = 0;
    virtual int SetSender(wchar_t *text) = 0;
    virtual int GetRecipients(wchar_t *buffer, int size) = 0;
    virtual int SetRecipients(wchar_t *text) = 0;
    virtual int GetSubject(wchar_t *buffer, long size) = 0;
    virtual int SetSubject(wchar_t *text) = 0;
    virtual int GetNumberofBodyTextTypes() = 0;
    virtual int GetBodyText(int type, IJOXStreamTransport &out) = 0;
    virtual int SetBodyText(int type, IJOXStreamTransport &in) = 0;
    virtual int AppendToBodyText(const wchar_t *text) = 0;
};

/* IJOXAttachment - a part's name, checksum text, kind and size. */
class IJOXAttachment {
public:
    virtual ~IJOXAttachment() = default;
    virtual const wchar_t *GetName() = 0;
    virtual const char *GetCRC() = 0;
    virtual int GetType() = 0;
    virtual long GetSize() = 0;
};

}  // namespace joxsdk

#endif
