/* JOXTNEFAtt - one part of a TNEF stream (subject, body or attachment).
 *
 * The parser creates parts that point at their bytes in the TNEF stream
 * (file position and size).  Scan copies or decodes those bytes into a
 * data stream of its own, hands it to the policy under the part's scan
 * context and keeps it as the part's new content when the policy changed
 * it or asked for a warning text in its place.  A compressed RTF body is
 * decoded for scanning only: a change to it answers "changed but not
 * writable" (4).  The subject is scanned and never changed.  The input
 * stream is not owned; the data stream is. */
#ifndef TNEF_JOXTNEFATT_H
#define TNEF_JOXTNEFATT_H

#include <memory>
#include <string>

#include "ByteStreamTransport.h"
#include "IJOXScanHost.h"
#include "JOXRefCounted.h"

namespace tnef {

class JOXTNEFAtt : public joxsdk::JOXRefCounted<joxsdk::IJOXScanObject> {
public:
    static constexpr size_t kMaxFileName = 511;
    static constexpr const char *kWarningName = "warning.txt";

    JOXTNEFAtt() = default;
    ~JOXTNEFAtt() override = default;
    JOXTNEFAtt(const JOXTNEFAtt &) = delete;
    JOXTNEFAtt &operator=(const JOXTNEFAtt &) = delete;

    joxsdk::JOXExtensibleComponent *Clone() override;
    joxsdk::JOXExtensibleComponent *QueryInterface(const char *name) override;
    const char *GetClassName() override { return "JOXTNEFAtt"; }
    void *GetAttribute(const char *, joxsdk::AttributeType) override { return nullptr; }
    int CanRepresent(joxsdk::IJOXStreamTransport &) override { return 0; }
    void SetupFromStream(joxsdk::IJOXStreamTransport *stream) override { m_pInput = stream; }
    void SetAlternativeOutputStream(joxsdk::IJOXStreamTransport *) override {}
    bool IsModified() override { return m_bModified; }
    joxsdk::ScanAction Scan(joxsdk::IJOXScanPolicy &policy) override;
    const char *GetObjectType() override { return "TNEFAtt"; }

    void SetInputStream(joxsdk::IJOXStreamTransport *stream) { m_pInput = stream; }
    /* GetOutputStream - the part's data (its new content after a change). */
    ByteStreamTransport *GetOutputStream() { return m_pData.get(); }

    void SetFilename(const std::string &name) { m_strFileName = name.substr(0, kMaxFileName); }
    void SetSize(long size) { m_nSize = size; }
    void SetPadding(long padding) { m_nPadding = padding; }
    void SetFilePos(long position) { m_nFilePos = position; }
    void SetTNEF(bool on) { m_bTNEF = on; }
    void SetBody(bool on) { m_bBody = on; }
    void SetAttach(bool on) { m_bAttach = on; }
    void SetSubject(bool on) { m_bSubject = on; }
    void SetModified(bool on) { m_bModified = on; }
    void SetCompressed(bool on) { m_bCompressed = on; }
    void SetReplaced(bool on) { m_bReplaced = on; }

    const std::string &GetFileName() const { return m_strFileName; }
    long GetFilePos() const { return m_nFilePos; }
    long GetSize() const { return m_nSize; }
    long GetPadding() const { return m_nPadding; }
    bool IsTNEF() const { return m_bTNEF; }
    bool IsBody() const { return m_bBody; }
    bool IsAttach() const { return m_bAttach; }
    bool IsSubject() const { return m_bSubject; }
    bool IsCompressed() const { return m_bCompressed; }
    /* IsReplaced - the content was replaced by the warning text. */
    bool IsReplaced() const { return m_bReplaced; }

private:
    bool LoadData();
    void ReplaceByWarning(joxsdk::IJOXScanPolicy &policy);

    joxsdk::IJOXStreamTransport *m_pInput = nullptr;
    std::unique_ptr<ByteStreamTransport> m_pData;
    std::string m_strFileName;
    long m_nSize = 0;
    long m_nPadding = 0;
    long m_nFilePos = 0;
    bool m_bTNEF = false;
    bool m_bBody = false;
    bool m_bSubject = false;
    bool m_bAttach = false;
    bool m_bModified = false;
    bool m_bCompressed = false;
    bool m_bReplaced = false;
};

}  // namespace tnef

#endif
