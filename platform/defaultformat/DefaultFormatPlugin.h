/* DefaultFormatPlugin - the format object for text and data that no other
 * format object claims, and the one place where a policy's scanners meet
 * content.
 *
 * It answers CanRepresent with 3 (fallback) for every stream, so that any
 * part of unknown kind still reaches the scanners, and is chosen by name
 * ("DefaultFormatPlugin") for header texts and file names.  Its Scan runs
 * every scanner of the policy over the stream from its start, with the
 * current part's name; findings go to the policy from the scanners.
 * It never changes the stream: Scan answers 0, or 1 when it had no stream
 * or a scanner failed.  The stream is the caller's. */
#ifndef DEFAULTFORMAT_PLUGIN_H
#define DEFAULTFORMAT_PLUGIN_H

#include "IJOXScanHost.h"
#include "IJOXScanPolicy.h"
#include "JOXRefCounted.h"

namespace defaultformat {

class DefaultFormatPlugin : public joxsdk::JOXRefCounted<joxsdk::IJOXScanObject> {
public:
    DefaultFormatPlugin() = default;
    ~DefaultFormatPlugin() override = default;
    DefaultFormatPlugin(const DefaultFormatPlugin &) = delete;
    DefaultFormatPlugin &operator=(const DefaultFormatPlugin &) = delete;

    joxsdk::JOXExtensibleComponent *Clone() override;
    joxsdk::JOXExtensibleComponent *QueryInterface(const char *name) override;
    const char *GetClassName() override { return "DefaultFormatPlugin"; }

    void *GetAttribute(const char *name, joxsdk::AttributeType type) override;
    int CanRepresent(joxsdk::IJOXStreamTransport &stream) override;
    void SetupFromStream(joxsdk::IJOXStreamTransport *stream) override { m_pStream = stream; }
    void SetAlternativeOutputStream(joxsdk::IJOXStreamTransport *stream) override { m_pOutput = stream; }
    bool IsModified() override { return false; }
    joxsdk::ScanAction Scan(joxsdk::IJOXScanPolicy &policy) override;
    const char *GetObjectType() override { return "DefaultFormat"; }

private:
    joxsdk::IJOXStreamTransport *m_pStream = nullptr;
    joxsdk::IJOXStreamTransport *m_pOutput = nullptr;
};

}  // namespace defaultformat

#endif
