/* JOXScanHostFactory - the format plug-ins ("EFMT", "IJOXScanHost") and the
 * choice of the format object that represents a stream.
 *
 * Prototypes are never scanned with: every choice works on a clone, and
 * the clone answered belongs to the caller.  Candidates not chosen are
 * released on every way out, an exception from a plug-in included. */
#ifndef RULEBOOK_JOXSCANHOSTFACTORY_H
#define RULEBOOK_JOXSCANHOSTFACTORY_H

#include <string>

#include "IJOXScanHostFactory.h"
#include "JOXPlugin.h"

namespace rulebook {

class JOXScanHostFactory : public joxsdk::IJOXScanHostFactory {
public:
    JOXScanHostFactory(const wchar_t *directory, joxsdk::IJOXError &error);
    ~JOXScanHostFactory() override = default;
    JOXScanHostFactory(const JOXScanHostFactory &) = delete;
    JOXScanHostFactory &operator=(const JOXScanHostFactory &) = delete;

    joxsdk::IJOXScanHost *DelegateToScanHost(joxsdk::IJOXStreamTransport &stream, joxsdk::IJOXError &error,
                                             const char *componentType) override;
    /* IsOK - discovery succeeded and a "DefaultFormatPlugin" exists. */
    bool IsOK() const { return m_bOK; }
    JOXPluginContainer &GetPlugins() { return m_plugins; }

private:
    JOXPluginContainer m_plugins;
    bool m_bOK = false;
};

}  // namespace rulebook

#endif
