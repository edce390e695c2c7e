/* scanpolicy - the scan-policy binding (see scanpolicy.h).
 *
 * The loader is opened with immediate binding and never closed: the
 * policies and the plug-ins it loaded stay in use for the whole process
 * tree.  A policy named by a connection's configuration is looked up in the
 * list; without a start-up file of policies it is loaded from a file of its
 * own in the plug-in directory, named by the last path component of the
 * name, so a name never reaches outside that directory. */
#include "scanpolicy.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include "IJOXMessage.h"
#include "JOXDwStringStreamTransport.h"
#include "JOXFileStreamTransport.h"
#include "Reporter.h"
#include "cvrex.h"
#include "email/FileName.h"

using joxsdk::IJOXError;
using joxsdk::IJOXMessage;
using joxsdk::IJOXRulebook;
using joxsdk::IJOXScanHost;
using joxsdk::IJOXScanPolContextElement;
using joxsdk::IJOXScanPolicy;
using joxsdk::IJOXScanResult;
using joxsdk::IJOXStreamTransport;
using joxsdk::jox_query;
using joxsdk::JOXDwStringStreamTransport;
using joxsdk::JOXFileStreamTransport;
using joxsdk::JOXInitRulebookFunc;

using evrep::DetectionMode;
using evrep::GW_ACTION_TAKEN;
using evrep::GW_EVENT;
using evrep::GW_SCAN_CONTEXT;
using evrep::Reason;
using evrep::Reporter;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

XERCES_CPP_NAMESPACE_USE

namespace cvrex {

IJOXRulebook *scanPolicy::PolicyFactory = nullptr;
scanPolicy *scanPolicy::firstPolicy = nullptr;
bool scanPolicy::singleFile = false;
std::string scanPolicy::confDir = ".";
std::string scanPolicy::libDir = ".";

namespace {

/* otherError - warning 500 at a location, with an optional detail. */
void otherError(const char *where, Reason reason, const char *detail)
{
    reportWarning(EVENT_OTHER_ERROR, where, reason, detail);
}

/* LoadFunctionDynamically - a symbol of a library opened for good. */
void *LoadFunctionDynamically(const Email::FileName &library, const char *symbol)
{
    void *handle = dlopen(library(), RTLD_NOW);
    if (!handle) {
        otherError("LoadFunctionDynamically", Reason_InitFailure, library());
        return nullptr;
    }
    return dlsym(handle, symbol);
}

/* xmlName - a Xerces text as 8-bit text (code points above 255 as "?"). */
std::string xmlName(const XMLCh *text)
{
    std::string out;
    for (; text && *text; ++text)
        out.push_back(*text < 256 ? static_cast<char>(*text) : '?');
    return out;
}

/* releaseStreams - ReleaseStream on the policy on every exit of a scan. */
class releaseStreams {
public:
    explicit releaseStreams(IJOXScanPolicy *policy) : mPolicy(policy) {}
    ~releaseStreams()
    {
        if (mArmed && mPolicy)
            mPolicy->ReleaseStream();
    }
    releaseStreams(const releaseStreams &) = delete;
    releaseStreams &operator=(const releaseStreams &) = delete;

private:
    IJOXScanPolicy *mPolicy;
    bool mArmed = true;
};

std::unique_ptr<XercesDOMParser> startupParser;  // its document outlives the walk

}  // namespace

void AnsiStringToWString(const char *in, wchar_t *out, size_t max)
{
    size_t n = std::min(std::strlen(in), max);
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<unsigned char>(in[i]);
    out[n] = L'\0';
}

bool WStringToAnsiString(const wchar_t *in, char *out, size_t max)
{
    bool exact = true;
    size_t n = std::min(std::wcslen(in), max);
    for (size_t i = 0; i < n; i++) {
        if (static_cast<unsigned long>(in[i]) >= 256) {
            out[i] = '?';
            exact = false;
        } else {
            out[i] = static_cast<char>(in[i]);
        }
    }
    out[n] = '\0';
    return exact;
}

void print_error_details(IJOXError &error, const char *where)
{
    GW_EVENT ev = Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, 32, 2, EVENT_UNKNOWN, Reason_Unknown,
                                        where, nullptr);
    char context[1024], description[1024];
    WStringToAnsiString(error.GetContext() ? error.GetContext() : L"", context, sizeof context - 1);
    WStringToAnsiString(error.GetDescription() ? error.GetDescription() : L"", description,
                        sizeof description - 1);
    int level = error.GetLevel();
    ev.m_PropertyBag.Set(EPROP_STATE, context);
    ev.m_PropertyBag.Set(EPROP_ERROR_CODE, static_cast<long>(error.GetID()));
    ev.m_PropertyBag.Set(EPROP_STATUS_CODE, getText(level >= 0 && level <= 3 ? 18 + level : 22));
    ev.m_PropertyBag.Set(EPROP_ATTRIBUTE, description);
    Reporter::reportEvent(ev);
}

