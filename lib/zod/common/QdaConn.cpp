/* QdaConn - the virus-engine agent; see QdaConn.h. */
#include "QdaConn.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "FWExceptions.h"
#include "ZozuCfg.h"
#include "getlocation.h"
#include "zozu/ScanEvent.h"
#include "zozu/logging.h"

using evrep::AUD_ADMIN;
using evrep::AUD_MAINT;
using evrep::GW_ACTION_TAKEN;
using evrep::GW_ATTENTION;
using evrep::GW_WARNING;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

using zozu::impDebugSendLogNoop;
using zozu::RVSendLog;
using zozu::ScanEvent;

// Both engine entry points are process-wide atomics: LoadEngine stores them once, and do_ChildInit
// calls LoadEngine again only while either one is still null, so every agent in the process shares
// the same two functions.
std::atomic<AV_INITIALISE_FN> QdaConn::InitialiseFunction{nullptr};
std::atomic<AV_SCANOBJECT_FN> QdaConn::ScanObjectFunction{nullptr};
// globalQuendaEngine is set once, under engineLock, by the first InitQuenda that succeeds, and
// every later agent copies it into hEngine. Shutdown clears only the agent's own hEngine, so this
// handle stays set for the rest of the process.
HENGINE QdaConn::globalQuendaEngine = nullptr;
std::mutex QdaConn::engineLock;

namespace {

// do_InputData appends kCrlf when a caller asks for ADDCRLF; kCrlfLength counts the two characters
// without the terminating NUL.
const char kCrlf[] = "\r\n";
constexpr int kCrlfLength = 2;
// QuarantineTempFile cuts a longer name down to this length, or gives up when the directory and
// the temp file's tail alone are already longer.
constexpr size_t kMaxQuarantineName = 4094;
// strlen of the text from the dot counts the dot too, so ".tar" (4) and ".xlsx" (5) pass while
// ".backup" (7) is rejected.
constexpr size_t kMaxExtension = 6;  // the dot and at most five characters

/* install_path - a configured absolute path below the installation directory. */
bool install_path(OwnedText &text)
{
    // Absent text, or text that does not begin with '/', is left as it is and counts as success.
    // Only an absolute path is rewritten with getlocation's malloc'd result; a null result or a
    // failed assign makes InitStruct fail.
    if (!text || text.get()[0] != '/')
        return true;
    char *located = getlocation(text.get());
    if (!located)
        return false;
    bool ok = text.assign(located);
    free(located);
    return ok;
}

/* take - move a malloc'd reader result into an OwnedText. */
void take(OwnedText &target, char *value)
{
    // The reader's buffer is freed whether or not assign succeeded, and a failed assign is not
    // reported to the caller.
    target.assign(value);
    free(value);
}

/* starts_with_nocase - whether text begins with prefix, ignoring case. */
bool starts_with_nocase(const char *text, const char *prefix)
{
    return text && strncasecmp(text, prefix, strlen(prefix)) == 0;
}

/* unique_suffix - six random letters and digits. */
std::string unique_suffix()
{
    // The 62 letters and digits are indexed by byte % 62 (sizeof minus the NUL): a byte of 200
    // gives 200 % 62 = 14, which is 'O'.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char raw[6];
    // A failed or short getrandom replaces all six bytes with rand() values rather than mixing the
    // two sources.
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        for (auto &b : raw)
            b = static_cast<unsigned char>(rand());
    }
    std::string out;
    for (unsigned char b : raw)
        out += alphabet[b % (sizeof alphabet - 1)];
    return out;
}

/* safe_extension - the extension of a base name when it is short and made
 * of letters and digits only; otherwise none. */
std::string safe_extension(const char *base)
{
    if (!base)
        return "";
    // The extension is taken from the last dot and returned with it: "report.pdf" gives ".pdf",
    // "a.tar.gz" gives ".gz", "x." and "a.p-f" give nothing, and a name with no dot gives nothing.
    const char *dot = strrchr(base, '.');
    if (!dot || strlen(dot) > kMaxExtension || dot[1] == '\0')
        return "";
    for (const char *p = dot + 1; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)))
            return "";
    return dot;
}

}  // namespace

// Only the agent type is set here; the engine, scan structures and configuration are prepared
// later by do_ChildInit.
QdaConn::QdaConn()
{
    zozuAgentType = E_ZOZU_AGT_QDA;
}

QdaConn::~QdaConn()
{
    // Shutdown frees every structure and config text this agent holds, but leaves the shared
    // engine handle and the loaded library alone.
    Shutdown();
}

/* open_engine_library - libquenda.so by name, as the program's run path
 * finds it; when a dlopen interposer (a sanitizer runtime) hides our run
 * path, from the run path's own place beside the program. */
static void *open_engine_library()
{
    // dlopen by bare name searches the normal library path; when that fails the program's own path
    // from /proc/self/exe is used instead.
    void *lib = dlopen("libquenda.so", RTLD_LAZY);
    if (lib)
        return lib;
    char self[4096];
    // readlink does not NUL-terminate, so one byte is kept free and the terminator is written by
    // hand.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return nullptr;
    self[n] = '\0';
    std::string dir(self);
    // The directory keeps its trailing slash. If the link held no '/', rfind gives npos, npos + 1
    // wraps to 0 and the whole text is erased, so the two tries become the bare name and
    // "../lib/libquenda.so".
    dir.erase(dir.rfind('/') + 1);
    // The library is tried beside the program first, then in a lib directory next to the program's
    // directory.
    for (const char *rel : {"", "../lib/"}) {
        std::string path = dir + rel + "libquenda.so";
        if ((lib = dlopen(path.c_str(), RTLD_LAZY)))
            return lib;
    }
    return nullptr;
}

