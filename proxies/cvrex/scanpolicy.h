/* scanpolicy - the SMTP daemon's binding of the scan-policy loader: the
 * loader library "rulebook.so" is opened once per process tree, the named
 * scan policies are read from XML and kept in one process-wide list, and one
 * policy is run over a message in memory or in files.
 *
 * Promises: the policy's verdict and actions come back as one scanResult
 * (error, clean, delete, quarantine, pass modified); every content finding
 * is reported as an event; a disclaimer is appended to the body through the
 * MIME plug-in's message view; the policy is left ready for the next
 * message on every return.
 * Refuses: nothing ends the process: every failure is an event and a
 * false, null or error result.
 *
 * Single-threaded: the loader and the policies are made before the
 * listeners fork and are shared by every serving process. */
#ifndef CVREX_SCANPOLICY_H
#define CVREX_SCANPOLICY_H

#include <iconv.h>

#include <string>

#include "EventTypes.h"
#include "IJOXScanPolicy.h"
#include "mimekit/DwString.h"

XERCES_CPP_NAMESPACE_BEGIN
class DOMNode;
XERCES_CPP_NAMESPACE_END

namespace cvrex {

/* scanResult - the daemon's verdict of one content scan. */
enum scanResult {
    SCAN_ERROR = 0,  // nothing usable: the scan failed
    SCAN_CLEAN = 1,
    SCAN_DELETE = 2,      // the action "delete"
    SCAN_QUARANTINE = 3,  // the action "quarantine", or infected without a known action
    SCAN_PASSMOD = 4,     // the action "passmod": deliver the rewritten message
};

/* scanPolicy - one named policy.  Invariant: mPolicy moves from null to set
 * at most once, in a constructor; policies live as long as the process. */
class scanPolicy {
public:
    scanPolicy(const char *name, scanPolicy *next);
    virtual ~scanPolicy();
    scanPolicy(const scanPolicy &) = delete;
    scanPolicy &operator=(const scanPolicy &) = delete;

    /* scanData - run the policy over the streams (out null: the format
     * plug-in rewrites its input). */
    virtual scanResult scanData(joxsdk::IJOXStreamTransport &in, const char *user,
                                joxsdk::IJOXStreamTransport *out) const = 0;
    /* scanData - memory mode (inFile null) or file mode; see scanpolicy.cpp. */
    scanResult scanData(const mimekit::DwString &in, mimekit::DwString &out, const char *inFile,
                        const char *outFile, const char *user, const char *disclaimer) const;
    /* AddDisclaimer - append UTF-8 text to the current message's body. */
    bool AddDisclaimer(const char *utf8) const;

    bool operator!() const { return mPolicy == nullptr; }
    const char *name() const { return mName.c_str(); }
    scanPolicy *next() const { return mNext; }

    /* initialiseJOXCS - open the loader library once; true when usable. */
    static bool initialiseJOXCS();
    /* find - the policy of that name (any case), loading its own file when
     * no start-up file was given; null when there is none. */
    static scanPolicy *find(const char *name);
    /* setDirectories - the plug-in directory from EPLUGIN_DIR ("." unset). */
    static void setDirectories();
    /* UTF8StringToWString - convert with the policy's converter. */
    void UTF8StringToWString(const char *in, wchar_t *out, size_t outChars) const;

protected:
    std::string mName;
    scanPolicy *mNext;
    iconv_t mUtf8ToWide;
    joxsdk::IJOXScanPolicy *mPolicy = nullptr;

    static joxsdk::IJOXRulebook *PolicyFactory;
    static scanPolicy *firstPolicy;
    static bool singleFile;
    static std::string confDir;
    static std::string libDir;
};

/* activeScanPolicy - a policy loaded from policy XML. */
class activeScanPolicy : public scanPolicy {
public:
    activeScanPolicy(XERCES_CPP_NAMESPACE::DOMNode &element, const char *name, scanPolicy *next);
    activeScanPolicy(const char *name, scanPolicy *next);
    using scanPolicy::scanData;
    scanResult scanData(joxsdk::IJOXStreamTransport &in, const char *user,
                        joxsdk::IJOXStreamTransport *out) const override;

    /* initialise - every policy of the XML file (file, else EPLUGIN_CONF);
     * true when at least one named "policy" element was found. */
    static bool initialise(const char *file);
    /* treeWalkNode - the walk behind initialise. */
    static bool treeWalkNode(XERCES_CPP_NAMESPACE::DOMNode &node);

private:
    /* create - ask the loader for a policy object; null after the event. */
    joxsdk::IJOXScanPolicy *create();
};

/* dummyScanPolicy - never scans; lets the MIME plug-in take the message
 * apart so that a disclaimer can be appended. */
class dummyScanPolicy : public scanPolicy {
public:
    dummyScanPolicy();
    using scanPolicy::scanData;
    scanResult scanData(joxsdk::IJOXStreamTransport &in, const char *user,
                        joxsdk::IJOXStreamTransport *out) const override;
};

/* reportAction - one finding event per name of every infected result. */
void reportAction(joxsdk::IJOXScanPolicy *policy, evrep::GW_ACTION_TAKEN action, const char *user);
/* print_error_details - the loader's error object as a management event. */
void print_error_details(joxsdk::IJOXError &error, const char *where);
/* AnsiStringToWString - bytes to code points 0..255; out holds max+1. */
void AnsiStringToWString(const char *in, wchar_t *out, size_t max);
/* WStringToAnsiString - false when a character became "?"; out holds max+1. */
bool WStringToAnsiString(const wchar_t *in, char *out, size_t max);

}  // namespace cvrex

#endif