void reportAction(IJOXScanPolicy *policy, GW_ACTION_TAKEN action, const char *user)
{
    // Only the content filter's results: the events are typed
    // "content-scanning" and name the rule that fired.
    long position = 0;
    for (IJOXScanResult *result = policy->FindFirstScanResult(position, "JOXCFScanner"); result;
         result = policy->FindNextScanResult(position, "JOXCFScanner")) {
        if (result->InfectedItems() <= 0)
            continue;
        std::vector<wchar_t> names(2048, L'\0');
        result->GetInfectionList(names.data(), static_cast<int>(names.size()), L'\t');
        names.back() = L'\0';
        IJOXScanPolContextElement *context = result->GetScanPolContext();
        const wchar_t *object = context && context->GetComponentName() ? context->GetComponentName() : L"";
        std::wstring list(names.data());
        size_t start = 0;
        while (start <= list.size()) {
            size_t tab = list.find(L'\t', start);
            std::wstring rule =
                list.substr(start, tab == std::wstring::npos ? std::wstring::npos : tab - start);
            if (!rule.empty() && DetectionMode) {
                GW_EVENT ev = Reporter::createEvent(GW_EVENT::SCAN_CONTEXT, 16, 1, EVENT_CI_FOUND,
                                                    Reason_Null, "", nullptr);
                GW_SCAN_CONTEXT *sc = ev.getScanContext();
                sc->m_ActionTaken = action;
                sc->setScanRule(rule.c_str());
                sc->setScanRuleType("content-scanning");
                sc->setScannedObject(object);
                sc->setUser(user);
                Reporter::reportEvent(ev);
            }
            if (tab == std::wstring::npos)
                break;
            start = tab + 1;
        }
    }
}

/* ---- scanPolicy ---- */

scanPolicy::scanPolicy(const char *name, scanPolicy *next)
    : mName(name ? name : ""), mNext(next), mUtf8ToWide(iconv_open("WCHAR_T", "UTF-8"))
{}

scanPolicy::~scanPolicy()
{
    if (mUtf8ToWide != reinterpret_cast<iconv_t>(-1))
        iconv_close(mUtf8ToWide);
}

// confDir and libDir always end up the same directory: both the loader library and the policy XML
// files are looked up under it.
void scanPolicy::setDirectories()
{
    const char *dir = std::getenv("EPLUGIN_DIR");
    confDir = dir && *dir ? dir : ".";
    libDir = confDir;
}

bool scanPolicy::initialiseJOXCS()
{
    // PolicyFactory is set only on success, so a failed load is tried again on the next call and a
    // success is never repeated.
    if (PolicyFactory)
        return true;
    Email::FileName library(libDir.c_str(), "rulebook.so");
    char saved[4096];
    if (!getcwd(saved, sizeof saved)) {
        otherError("initialiseJOXCS", Reason_Unauthorised, nullptr);
        return false;
    }
    // The working directory is confDir while the library is opened and JOXInitRulebook runs, so
    // relative paths the loader uses resolve there; every return after this point changes back to
    // the saved directory.
    if (chdir(confDir.c_str()) != 0) {
        otherError("initialiseJOXCS", Reason_Unavailable, confDir.c_str());
        return false;
    }
    auto init = reinterpret_cast<JOXInitRulebookFunc>(LoadFunctionDynamically(library, "JOXInitRulebook"));
    if (!init) {
        if (chdir(saved) != 0)
            otherError("initialiseJOXCS", Reason_Unavailable, saved);
        return false;
    }
    // 201 slots for a copy of at most 200 characters plus the terminator that AnsiStringToWString
    // writes at index 200.
    std::vector<wchar_t> wide(201);
    AnsiStringToWString(confDir.c_str(), wide.data(), 200);
    IJOXRulebook *loader = init(wide.data());
    IJOXError *error = loader ? loader->LoadedOK() : nullptr;
    // Only an error at level JOXERR_ERROR refuses the loader; a warning-level error object is
    // accepted and the loader is kept.
    if (!loader || (error && error->IsError() && error->GetLevel() == IJOXError::JOXERR_ERROR)) {
        if (error)
            print_error_details(*error, "initialiseJOXCS");
        if (loader)
            loader->Release();
        if (chdir(saved) != 0)
            otherError("initialiseJOXCS", Reason_Unavailable, saved);
        return false;
    }
    PolicyFactory = loader;
    if (chdir(saved) != 0)
        otherError("initialiseJOXCS", Reason_Unavailable, saved);
    return true;
}