// Each of the three failures prints to standard output, raises a scan event naming what is missing
// and throws ZOD_ConfigException; do_ChildInit lets that exception reach its caller.
void QdaConn::LoadEngine()
{
    void *lib = open_engine_library();
    if (!lib) {
        printf("Failed to find libquenda.so\n");
        fflush(stdout);
        ScanEvent(EVENT_SVC_ERROR, Reason_NotFound, "do_ChildInit")
            .Set(EPROP_FILENAME, "libquenda.so")
            .Raise();
        throw ZOD_ConfigException(-1, "unable to load Quenda Engine", 0);
    }
    auto init = reinterpret_cast<AV_INITIALISE_FN>(dlsym(lib, "AVInitialise"));
    if (!init) {
        printf("Failed to find AVInitialise\n");
        fflush(stdout);
        ScanEvent(EVENT_SVC_ERROR, Reason_ReadError, "do_ChildInit")
            .Set(EPROP_ATTRIBUTE, "AVInitialise")
            .Raise();
        throw ZOD_ConfigException(-1, "unable to find function AVInitialise in Quenda Engine", 0);
    }
    auto scan = reinterpret_cast<AV_SCANOBJECT_FN>(dlsym(lib, "AVScanObject"));
    if (!scan) {
        printf("Failed to find AVScanObject\n");
        fflush(stdout);
        ScanEvent(EVENT_SVC_ERROR, Reason_ReadError, "do_ChildInit")
            .Set(EPROP_ATTRIBUTE, "AVScanObject")
            .Raise();
        throw ZOD_ConfigException(-1, "unable to find function AVScanObject in Quenda Engine", 0);
    }
    // The library stays loaded for the life of the process.
    ScanObjectFunction.store(scan);
    InitialiseFunction.store(init);
}

int QdaConn::do_ChildInit(IO_T)
{
    // LoadEngine, InitStruct and InitQuenda must run in this order, since InitQuenda calls the
    // loaded initialiser with the parameters InitStruct builds. isEnabled is set only once all
    // three have succeeded; any failure throws instead.
    if (!InitialiseFunction.load() || !ScanObjectFunction.load())
        LoadEngine();
    if (InitStruct() != 0)
        throw ZOD_ConfigException(-1, "unable to initialize content scanning structures", 0);
    if (InitQuenda() != 0)
        throw ZOD_ConfigException(-1, "unable to initialize Quenda Engine", 0);
    isEnabled = 1;
    return 0;
}

// AddParam appends one slot to the scan parameter list and stores the value pointer itself, not a
// copy, so whatever it points to must stay alive through the engine call. Once kScanSlots are
// used, further parameters are dropped without any report.
void QdaConn::AddParam(AV_WORD tag, AV_DWORD size, void *value)
{
    AV_PARAMETERS &list = *pScanParams;
    if (list.nparameters >= kScanSlots)
        return;  // cannot happen: the lists are far shorter than the room
    AV_SINGLEPARAMETER &p = scanSlots[list.nparameters++];
    p.structure_size = sizeof(AV_SINGLEPARAMETER);
    p.parameter_code = tag;
    p.attributes_size = size;
    p.attributes = value;
}

// InitStruct frees everything first, so calling it again rebuilds the agent from the current
// configuration. A -1 from the scan-level, heuristics, bad-content, memory or directory readers
// fails it, but the agent-name, engine-application and locked-cab readers are not checked.
int QdaConn::InitStruct()
{
    FreeStruct();
    tempFileFd = -1;
    iVirusCounter = abortState = totalContaminated = 0;
    fNotifyRepair = false;

    char *text = nullptr;
    ZozuCfg_scanning_agent(pLibConfig, &text);
    take(pAgentName, text);
    if (ZozuCfg_scan_files(pLibConfig, &eScanLevel) == -1 ||
        ZozuCfg_heuristic_level(pLibConfig, &eHeuristicsLevel) == -1 ||
        ZozuCfg_badcontent_handling(pLibConfig, &e_badcontent_handling) == -1)
        return -1;
    unsigned long maxMem = 0;
    if (ZozuCfg_max_scan_mem(pLibConfig, &maxMem) == -1)
        return -1;
    ulMaxInMemSize = static_cast<uint32_t>(maxMem);
    ScanBuf.setMaxSize(ulMaxInMemSize);
    // Each directory reader's text goes through take and then install_path; the first failure
    // returns -1 and leaves the directories read so far in place.
    struct {
        int (*reader)(LibConfig *, char **);
        OwnedText *target;
    } dirs[] = {{ZozuCfg_tmp_dir, &pTmpDir},
                {ZozuCfg_dat_file_dir, &pDriverDir},
                {ZozuCfg_message_file_dir, &pMessageDir},
                {ZozuCfg_quarantine_dir, &pQuarantineDir}};
    for (auto &d : dirs) {
        text = nullptr;
        if (d.reader(pLibConfig, &text) == -1)
            return -1;
        take(*d.target, text);
        if (!install_path(*d.target))
            return -1;
    }
    text = nullptr;
    ZozuCfg_useEngineApplicationParam(pLibConfig, &text);
    take(useEngineApplicationParam, text);
    text = nullptr;
    ZozuCfg_allowLockedCab(pLibConfig, &text);
    take(allowLockedCab, text);
    // totalResults and totalContaminated build up over every object this agent scans and are
    // reported only by Shutdown.
    totalResults = AV_SCANRESULT{};

    // If any of the six allocations fails, FreeStruct also drops the configuration texts read
    // above, so the agent is left empty rather than half built.
    try {
        pInitParams = std::make_unique<AV_PARAMETERS>();
        initSlots = std::make_unique<AV_SINGLEPARAMETER[]>(kInitSlots);
        pInitResult = std::make_unique<AV_INITRESULT>();
        pScanParams = std::make_unique<AV_PARAMETERS>();
        scanSlots = std::make_unique<AV_SINGLEPARAMETER[]>(kScanSlots);
        pScanResult = std::make_unique<AV_SCANRESULT>();
    } catch (const std::bad_alloc &) {
        ScanEvent(EVENT_SYS_ERROR, Reason_OutOfMemory, "QdaConn::InitStruct").Raise();
        FreeStruct();
        return -1;
    }
    std::memset(pInitResult.get(), 0, sizeof(AV_INITRESULT));
    pInitResult->structure_size = sizeof(AV_INITRESULT);
    const char *datDir = pDriverDir ? pDriverDir.get() : "";
    // The initialisation list holds the callback, the data-file directory with its length minus
    // the NUL, and this agent as the callback context. The directory value points into
    // pDriverDir's text rather than a copy. The local array is copied into initSlots so the list
    // outlives this function.
    AV_SINGLEPARAMETER init[kInitSlots] = {
        {sizeof(AV_SINGLEPARAMETER), AVP_CALLBACKFN, sizeof(void *),
         reinterpret_cast<void *>(&QdaConn::StaticScannerCallback)},
        {sizeof(AV_SINGLEPARAMETER), AVP_VIRUSDATADIR, static_cast<AV_DWORD>(strlen(datDir)),
         const_cast<char *>(datDir)},
        {sizeof(AV_SINGLEPARAMETER), AVP_CALLBACKCONTEXT, sizeof(void *), this}};
    std::copy(init, init + kInitSlots, initSlots.get());
    pInitParams->structure_size = sizeof(AV_PARAMETERS);
    pInitParams->nparameters = kInitSlots;
    pInitParams->parameters = initSlots.get();

    // The scan list starts with the callback and its context, then gains options from the scan
    // level, heuristics and repair setting. minScanParam records where this fixed base ends, so
    // ResetScan can trim each object's own parameters back off.
    pScanResult->structure_size = sizeof(AV_SCANRESULT);
    pScanParams->structure_size = sizeof(AV_PARAMETERS);
    pScanParams->nparameters = 0;
    pScanParams->parameters = scanSlots.get();
    AddParam(AVP_CALLBACKFN, sizeof(void *), reinterpret_cast<void *>(&QdaConn::StaticScannerCallback));
    AddParam(AVP_CALLBACKCONTEXT, sizeof(void *), this);
    // LEV_SCAN_STD adds no options and LEV_SCAN_ALL adds archives, packed and all files. Any other
    // level adds archives and packed plus an extra-extension list with one entry: "TGZ" (the
    // 4-byte copy includes its NUL) with every mask bit set.
    switch (eScanLevel) {
    case LEV_SCAN_STD:
        break;
    case LEV_SCAN_ALL:
        AddParam(AVP_SCANARCHIVES);
        AddParam(AVP_SCANPACKED);
        AddParam(AVP_SCANALLFILES);
        break;
    default:
        std::memcpy(extensionType.extension, "TGZ", 4);
        extensionType.mask = 0xffffffffu;
        extensionList.nextensions = 1;
        extensionList.extensions = &extensionType;
        AddParam(AVP_SCANARCHIVES);
        AddParam(AVP_SCANPACKED);
        AddParam(AVP_EXTRAEXTENSIONS, sizeof(AV_EXTENSIONLIST), &extensionList);
        break;
    }
    switch (eHeuristicsLevel) {
    case E_HEURISTICS_MACRO:
        AddParam(AVP_HEURISTICS_MACRO);
        break;
    case E_HEURISTICS_PROG:
        AddParam(AVP_HEURISTICS_PROGRAM);
        break;
    case E_HEURISTICS_BOTH:
        AddParam(AVP_HEURISTICS_MACRO);
        AddParam(AVP_HEURISTICS_PROGRAM);
        break;
    default:
        break;
    }
    // Only repair mode asks the engine to repair. Every other mode drops the quarantine directory,
    // so ScanQuenda's check on pQuarantineDir never quarantines in those modes.
    if (e_badcontent_handling == E_REPAIR)
        AddParam(AVP_REPAIR);
    else
        pQuarantineDir.reset();  // only repair mode keeps quarantine copies
    minScanParam = pScanParams->nparameters;
    return 0;
}

