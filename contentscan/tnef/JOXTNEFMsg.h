/* JOXTNEFMsg - the TNEF plug-in's format object.
 *
 * Claims every stream that starts with the TNEF signature, parses it into
 * parts (subject, bodies, attachments, embedded messages), scans each part
 * under the contexts "MAILMSG/TNEF/OBJECT<i>" and, when scanning changed a
 * part, rebuilds the stream and writes it over the alternative output
 * stream (when one was set) or over the input.
 *
 * Answers: 0 nothing changed; 2 changed and written; 4 changed but the
 * change cannot be written (a read-only input, a compressed RTF body, or a
 * part whose own delegate could not write); 1 a part could not be scanned
 * or the stream could not be rebuilt.  A failed part still lets the other
 * parts be scanned, and the container then answers failure with the error
 * set after the last delegation, so that no later part's scan clears it.
 * The streams are the caller's; the parts belong to the parser. */
#ifndef TNEF_JOXTNEFMSG_H
#define TNEF_JOXTNEFMSG_H

#include <string>

#include "IJOXScanHost.h"
#include "JOXRefCounted.h"
#include "TNEFParser.h"

namespace tnef {

class JOXTNEFMsg : public joxsdk::JOXRefCounted<joxsdk::IJOXScanContainer> {
public:
    JOXTNEFMsg() = default;
    ~JOXTNEFMsg() override = default;
    JOXTNEFMsg(const JOXTNEFMsg &) = delete;
    JOXTNEFMsg &operator=(const JOXTNEFMsg &) = delete;

    joxsdk::JOXExtensibleComponent *Clone() override;
    joxsdk::JOXExtensibleComponent *QueryInterface(const char *name) override;
    const char *GetClassName() override { return "JOXTNEFMsg"; }
    bool InstanceInit(joxsdk::IJOXError *error) override;

    void *GetAttribute(const char *, joxsdk::AttributeType) override { return nullptr; }
    int CanRepresent(joxsdk::IJOXStreamTransport &stream) override;
    void SetupFromStream(joxsdk::IJOXStreamTransport *stream) override;
    void SetAlternativeOutputStream(joxsdk::IJOXStreamTransport *stream) override { m_pOutput = stream; }
    bool IsModified() override { return m_bModified; }
    joxsdk::ScanAction Scan(joxsdk::IJOXScanPolicy &policy) override;
    const char *GetObjectType() override { return "TNEFMsg"; }

    void RemoveChildObject(int) override {}
    void ReplaceChildObject(int, joxsdk::IJOXScanObject *) override {}
    void InsertChildObject(joxsdk::IJOXScanObject *, int) override {}
    joxsdk::IJOXScanObject *FindFirst(long &position) override;
    joxsdk::IJOXScanObject *FindNext(long &position) override;
    int GetNumChildObjects() override { return m_parser.GetParts().GetCount(); }

    /* SetupDone - whether the last SetupFromStream parsed without exception. */
    bool SetupDone() const { return m_bSetUp; }

private:
    void SetError(unsigned long id, const char *key);
    joxsdk::ScanAction WalkParts(joxsdk::IJOXScanPolicy &policy);

    joxsdk::IJOXError *m_pError = nullptr;
    joxsdk::IJOXStreamTransport *m_pInput = nullptr;
    joxsdk::IJOXStreamTransport *m_pOutput = nullptr;
    bool m_bModified = false;
    bool m_bSetUp = false;
    CTNEFParser m_parser;
    std::wstring m_strUntitled;
};

}  // namespace tnef

#endif