scanPolicy *scanPolicy::find(const char *name)
{
    if (!name)
        return nullptr;
    // Names compare without regard to case, so "Mail" finds a policy loaded as "mail".
    for (scanPolicy *p = firstPolicy; p; p = p->mNext)
        if (strcasecmp(p->mName.c_str(), name) == 0)
            return p;
    // Once a start-up file has been read (singleFile), names not in it are never loaded from files
    // of their own.
    if (singleFile || !initialiseJOXCS())
        return nullptr;
    // The new policy goes at the head of the list; if its load fails, the unique_ptr deletes it
    // and the next find with that name tries again.
    auto policy = std::make_unique<activeScanPolicy>(name, firstPolicy);
    if (!*policy)
        return nullptr;
    firstPolicy = policy.release();  // policies live for the process
    return firstPolicy;
}

void scanPolicy::UTF8StringToWString(const char *in, wchar_t *out, size_t outChars) const
{
    if (outChars == 0)
        return;
    // The output is an empty string if there is no converter or the conversion fails at once.
    out[0] = L'\0';
    if (mUtf8ToWide != reinterpret_cast<iconv_t>(-1)) {
        char *src = const_cast<char *>(in);
        // The count includes the terminating NUL, so iconv also converts the terminator when there
        // is room for it.
        size_t srcLeft = std::strlen(in) + 1;
        char *dst = reinterpret_cast<char *>(out);
        size_t dstLeft = outChars * sizeof(wchar_t);
        // The call with null buffers resets the converter's shift state, so a partly failed
        // earlier conversion does not affect this one.
        iconv(mUtf8ToWide, nullptr, nullptr, nullptr, nullptr);
        iconv(mUtf8ToWide, &src, &srcLeft, &dst, &dstLeft);  // errors leave what was converted
        // Wide characters written so far; e.g. outChars 5 and 2 wide slots left gives done 3, and
        // out[3] is set to NUL.
        size_t done = (outChars * sizeof(wchar_t) - dstLeft) / sizeof(wchar_t);
        if (done < outChars)
            out[done] = L'\0';
    }
    // The last slot is always set to NUL, even when the converted text filled the whole buffer.
    out[outChars - 1] = L'\0';
}

bool scanPolicy::AddDisclaimer(const char *utf8) const
{
    if (!mPolicy)
        return false;
    IJOXScanHost *host = mPolicy->GetScanHost();
    if (!host)
        return false;
    auto *message = jox_query<IJOXMessage>(host, "IJOXMessage");
    if (!message) {
        host->Release();
        return false;
    }
    // UTF-8 never gives more code points than it has bytes, so strlen+1 wide slots hold the whole
    // text and its terminator.
    size_t n = std::strlen(utf8) + 1;
    std::vector<wchar_t> wide(n);
    UTF8StringToWString(utf8, wide.data(), n);
    message->AppendToBodyText(wide.data());
    host->Release();
    return true;
}