// The first caller initialises the engine and publishes its handle while holding engineLock. Later
// callers reuse that handle and return 0 straight away, so only the first agent logs the version
// lines below.
int QdaConn::InitQuenda()
{
    AV_INITRESULT *r = pInitResult.get();
    {
        std::lock_guard guard(engineLock);
        if (globalQuendaEngine) {
            hEngine = globalQuendaEngine;
            return 0;
        }
        AV_ERROR rc = InitialiseFunction.load()(pInitParams.get(), r);
        if (rc != AVE_SUCCESS) {
            PrintEngineError(rc);
            return -1;
        }
        globalQuendaEngine = hEngine = r->engine_handle;
    }
    // The engine version field has a fixed width, so it is copied into a zeroed buffer one byte
    // longer to guarantee a terminator.
    char version[sizeof r->jox_engine_ver + 1] = {};
    std::memcpy(version, r->jox_engine_ver, sizeof r->jox_engine_ver);
    // internal_revision holds the build as two 16-bit halves: 0x00050003 prints as "5.03".
    RVSendLog(EVNT_CI_OK, "Quenda Virus Scanning Engine Initialized. Version: %s; Build: %ld.%.2ld", version,
              static_cast<long>(r->internal_revision >> 16),
              static_cast<long>(r->internal_revision & 0xffff));
    // driver_date is unpacked with the DOS layout: bits 0 to 4 are the day, bits 5 to 8 the month
    // and bits 9 up the years since 1980. It prints as month/day/year.
    AV_WORD date = r->driver_status[0].driver_date;
    RVSendLog(EVNT_CI_OK,
              "Quenda Virus Scanning Engine DAT Files Initialized. Version: %d - Date: %02d/%02d/%4d",
              static_cast<int>(r->jox_ver), (date >> 5) & 0x0f, date & 0x1f, 1980 + (date >> 9));
    return 0;
}

// FreeStruct releases the engine parameter structures and every owned text and zeroes
// minScanParam. It does not touch hEngine, ScanBuf or the running totals.
void QdaConn::FreeStruct()
{
    pInitParams.reset();
    initSlots.reset();
    pInitResult.reset();
    pScanParams.reset();
    scanSlots.reset();
    pScanResult.reset();
    minScanParam = 0;
    pVirusName.reset();
    pDriverDir.reset();
    pMessageDir.reset();
    pTmpDir.reset();
    pQuarantineDir.reset();
    pAgentName.reset();
    allowLockedCab.reset();
    useEngineApplicationParam.reset();
    pCurrentObj.reset();
    pTempFileName.reset();
    strlenTempFileName = 0;
}

// The summary is logged only when this agent still holds an engine handle, and clearing hEngine
// first keeps a second Shutdown, such as the destructor's, from logging it again.
void QdaConn::Shutdown()
{
    isEnabled = 0;
    if (hEngine) {
        hEngine = nullptr;
        impDebugSendLogNoop(
            "Scan summary: Clean: %d, Infected: %d, Repaired: %d, Quarantined: %d, Not scanned: %d",
            static_cast<int>(totalResults.nobjects_clean), totalContaminated,
            static_cast<int>(totalResults.nobjects_repaired), static_cast<int>(totalResults.nobjects_renamed),
            static_cast<int>(totalResults.nobjects_notscanned));
        impDebugSendLogNoop("Extended summary1: %s%d %s%d %s%d",
                            "dpermissiondenied: ", static_cast<int>(totalResults.nobjects_dpermissiondenied),
                            "locked: ", static_cast<int>(totalResults.nobjects_locked),
                            "encrypted: ", static_cast<int>(totalResults.nobjects_encrypted));
        impDebugSendLogNoop("Extended summary2: %s%d %s%d",
                            "fpermissiondenied: ", static_cast<int>(totalResults.nobjects_fpermissiondenied),
                            "callerdenied: ", static_cast<int>(totalResults.nobjects_callerdenied));
    }
    FreeStruct();
}

bool QdaConn::PropagateSlice()
{
    return PropagateSlice(1);
}

// PropagateSlice counts down by n and reports true once the count drops below zero, refilling it
// from m_sliceMaxCount. With a maximum of 250 and n of 100 the count goes 150, 50, -50, so every
// third call reports true. With n of 1 a tick comes every maximum+1 calls.
bool QdaConn::PropagateSlice(int n)
{
    m_sliceCount -= n;
    if (m_sliceCount < 0) {
        m_sliceCount = m_sliceMaxCount;
        return true;
    }
    return false;
}

// Numbers travel inside the void pointer and are cast back through intptr_t. Unknown items are
// ignored, and the result is always 0.
int QdaConn::SetValue(void *value, int item)
{
    switch (item) {
    case ZOZU_CALLBACK_FN:
        pProxyCallback = reinterpret_cast<ZozuCallback_T>(value);
        break;
    case ZOZU_CALLBACK_CONTEXT:
        pCallbackContext = value;
        break;
    case ZOZU_CALLBACK_INTERVAL:
        m_sliceCount = m_sliceMaxCount = static_cast<int>(reinterpret_cast<intptr_t>(value));
        break;
    case ZOZU_FILE_SIZE:
        ScanBuf.setSize(static_cast<long long>(reinterpret_cast<intptr_t>(value)));
        break;
    default:
        break;
    }
    return 0;
}

// Only ZOZU_FILE_SIZE with a non-null target is answered; the size is cut down to int. Every other
// request returns -1 and leaves *value unchanged.
int QdaConn::GetValue(int *value, int item)
{
    if (item == ZOZU_FILE_SIZE && value) {
        *value = static_cast<int>(ScanBuf.getSize());
        return 0;
    }
    return -1;
}

// ScanFile always logs the two descriptors and returns FAIL_ERROR. Content is scanned through
// do_SetUpScan, do_InputData and do_ScanData instead.
int QdaConn::ScanFile(int checkFd, int)
{
    RVSendLog(EVNT_CI_ERROR, "%s Error: Files not open; checkFd = %d; tempFileFd = %d",
              "QdaConn::ScanFile():", checkFd, tempFileFd);
    return FAIL_ERROR;
}

// Trimming nparameters back to minScanParam drops the previous object's per-scan options, so they
// never pile up in the fixed slot array. The per-object counters, repair flag and virus name are
// cleared; the totals are kept.
void QdaConn::ResetScan()
{
    if (pScanParams)
        pScanParams->nparameters = static_cast<AV_WORD>(minScanParam);
    iVirusCounter = 0;
    fNotifyRepair = false;
    abortState = 0;
    if (pScanResult) {
        std::memset(pScanResult.get(), 0, sizeof(AV_SCANRESULT));
        pScanResult->structure_size = sizeof(AV_SCANRESULT);
    }
    pVirusName.reset();
}

// Three codes (critical error, out of memory, driver failure) raise structured scan events; the
// rest log a fixed text, and a code not listed gets a generic line.
void QdaConn::PrintEngineError(int code)
{
    static const char *prefix = "QdaConn::PrintEngineError(): Engine returned: ";
    const char *where = "QdaConn::PrintEngineError";
    switch (code) {
    case AVE_SUCCESS:
        RVSendLog(EVNT_CI_ERROR, "%sAVE_SUCCESS: The call was OK", prefix);
        break;
    case AVE_CRITICALERROR:
        ScanEvent(EVENT_SYS_ERROR, Reason_UnknownException, where, GW_WARNING, AUD_ADMIN | AUD_MAINT)
            .Set(EPROP_ERROR_CODE, "AVE_CRITICALERROR")
            .Set(EPROP_ATTRIBUTE, "Anti-virus Engine")
            .Raise();
        break;
    case AVE_UNSUPPORTEDCALL:
        RVSendLog(EVNT_CI_ERROR, "%sAVE_UNSUPPORTEDCALL: %s", prefix,
                  "This platform does not support this function");
        break;
    case AVE_BADPARAMETER:
        RVSendLog(EVNT_CI_ERROR, "%sAVE_BADPARAMETER: %s", prefix, "Parameter passed invalid");
        break;
    case AVE_OUTOFMEMORY:
        ScanEvent(EVENT_SYS_ERROR, Reason_OutOfMemory, where, GW_ATTENTION, AUD_ADMIN)
            .Set(EPROP_ATTRIBUTE, "Anti-virus Engine")
            .Set(EPROP_ERROR_CODE, "AVE_OUTOFMEMORY")
            .Raise();
        break;
    case AVE_INVALIDSCANOBJECT:
        RVSendLog(EVNT_CI_ERROR, "%sAVE_INVALIDSCANOBJECT: %s", prefix,
                  "Request made to scan an object that did not exist etc.");
        break;
    case AVE_READERROR:
        RVSendLog(EVNT_CI_ERROR, "%sAVE_READERROR: %s", prefix, "Read error on boot/partition/file scan");
        break;
    case AVE_LOADFAILURE:
        RVSendLog(EVNT_CI_ERROR, "%sAVE_LOADFAILURE: %s", prefix, "Support library load failed");
        break;
    case AVE_DRIVERFAILURE:
        ScanEvent(EVENT_CONFIG_NODATA, Reason_NotFound, where, GW_ATTENTION, AUD_ADMIN)
            .Set(EPROP_FILENAME, "clean.dat, names.dat, and/or scan.dat")
            .Set(EPROP_ATTRIBUTE, "Anti-virus Engine")
            .Set(EPROP_ERROR_CODE, "AVE_DRIVERFAILURE")
            .Raise();
        break;
    case AVE_USERTERMINATED:
        RVSendLog(EVNT_CI_ERROR, "%sAVE_USERTERMINATED: %s", prefix,
                  "User quit program (in response to AVM_QUERYTERMINATE?)");
        break;
    case AVE_MISMATCHEDDRIVERS:
        RVSendLog(EVNT_CI_ERROR, "%sAVE_MISMATCHEDDRIVERS: %s", prefix,
                  "Drivers for detecting and repair are not the same version");
        break;
    default:
        RVSendLog(EVNT_CI_ERROR, "%sUnknown error!! %s", prefix, "Check for new avtypes.h file!");
        break;
    }
}