scanResult scanPolicy::scanData(const mimekit::DwString &in, mimekit::DwString &out, const char *inFile,
                                const char *outFile, const char *user, const char *disclaimer) const
{
    std::unique_ptr<IJOXStreamTransport> input;
    JOXDwStringStreamTransport *memory = nullptr;
    bool open = true;
    // Memory mode: the input is a string transport over in, and no output stream is passed to the
    // policy, so the rewritten message is read back from that same transport.
    if (!inFile) {
        auto s = std::make_unique<JOXDwStringStreamTransport>(in, IJOXStreamTransport::RB_NARROW);
        memory = s.get();
        input = std::move(s);
    } else {
        auto f = std::make_unique<JOXFileStreamTransport>(inFile, JOXFileStreamTransport::OPEN_READWRITE);
        open = f->IsOpen();
        input = std::move(f);
    }
    std::unique_ptr<IJOXStreamTransport> output;
    if (outFile) {
        auto f = std::make_unique<JOXFileStreamTransport>(outFile, JOXFileStreamTransport::OPEN_CREATE);
        // open becomes false if either file failed to open; the error event names only inFile.
        open = open && f->IsOpen();
        output = std::move(f);
    } else {
        output = std::make_unique<JOXDwStringStreamTransport>(IJOXStreamTransport::RB_NARROW);
    }
    // Declared after the streams: ReleaseStream runs before they go.
    releaseStreams guard(mPolicy);
    if (!open) {
        otherError("scanData", Reason_OpenError, inFile);
        return SCAN_ERROR;
    }
    // The output stream is passed only in file mode; with a null out the format plug-in rewrites
    // its input.
    int result = scanData(*input, user, inFile ? output.get() : nullptr);
    // Values outside the enum are turned into SCAN_ERROR.
    if (result > SCAN_PASSMOD)
        return SCAN_ERROR;
    // A failed, deleted or quarantined message gets no disclaimer, and out is left unchanged.
    if (result == SCAN_ERROR || result == SCAN_DELETE || result == SCAN_QUARANTINE)
        return static_cast<scanResult>(result);
    if (disclaimer && !AddDisclaimer(disclaimer))
        return SCAN_ERROR;
    // Only in memory mode is out replaced; in file mode the result is left in the files.
    if (memory)
        out = memory->GetString();
    return static_cast<scanResult>(result);
}

/* ---- activeScanPolicy ---- */

IJOXScanPolicy *activeScanPolicy::create()
{
    IJOXScanPolicy *policy = PolicyFactory ? PolicyFactory->CreateScanPolicy() : nullptr;
    if (!policy)
        otherError("activeScanPolicy", Reason_CreateFailed, nullptr);
    return policy;
}

activeScanPolicy::activeScanPolicy(DOMNode &element, const char *name, scanPolicy *next)
    : scanPolicy(name, next)
{
    IJOXScanPolicy *policy = create();
    if (!policy)
        return;
    // The element must stay valid while it is loaded; for the start-up file the parser that owns
    // it is kept for the process.
    if (!policy->LoadXMLFromDOM(element)) {
        print_error_details(*policy->GetError(), "activeScanPolicy");
        otherError("activeScanPolicy", Reason_ReadError, name);
        policy->Release();
        return;
    }
    mPolicy = policy;
}

activeScanPolicy::activeScanPolicy(const char *name, scanPolicy *next) : scanPolicy(name, next)
{
    IJOXScanPolicy *policy = create();
    if (!policy)
        return;
    // Only the last path component is used: "a/b/c" loads confDir/c.xml, so a name cannot reach
    // outside the directory.
    const char *slash = std::strrchr(mName.c_str(), '/');
    std::string leaf = std::string(slash ? slash + 1 : mName.c_str()) + ".xml";
    Email::FileName path(confDir.c_str(), leaf.c_str());
    if (!policy->LoadXMLFromFile(path())) {
        print_error_details(*policy->GetError(), "activeScanPolicy");
        otherError("activeScanPolicy", Reason_ReadError, path());
        policy->Release();
        return;
    }
    mPolicy = policy;
}

bool activeScanPolicy::initialise(const char *file)
{
    if (!file)
        file = std::getenv("EPLUGIN_CONF");
    if (!file)
        return false;
    if (!initialiseJOXCS())
        return false;
    // singleFile is set before the file is parsed, so even a start-up file that fails to parse
    // stops find from loading per-name files.
    singleFile = true;
    try {
        XMLPlatformUtils::Initialize();
    } catch (...) {
        reportWarning(EVENT_CONFIG_BADCONFIG, "initialise", Reason_InitFailure, file);
        return false;
    }
    try {
        startupParser = std::make_unique<XercesDOMParser>();
        startupParser->setValidationScheme(XercesDOMParser::Val_Never);
    } catch (...) {
        reportWarning(EVENT_PARSE_ERROR, "initialise", Reason_OutOfMemory, file);
        return false;
    }
    try {
        startupParser->parse(file);
    } catch (...) {
        reportWarning(EVENT_PARSE_ERROR, "initialise", Reason_DataCorrupted, file);
        return false;
    }
    DOMDocument *document = startupParser->getDocument();
    if (!document || startupParser->getErrorCount() > 0) {
        reportWarning(EVENT_PARSE_ERROR, "initialise", Reason_DataCorrupted, file);
        return false;
    }
    return treeWalkNode(*document);
}