// The argument is ignored; the name is built from pTmpDir and the base name do_SetUpScan stored.
// With a temp directory of "/var/tmp" and a base name of "report.pdf" the result is
// "/var/tmp/JOXPD" plus six random characters plus ".pdf".
int QdaConn::NewTempFileName(const char *)
{
    const char *dir = pTmpDir ? pTmpDir.get() : "";
    // One look per object: the trailing slash makes anything but a
    // directory (or a link to one) fail, and access checks that we may
    // create files in it.
    if (!*dir || access((std::string(dir) + "/").c_str(), W_OK | X_OK) != 0) {
        int err = errno;
        RVSendLog(EVNT_CI_ERROR, "Unable to create temp file in directory %s", dir);
        ScanEvent(EVENT_SYS_ERROR, err == ENOMEM ? Reason_OutOfMemory : Reason_Unauthorised,
                  "QdaConn::NewTempFileName")
            .Set(EPROP_DIRECTORY_NAME, dir)
            .Set(EPROP_FILENAME, "JOXPD")
            .Set(EPROP_ATTRIBUTE, "temporary file name")
            .Raise();
        return -1;
    }
    // The extension comes from the base name without its query, and only
    // when it is letters and digits: the client names the URL, not our files.
    std::string name = std::string(dir) + "/JOXPD" + unique_suffix() + safe_extension(fileName.get());
    if (!pTempFileName.assign(name.c_str())) {
        RVSendLog(EVNT_SYS_NOMEMORY, "%s syserr: out of memory",
                  "QdaConn::NewTempFileName(): memory allocation error");
        return -1;
    }
    strlenTempFileName = static_cast<int>(name.size());
    // For HTTP the header count starts again at zero, because do_InputData adds the new object's
    // header bytes to it.
    if (eProtocol == E_ZOZU_HTTP)
        contentPreambleSize = 0;
    return 0;
}

// On failure the temp name is dropped, so the next do_SetUpScan does not try to close a stream
// that never opened.
int QdaConn::OpenTempFile()
{
    ScanBuf.open(pTempFileName.get(),
                 std::ios::in | std::ios::out | std::ios::ate | std::ios::trunc | std::ios::binary, 0600);
    if (ScanBuf.fail()) {
        RVSendLog(EVNT_CI_ERROR, "%s Unable to open streaming scan temp file! (Stream error %d, errno %d)",
                  "VapiOpenTempFile():", static_cast<int>(ScanBuf.rdstate()), errno);
        pTempFileName.reset();
        return -1;
    }
    return 0;
}

// The steps run in order: check the path and engine, take the base name, close the previous
// object's file, make a new temp name, reset the parameters, run a name-only engine scan, then
// open the temp file. An engine reply of invalid scan object returns 1 and counts the object as
// not scanned, before any temp file is opened.
int QdaConn::do_SetUpScan(char *pathname, PROXY_PROT_T prot, char *)
{
    if (!pathname) {
        ScanEvent(EVENT_CI_ERROR, Reason_BadValue, "QdaConn::do_SetUpScan")
            .Set(EPROP_ATTRIBUTE, "pathname")
            .Set(EPROP_SIZE, 0L)
            .Raise();
        return -1;
    }
    if (!hEngine || !pScanParams)
        return -1;  // shut down: there is no engine to scan with
    // For HTTP the query goes first: a "/" inside it must not pick the name.
    std::string path = pathname;
    // For HTTP, "/a/b.zip?x=/y" first loses its query, giving "/a/b.zip" and the base name
    // "b.zip". Other protocols keep a '?' as part of the name.
    if (prot == E_ZOZU_HTTP) {
        size_t q = path.find('?');
        if (q != std::string::npos)
            path.erase(q);
    }
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!fileName.assign(base.c_str())) {
        ScanEvent(EVENT_SYS_ERROR, Reason_OutOfMemory, "QdaConn::do_SetUpScan").Raise();
        return -1;
    }
    SetReportingContext(nullptr, nullptr);
    // A leftover temp name means the previous object's stream may still be open, so it is closed
    // before a new name replaces it.
    if (pTempFileName)
        ScanBuf.close();
    eProtocol = prot;
    if (NewTempFileName(pathname) != 0)
        return -1;

    ResetScan();
    AddParam(AVP_SCANOBJECT);
    // The engine's name buffers are AV_NAMEBUFSIZE bytes: never hand it more.
    AddParam(AVP_OBJECTNAME,
             static_cast<AV_DWORD>(std::min<size_t>(strlen(fileName.get()), AV_NAMEBUFSIZE - 1)),
             fileName.get());
    AddParam(AVP_SCANMIME);
    AddParam(AVP_NOTIFYOBJECTS);
    AddParam(AVP_CHECKNAME);
    AV_ERROR rc = ScanObjectFunction.load()(hEngine, pScanParams.get(), pScanResult.get());
    if (rc == AVE_INVALIDSCANOBJECT) {
        ++totalResults.nobjects_notscanned;
        return 1;
    }
    if (rc != AVE_SUCCESS) {
        PrintEngineError(rc);
        return -1;
    }
    return OpenTempFile();
}

// A length below 1 marks the end of the input and fixes the buffer's size. For HTTP, header bytes
// also build up contentPreambleSize so read-back can skip them: a 10-byte header with ADDCRLF adds
// 10 then 2, making 12.
int QdaConn::do_InputData(unsigned char *data, int length, DATA_TYPE_T type, CRLF_T crlf)
{
    if (length < 1) {
        ScanBuf.FixSize();
        return 0;
    }
    const bool header = eProtocol == E_ZOZU_HTTP && (type == HEADER || type == END_OF_HEADERS);
    ScanBuf.write(data, length);
    // On a failed write, pcount is taken as the number of bytes actually written, so a short write
    // is caught by the comparison below.
    int written = ScanBuf.fail() ? ScanBuf.pcount() : length;
    if (header)
        contentPreambleSize += written;
    int wanted = length;
    // The CRLF is added only after the data went in whole, and from then on the check compares
    // only the two CRLF bytes.
    if (written == length && crlf == ADDCRLF) {
        ScanBuf.write(reinterpret_cast<const unsigned char *>(kCrlf), kCrlfLength);
        int w = ScanBuf.fail() ? ScanBuf.pcount() : kCrlfLength;
        if (header)
            contentPreambleSize += w;
        wanted = kCrlfLength;
        written = w;
    }
    if (written != wanted) {
        ScanEvent(EVENT_CI_ERROR, Reason_WriteError, "QdaConn::do_InputData")
            .Set(EPROP_SIZE, static_cast<long>(wanted))
            .Set(EPROP_COUNT, static_cast<long>(written))
            .Raise();
        return -1;
    }
    return 0;
}

// The callback is required because RequestSize and the slice handling call it without checking.
// Passing this as the object handle lets deferred I/O requests find their way back to this agent.
int QdaConn::do_ScanData()
{
    if (!pProxyCallback) {
        ScanEvent(EVENT_CI_ERROR, Reason_NotFound, "QdaConn::do_ScanData")
            .Set(EPROP_ATTRIBUTE, "proxy callback")
            .Raise();
        return FAIL_ERROR;
    }
    if (!pScanParams || !hEngine)
        return FAIL_ERROR;
    ScanBuf.seekg(0);
    ResetScan();
    AddParam(AVP_SCANOBJECT);
    AddParam(AVP_OBJECTHANDLE, 0, this);
    if (mIsMultipart)
        AddParam(AVP_SCANMIME);
    return ScanQuenda();
}

// The engine's return code and counters are first sorted into one outcome, which then picks the
// result, the detection event and the status text.
int QdaConn::ScanQuenda()
{
    enum { CLEAN, INFECTED, REPAIRED, STOPPED, ENGINE_ERROR, TOO_MANY, FAILED } outcome;
    AddParam(AVP_SCANMIME);
    AddParam(AVP_NOTIFYOBJECTS);
    AV_ERROR rc = ScanObjectFunction.load()(hEngine, pScanParams.get(), pScanResult.get());
    // Whatever the engine did with the positions, read-back starts at the
    // content: nothing the engine leaves behind may cut it short.
    ScanBuf.seekg(contentPreambleSize);
    AV_SCANRESULT &r = *pScanResult;
    if (rc == AVE_SUCCESS) {
        // The settings are matched as case-insensitive prefixes, so "Yes" or "yes-please" counts
        // as yes; a matching setting removes locked objects or application findings from the count
        // below.
        if (starts_with_nocase(allowLockedCab.get(), "yes"))
            r.nobjects_locked = 0;
        if (starts_with_nocase(useEngineApplicationParam.get(), "no"))
            r.nobjects_application = 0;
        // Any infected, trojan, test, joke, denied, application or locked object makes the content
        // infected, even when the engine also repaired something.
        unsigned long bad = static_cast<unsigned long>(r.nobjects_infected) + r.nobjects_trojan +
                            r.nobjects_test + r.nobjects_joke + r.nobjects_callerdenied +
                            r.nobjects_fpermissiondenied + r.nobjects_dpermissiondenied +
                            r.nobjects_application + r.nobjects_locked;
        if (bad != 0) {
            ++totalContaminated;
            if (pQuarantineDir)
                QuarantineTempFile();
            outcome = INFECTED;
        } else if (r.nobjects_repaired != 0 || fNotifyRepair) {
            outcome = REPAIRED;
        } else {
            outcome = CLEAN;
        }
    } else if (rc == AVE_INVALIDSCANOBJECT) {
        PrintEngineError(rc);
        outcome = FAILED;
    } else if (rc == AVE_USERTERMINATED) {
        outcome = STOPPED;
    } else if (iVirusCounter < 6) {
        PrintEngineError(rc);
        outcome = ENGINE_ERROR;
    } else {
        outcome = TOO_MANY;
    }

    // Everything starts as DONT_USE with a delete action. CLEAN keeps the original and REPAIRED
    // returns the changed content as cleaned. INFECTED, TOO_MANY, STOPPED and ENGINE_ERROR all
    // withhold the content; only FAILED returns FAIL_ERROR.
    int result = DONT_USE;
    GW_ACTION_TAKEN action = GW_ACTION_DELETED;
    bool detection = false;
    switch (outcome) {
    case CLEAN:
        result = USE_ORIG;
        break;
    case INFECTED:
        detection = true;
        break;
    case REPAIRED:
        result = OKAY_MODIFIED;
        action = GW_ACTION_CLEANED;
        detection = true;
        break;
    case STOPPED:
        break;
    case ENGINE_ERROR:
        ScanEvent(EVENT_CI_ERROR, Reason_UnknownException, "QdaConn::ScanQuenda")
            .Set(EPROP_STATUS_CODE, 5L)
            .Raise();
        break;
    case TOO_MANY:
        detection = true;
        break;
    case FAILED:
        result = FAIL_ERROR;
        ScanEvent(EVENT_CI_ERROR, Reason_NotFound, "QdaConn::ScanQuenda").Raise();
        break;
    }
    if (detection) {
        const char *object = m_pszScannedObject ? m_pszScannedObject.get() : fileName.get();
        ScanEvent::Detection(pVirusName ? pVirusName.get() : "", m_pszScanUser ? m_pszScanUser.get() : "",
                             object, action, "QdaConn::ScanQuenda")
            .Raise();
    }
    // The virus name is the status only for detections that have one. Otherwise locked objects
    // left after the allowLockedCab setting give the cannot-access text, and anything else gives
    // the fallback text.
    const bool named = (outcome == INFECTED || outcome == REPAIRED || outcome == TOO_MANY) && pVirusName;
    const char *status = named ? pVirusName.get()
                         : (rc == AVE_SUCCESS && r.nobjects_locked != 0)
                             ? "Unable to scan as cannot access all objects"
                             : "No status string available";
    if (!statusStringPtr.assign(status)) {
        ScanEvent(EVENT_SYS_ERROR, Reason_OutOfMemory, "QdaConn::ScanQuenda").Raise();
        return FAIL_ERROR;
    }
    return result;
}