bool activeScanPolicy::treeWalkNode(DOMNode &node)
{
    // Element names are compared without regard to case; the children of a policy element are
    // never walked.
    if (node.getNodeType() == DOMNode::ELEMENT_NODE &&
        strcasecmp(xmlName(node.getNodeName()).c_str(), "policy") == 0) {
        DOMNamedNodeMap *attributes = node.getAttributes();
        for (XMLSize_t i = 0; attributes && i < attributes->getLength(); i++) {
            DOMNode *a = attributes->item(i);
            // Only the first attribute called "name" (any case) is used; the element is passed to
            // the new policy whole.
            if (strcasecmp(xmlName(a->getNodeName()).c_str(), "name") != 0)
                continue;
            std::string value = xmlName(a->getNodeValue());
            auto policy = std::make_unique<activeScanPolicy>(node, value.c_str(), firstPolicy);
            if (!!*policy)
                firstPolicy = policy.release();  // policies live for the process
            // True means a named policy element was found, even if its policy failed to load and
            // was dropped.
            return true;
        }
        // A policy without a name is reported and skipped; the walk of the
        // elements around it goes on, so the policies before and after it
        // are loaded.
        reportConfigError(EVENT_CONFIG_BADCONFIG, "treeWalkNode", Reason_NotFound, "name", nullptr, 0);
        return false;
    }
    bool any = false;
    // All siblings are walked even after one succeeds, so every policy in the document is loaded.
    for (DOMNode *child = node.getFirstChild(); child; child = child->getNextSibling()) {
        if (treeWalkNode(*child))
            any = true;
    }
    return any;
}

scanResult activeScanPolicy::scanData(IJOXStreamTransport &in, const char *user,
                                      IJOXStreamTransport *out) const
{
    in.SetRecommendedBase(IJOXStreamTransport::RB_NARROW);
    if (!mPolicy->SetInputStream(in, "JOXMIMEMsg")) {
        print_error_details(*mPolicy->GetError(), "scanData");
        return SCAN_ERROR;
    }
    if (out)
        mPolicy->SetOutputStream(*out);
    if (!mPolicy->Scan()) {
        print_error_details(*mPolicy->GetError(), "scanData");
        mPolicy->ReleaseStream();
        return SCAN_ERROR;
    }
    // Actions are tested in a fixed order, quarantine, then delete, then passmod, each in lower
    // and upper case; so a message that got both quarantine and delete counts as quarantined.
    if (!mPolicy->IsInfected(nullptr))
        return SCAN_CLEAN;
    if (mPolicy->DidActionOccur(L"quarantine", nullptr) || mPolicy->DidActionOccur(L"QUARANTINE", nullptr)) {
        reportAction(mPolicy, GW_ACTION_MOVED, user);
        return SCAN_QUARANTINE;
    }
    if (mPolicy->DidActionOccur(L"delete", nullptr) || mPolicy->DidActionOccur(L"DELETE", nullptr)) {
        reportAction(mPolicy, GW_ACTION_DELETED, user);
        return SCAN_DELETE;
    }
    if (mPolicy->DidActionOccur(L"passmod", nullptr) || mPolicy->DidActionOccur(L"PASSMOD", nullptr)) {
        reportAction(mPolicy, GW_ACTION_CLEANED, user);
        return SCAN_PASSMOD;
    }
    // An infected message with none of the known actions is treated as quarantined and reported as
    // moved.
    reportAction(mPolicy, GW_ACTION_MOVED, user);
    return SCAN_QUARANTINE;
}

/* ---- dummyScanPolicy ---- */

dummyScanPolicy::dummyScanPolicy() : scanPolicy("dummy", nullptr)
{
    if (!initialiseJOXCS())
        return;
    // initialiseJOXCS has succeeded here, so PolicyFactory is set.
    mPolicy = PolicyFactory->CreateScanPolicy();
    if (!mPolicy)
        otherError("dummyScanPolicy", Reason_CreateFailed, nullptr);
}

scanResult dummyScanPolicy::scanData(IJOXStreamTransport &in, const char *, IJOXStreamTransport *out) const
{
    // The streams are attached but Scan is never called; the message is only opened so that
    // AddDisclaimer can reach its body, and the result is always clean.
    in.SetRecommendedBase(IJOXStreamTransport::RB_NARROW);
    if (!mPolicy->SetInputStream(in, "JOXMIMEMsg")) {
        print_error_details(*mPolicy->GetError(), "scanData");
        return SCAN_ERROR;
    }
    if (out)
        mPolicy->SetOutputStream(*out);
    return SCAN_CLEAN;
}

}  // namespace cvrex