// The tail from strrchr keeps its leading '/', so a directory without a trailing slash still joins
// correctly: "/q" and "/var/tmp/JOXPDab12cd.pdf" give "/q/JOXPDab12cd.pdf." followed by the
// current time in seconds.
void QdaConn::QuarantineTempFile()
{
    const char *dir = pQuarantineDir.get();
    const char *content = pTempFileName ? pTempFileName.get() : "";
    const char *tail = strrchr(content, '/');
    tail = tail ? tail : content;
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%ld", static_cast<long>(time(nullptr)));
    std::string name;
    try {
        name = std::string(dir) + tail + "." + stamp;
    } catch (const std::bad_alloc &) {
        RVSendLog(EVNT_SYS_NOMEMORY, "%s syserr: out of memory", "QdaConn::QuarantineTempFile():");
        return;
    }
    // When the directory and tail fit but the whole name is too long, only the end, usually the
    // time stamp, is cut away; otherwise nothing is saved.
    if (name.size() > kMaxQuarantineName) {
        if (strlen(dir) + strlen(tail) > kMaxQuarantineName) {
            RVSendLog(EVNT_CI_FOUND_REJECTED, "Error: quarantine file name too long - infected file deleted");
            return;
        }
        name.resize(kMaxQuarantineName);
    }
    // With O_EXCL and O_NOFOLLOW the open fails rather than replace an existing file or follow a
    // link at the final part of the name.
    int fd =
        ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        RVSendLog(EVNT_CI_ERROR, "Unable to open quarantine file %s - removing it instead - %s", name.c_str(),
                  strerror(errno));
        return;
    }
    // The whole buffer is copied from offset 0, including any HTTP header bytes, and the read
    // position is put back afterwards so the read-back in do_ReadRetData is unaffected.
    const long long keep = ScanBuf.tellg();
    std::vector<unsigned char> block(8192);
    ScanBuf.seekg(0);
    bool ok = true;
    for (;;) {
        ScanBuf.read(block.data(), static_cast<int>(block.size()));
        int n = ScanBuf.gcount();
        if (n <= 0)
            break;
        if (::write(fd, block.data(), static_cast<size_t>(n)) != n) {
            RVSendLog(EVNT_CI_ERROR, "Unable to write quarantine file %s - removing it instead - %s",
                      name.c_str(), strerror(errno));
            ok = false;
            break;
        }
    }
    ::close(fd);
    // A copy that failed part way is unlinked, so no partial quarantine file is left behind.
    if (ok)
        RVSendLog(EVNT_CI_FOUND_SAVED, "Unrepairable virus file quarantined in %s", name.c_str());
    else
        ::unlink(name.c_str());
    ScanBuf.seekg(keep);
}

// The first read after a scan skips the HTTP header bytes once and then zeroes the count. A failed
// read before getSize is an error (-1); at the end gcount is returned, which is 0 once everything
// has been read.
int QdaConn::do_ReadRetData(unsigned char *buffer, int size)
{
    if (contentPreambleSize != 0) {
        ScanBuf.seekg(contentPreambleSize);
        contentPreambleSize = 0;
    }
    ScanBuf.read(buffer, size);
    if (ScanBuf.fail() && ScanBuf.tellg() < ScanBuf.getSize())
        return -1;  // a read error inside the content, not its end
    return ScanBuf.gcount();
}

void QdaConn::do_Abort()
{
    ++abortState;
}

// At most AV_NAMEBUFSIZE-1 bytes are copied and a terminator is always written; null text gives an
// empty name.
void QdaConn::CopyName(char *target, const char *text)
{
    if (!target)
        return;
    const char *from = text ? text : "";
    size_t n = strnlen(from, AV_NAMEBUFSIZE - 1);
    std::memcpy(target, from, n);
    target[n] = '\0';
}

// The proxy is asked for more data until the buffer reaches end of input or the callback returns
// non-zero. Every call weighs 100 slices, so a timer callback also runs when the slice count drops
// below zero. The value returned is the size so far, and the result is 0 only when that size is
// final.
AV_LIBRET QdaConn::RequestSize(AV_IOREQUEST *request)
{
    while (!ScanBuf.GetEOF()) {
        if (pProxyCallback(pCallbackContext, E_ZOZU_CB_DATAREQ, 1) != 0)
            break;
        if (PropagateSlice(100) && pProxyCallback(pCallbackContext, E_ZOZU_CB_TIMER, 0) != 0)
            break;
    }
    request->io_datapacket.value = static_cast<AV_DWORD>(ScanBuf.getSize());
    return ScanBuf.GetEOF() ? 0 : 1;
}

// The engine's file requests are served from ScanBuf. Write, create and close work from the end of
// the HTTP header bytes, while open-read and seek-start use absolute offsets. Only the size
// request can return non-zero.
AV_LIBRET QdaConn::DeferredIO(AV_IOREQUEST *request)
{
    AV_IODATAPACKET &p = request->io_datapacket;
    const long long preamble = contentPreambleSize;
    switch (request->io_request) {
    case AVIORQ_QUERY:
        // A query of 0 answers 1 and any other value answers 0.
        p.value = p.value == 0 ? 1 : 0;
        break;
    case AVIORQ_FILENAME:
        CopyName(p.filename, fileName.get());
        break;
    case AVIORQ_PATHNAME: {
        char *name = ScanBuf.getName();
        CopyName(p.filename, name);
        free(name);
        break;
    }
    case AVIORQ_SIZE:
        if (!pProxyCallback) {
            p.value = static_cast<AV_DWORD>(ScanBuf.getSize());
            return ScanBuf.GetEOF() ? 0 : 1;
        }
        return RequestSize(request);
    case AVIORQ_SECTOR:
    case AVIORQ_SECTOR_READ:
    case AVIORQ_SECTOR_WRITE:
    case AVIORQ_SECTOR_VERIFY:
    case AVIORQ_DATE:
        p.value = 0;
        break;
    case AVIORQ_OPENREAD:
        ScanBuf.seekg(0);
        p.value = 1;
        break;
    case AVIORQ_OPENWRITE:
        ScanBuf.seekp(preamble);
        p.value = 1;
        break;
    case AVIORQ_OPENCREATE:
        ScanBuf.setSize(preamble);
        ScanBuf.seekg(preamble);
        ScanBuf.seekp(preamble);
        p.value = 1;
        break;
    case AVIORQ_CLOSE:
        ScanBuf.seekg(preamble);
        ScanBuf.seekp(preamble);
        break;
    case AVIORQ_READ: {
        // Larger counts are refused because ScanBuf's read and write take an int; a refused or
        // null request reports 0 bytes.
        if (!p.rw.buffer || p.rw.nbytes > static_cast<AV_DWORD>(INT32_MAX)) {
            p.rw.nbytes = 0;
            break;
        }
        ScanBuf.read(static_cast<unsigned char *>(p.rw.buffer), static_cast<int>(p.rw.nbytes));
        p.rw.nbytes = static_cast<AV_DWORD>(ScanBuf.gcount());
        // Read and write move the get and put positions together, so the next request of either
        // kind continues from the same place.
        ScanBuf.seekp(ScanBuf.tellg());
        break;
    }
    case AVIORQ_WRITE: {
        if (!p.rw.buffer || p.rw.nbytes > static_cast<AV_DWORD>(INT32_MAX)) {
            p.rw.nbytes = 0;
            break;
        }
        ScanBuf.write(static_cast<const unsigned char *>(p.rw.buffer), static_cast<int>(p.rw.nbytes));
        if (ScanBuf.fail())
            p.rw.nbytes = 0;
        ScanBuf.seekg(ScanBuf.tellp());
        break;
    }
    case AVIORQ_CHANGESIZE:
        ScanBuf.setSize(p.value);
        p.value = 1;
        break;
    case AVIORQ_DELETE:
        ScanBuf.setSize(0);
        p.value = 1;
        break;
    case AVIORQ_RENAME:
        if (!p.filename) {
            p.value = 0;
            break;
        }
        ScanBuf.setName(std::string(p.filename, strnlen(p.filename, AV_NAMEBUFSIZE)).c_str());
        p.value = ScanBuf.fail() ? 0 : 1;
        break;
    case AVIORQ_SEEKSTART:
        ScanBuf.seekg(static_cast<long long>(p.value));
        ScanBuf.seekp(static_cast<long long>(p.value));
        p.value = 1;
        break;
    case AVIORQ_SEEKCURRENT: {
        // The 32-bit value is sign-extended, so 0xFFFFFFF0 moves 16 bytes back rather than about
        // four billion forward.
        long long delta = static_cast<int32_t>(p.value);
        ScanBuf.seekg(delta, std::ios::cur);
        ScanBuf.seekp(delta, std::ios::cur);
        p.value = 1;
        break;
    }
    case AVIORQ_SEEKEND: {
        long long delta = static_cast<int32_t>(p.value);
        ScanBuf.seekg(delta, std::ios::end);
        ScanBuf.seekp(delta, std::ios::end);
        p.value = 1;
        break;
    }
    case AVIORQ_TELL:
        p.value = static_cast<AV_DWORD>(ScanBuf.tellg());
        break;
    case AVIORQ_ENDOFFILE:
        p.value = ScanBuf.tellg() >= ScanBuf.getSize() ? 1 : 0;
        break;
    // The extension is returned without its dot, from the last part of the path:
    // "/t/JOXPDab.tar.gz" gives "gz", and a name with no dot gives an empty string.
    case AVIORQ_FILEEXTENSION: {
        char *name = ScanBuf.getName();
        const char *base = name ? strrchr(name, '/') : nullptr;
        base = base ? base + 1 : name;
        const char *dot = base ? strrchr(base, '.') : nullptr;
        CopyName(p.filename, dot ? dot + 1 : "");
        free(name);
        break;
    }
    default:
        printf("Saw unknown IO request type %d\n\r", static_cast<int>(request->io_request));
        fflush(stdout);
        break;
    }
    return 0;
}

AV_LIBRET QdaConn::StaticScannerCallback(AV_SCANNERHANDLE *handle, AV_WORD message, AV_WORD, uintptr_t data)
{
    // Most messages find the agent through the scanner handle's user data; deferred I/O uses the
    // request's io_handle instead. A missing agent makes most messages answer 0.
    QdaConn *agent = handle ? static_cast<QdaConn *>(handle->user_data) : nullptr;
    switch (message) {
    case AVM_COMPONENTFAILURE:
        ScanEvent(EVENT_CI_ERROR, Reason_UnknownException, "(QdaConn)StaticScannerCallback")
            .Set(EPROP_ATTRIBUTE, "Scanning Engine")
            .Set(EPROP_STATUS_CODE, 1L)
            .Raise();
        return 0;
    case AVM_QUERYDENYREPAIR:
        if (!agent)
            return 0;
        // The sixth repair-denial query and every later one returns 1, and ScanQuenda reads the
        // same counter to tell too many infections from an engine error.
        return ++agent->iVirusCounter >= 6 ? 1 : 0;
    case AVM_QUERYTERMINATE:
    case AVM_QUERYQUITSCANNING:
        return agent && agent->abortState ? 1 : 0;
    case AVM_SLICE:
        if (agent && agent->pProxyCallback && agent->PropagateSlice())
            return agent->pProxyCallback(agent->pCallbackContext, E_ZOZU_CB_TIMER, 0) != 0 ? 1 : 0;
        return 0;
    case AVM_OBJECTNAME:
        // Object names are recorded only for the SMTP file protocol; other protocols ignore them.
        if (agent && agent->eProtocol == E_ZOZU_SMTP_FILE && data)
            agent->pCurrentObj.assign(reinterpret_cast<const char *>(data));
        return 0;
    case AVM_OBJECTINFECTED: {
        auto *inf = reinterpret_cast<const AV_INFECTION *>(data);
        // Only the first virus name of an object is kept. strnlen is bounded by the field's size
        // because the engine's name array may fill it with no terminator.
        if (agent && inf && !agent->pVirusName) {
            std::string name(inf->virus_name, strnlen(inf->virus_name, sizeof inf->virus_name));
            agent->pVirusName.assign(name.c_str());
        }
        return 0;
    }
    case AVM_OBJECTREPAIRED: {
        auto *inf = reinterpret_cast<const AV_INFECTION *>(data);
        if (agent && inf && inf->action_taken == AV_ACTION_REPAIRED)
            agent->fNotifyRepair = true;
        return 0;
    }
    case AVM_DEFERREDIO: {
        auto *request = reinterpret_cast<AV_IOREQUEST *>(data);
        // A request whose structure size differs from this build's AV_IOREQUEST, or that has no
        // handle, is answered 0 without touching any agent.
        if (!request || request->structure_size != sizeof(AV_IOREQUEST) || !request->io_handle)
            return 0;
        return static_cast<QdaConn *>(request->io_handle)->DeferredIO(request);
    }
    default:
        return 0;
    }
}

}  // namespace zod
