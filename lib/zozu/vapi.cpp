/* vapi - the engine binding, the agent record with its parameter lists,
 * streamed input and read-back, and the scan outcome; see zozu/vapi.h.
 *
 * The engine library is loaded and initialised once, under initMutex,
 * before the daemon forks; serving processes inherit the handle and each
 * record only copies it.  Sizes read from the settings are taken as the
 * readers give them (bytes), never scaled a second time. */
#include "zozu/vapi.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "fwall/daemon.h"
#include "fwall/log.h"
#include "getlocation.h"
#include "zozu/ScanEvent.h"
#include "zozu/occs_cfg.h"

using evrep::GW_ACTION_TAKEN;
using evrep::PropEnum;
using evrep::Reason;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zozu {

time_t dropDeadTime = 0;

namespace {

// Entry points found by load_engine; VapiInitQuenda treats a null InitialiseFunction or
// ScanObjectFunction as the cue to load the library.
AV_INITIALISE_FN InitialiseFunction = nullptr;
AV_SCANOBJECT_FN ScanObjectFunction = nullptr;
AV_CLOSE_FN CloseScannerFunction = nullptr;
// Set by the first successful AVInitialise and never cleared here; later VapiInitQuenda calls copy
// it into their record instead of initialising again.
HENGINE globalQuendaEngine = nullptr;
// Held for the whole of VapiInitQuenda, so two callers cannot load the library or initialise the
// engine twice.
std::mutex initMutex;

const char kEngineLibrary[] = "libquenda.so";
// Put in front of each status text VapiScanQuenda hands back, e.g. "Virus Scanner Reports: Engine
// error".
const char kStatusPrefix[] = "Virus Scanner Reports: ";

/* record_of - the agent record of a context, or null. */
VAPI_INIT_INFO_T *record_of(PRIV_OCCS *context)
{
    // Callers such as VapiSetUpScan and VapiInputData turn a null result into empty_record's
    // complaint, so a null context and a context without a record are reported the same way.
    return context ? static_cast<VAPI_INIT_INFO_T *>(context->agentContextPtr) : nullptr;
}

/* empty_record - the complaint of an operation without a record. */
void empty_record(const char *where)
{
    // Both a log line and an event with attribute agentContextPtr; the caller still picks its own
    // return code.
    RVSendLog(EVNT_CI_ERROR, "%s Error: empty agentContextPtr", where);
    ScanEvent(EVENT_CI_ERROR, Reason_NullPtr, where).Set(EPROP_ATTRIBUTE, "agentContextPtr").Raise();
}

/* starts_with_nocase - text begins with prefix, ignoring case. */
bool starts_with_nocase(const char *text, const char *prefix)
{
    // Only the prefix length is compared, so "yes", "YES" and "yesplease" all match "yes"; a null
    // setting never matches.
    return text && strncasecmp(text, prefix, strlen(prefix)) == 0;
}

/* set_text - *target becomes a copy of text (freeing the old one). */
bool set_text(char *&target, const char *text)
{
    // The copy is made before the old text is freed, so on allocation failure target keeps its old
    // value; null text is stored as an empty string, not null.
    char *copy = strdup(text ? text : "");
    if (!copy)
        return false;
    free(target);
    target = copy;
    return true;
}

/* below_install - a configured absolute path below the installation
 * directory, in place; false when memory is short. */
bool below_install(char *&path)
{
    // Unset and relative paths are left alone and count as success; only a path starting with '/'
    // goes to getlocation.
    if (!path || path[0] != '/')
        return true;
    char *located = getlocation(path);
    if (!located)
        return false;
    // getlocation's result replaces the configured text, which is freed, so the caller still owns
    // exactly one allocation.
    free(path);
    path = located;
    return true;
}

/* open_engine_library - libquenda.so by name as the loader's search path
 * finds it; failing that, beside the program (a sanitizer's dlopen
 * ignores the program's run path). */
void *open_engine_library()
{
    void *lib = dlopen(kEngineLibrary, RTLD_LAZY);
    if (lib)
        return lib;
    char self[4096];
    // readlink does not terminate its text, hence one byte of room kept and the terminator written
    // below; a failed or empty read gives up.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return nullptr;
    self[n] = '\0';
    std::string dir(self);
    // Keeps everything up to and including the last slash, e.g. "/opt/z/bin/zozud" becomes
    // "/opt/z/bin/".
    dir.erase(dir.rfind('/') + 1);
    // Tries the program's own directory, then a lib directory beside it:
    // "/opt/z/bin/libquenda.so", then "/opt/z/bin/../lib/libquenda.so".
    for (const char *rel : {"", "../lib/"})
        if ((lib = dlopen((dir + rel + kEngineLibrary).c_str(), RTLD_LAZY)))
            return lib;
    return nullptr;
}

/* load_failed - the daemon cannot scan without its engine: say why, end. */
[[noreturn]] void load_failed(const char *message, const char *name, PropEnum nameProperty)
{
    // dlerror is read before anything else runs, since each call clears its message; a null result
    // is sent as an empty error code.
    const char *why = dlerror();
    RVSendLog(EVNT_CI_ERROR, message, name);
    ScanEvent(EVENT_CI_ERROR, Reason_NotFound, "VapiInitQuenda")
        .Set(nameProperty, name)
        .Set(EPROP_ERROR_CODE, why ? why : "")
        .Raise();
    // The process ends with status 1 instead of returning, so no caller goes on without an engine;
    // the no-engine test expects this status and the "Failed to find libquenda.so" line.
    exit(1);
}

/* load_engine - look the entry points up once; the library stays loaded. */
void load_engine()
{
    void *lib = open_engine_library();
    if (!lib)
        load_failed("Failed to find %s", kEngineLibrary, EPROP_FILENAME);
    // AVInitialise and AVScanObject are required and each ends the program when missing; AVClose
    // is looked up too but stored even when null.
    auto init = reinterpret_cast<AV_INITIALISE_FN>(dlsym(lib, "AVInitialise"));
    if (!init)
        load_failed("Failed to find %s", "AVInitialise", EPROP_IDENTITY);
    auto scan = reinterpret_cast<AV_SCANOBJECT_FN>(dlsym(lib, "AVScanObject"));
    if (!scan)
        load_failed("Failed to find %s", "AVScanObject", EPROP_IDENTITY);
    CloseScannerFunction = reinterpret_cast<AV_CLOSE_FN>(dlsym(lib, "AVClose"));
    // The two required pointers are stored last, after every lookup, because VapiInitQuenda checks
    // them to decide whether loading is still needed.
    ScanObjectFunction = scan;
    InitialiseFunction = init;
}

/* write_block - one block into the content (streaming) or a file; the
 * count written. */
int write_block(VAPI_INIT_INFO_T *r, int fd, const unsigned char *data, int length)
{
    // fd below zero selects the BufStream; pcount reports what this one write accepted, so a full
    // or failed buffer shows as fewer bytes than length.
    if (fd < 0) {
        r->ScanBuf->write(data, length);
        return r->ScanBuf->pcount();  // short when the buffer failed or was full
    }
    int done = 0;
    // Partial writes continue from where they stopped and EINTR retries; any other error or a
    // zero-byte write ends the loop with the count so far.
    while (done < length) {
        ssize_t n = ::write(fd, data + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<int>(n);
    }
    return done;
}

/* cut_and_rewind - end a scan file at its offset and rewind it. */
bool cut_and_rewind(int fd)
{
    // The current offset is where input ended; truncating there drops anything past it, and
    // rewinding lets the scan and the read-back start at byte zero. Any failing step makes the
    // whole call false.
    off_t end = lseek(fd, 0, SEEK_CUR);
    return end >= 0 && ftruncate(fd, end) == 0 && lseek(fd, 0, SEEK_SET) == 0;
}

/* engine_text - the log row of an engine code. */
struct EngineRow {
    const char *format;
    const char *text;
    Reason reason;
};

// Each row holds a format with two %s slots, filled by VapiPrintEngineError with its prefix and
// the row's text, plus the event reason; unlisted codes take the default row with Reason_Unknown.
EngineRow engine_row(int code)
{
    switch (code) {
    case AVE_CRITICALERROR:
        return {"%sAVE_CRITICALERROR: Error: %s", "Terminate immediately", Reason_Unknown};
    case AVE_UNSUPPORTEDCALL:
        return {"%sAVE_UNSUPPORTEDCALL: Error: %s", "This platform does not support this function",
                Reason_Unknown};
    case AVE_BADPARAMETER:
        return {"%sAVE_BADPARAMETER: Error: %s", "Parameter passed invalid", Reason_BadValue};
    case AVE_OUTOFMEMORY:
        return {"%sAVE_OUTOFMEMORY: Error: %s", "An allocation operation failed", Reason_OutOfMemory};
    case AVE_INVALIDSCANOBJECT:
        return {"%sAVE_INVALIDSCANOBJECT: Error: %s",
                "Request made to scan an object that did not exist etc.", Reason_NotFound};
    case AVE_READERROR:
        return {"%sAVE_READERROR: Error: %s", "Read error on boot/partition/file scan", Reason_ReadError};
    case AVE_LOADFAILURE:
        return {"%sAVE_LOADFAILURE: Error: %s", "Support library load failed", Reason_OpenError};
    case AVE_DRIVERFAILURE:
        return {"%sAVE_DRIVERFAILURE: Error: %s",
                "Virus Driver failed; clean.dat, names.dat, or scan.dat missing", Reason_NotFound};
    case AVE_USERTERMINATED:
        return {"%sAVE_USERTERMINATED: Error: %s", "User quit program (in response to AVM_QUERYTERMINATE?)",
                Reason_Unknown};
    case AVE_MISMATCHEDDRIVERS:
        return {"%sAVE_MISMATCHEDDRIVERS: Error: %s",
                "Drivers for detecting and repair are not the same version", Reason_Incompatible};
    default:
        return {"%sError: Unknown error!! %s", "Check for new avtypes.h file!", Reason_Unknown};
    }
}

}  // namespace

void ReportOutOfMemory(const char *where)
{
    RVSendLog(EVNT_SYS_NOMEMORY, "%s Error: out of memory %m", where);
    ScanEvent(EVENT_SYS_NOMEMORY, Reason_Unknown, where).Raise();
}

void VapiPrintEngineError(int code)
{
    static const char prefix[] = "Quenda Engine returned: ";
    // Success is only logged, with no event raised.
    if (code == AVE_SUCCESS) {
        RVSendLog(EVNT_CI_ERROR, "%sAVE_SUCCESS: The call was OK", prefix);
        return;
    }
    EngineRow row = engine_row(code);
    // E.g. AVE_OUTOFMEMORY logs "Quenda Engine returned: AVE_OUTOFMEMORY: Error: An allocation
    // operation failed" and raises Reason_OutOfMemory with the code as status.
    RVSendLog(EVNT_CI_ERROR, row.format, prefix, row.text);
    ScanEvent(EVENT_CI_ERROR, row.reason, "VapiPrintEngineError")
        .Set(EPROP_STATUS_CODE, static_cast<long>(code))
        .Raise();
}

void VapiAddParam(VAPI_INIT_INFO_T *r, AV_WORD tag, AV_DWORD size, void *value)
{
    // Appends to the record's own slot array; a record whose list was never allocated, or a full
    // array, drops the tag without notice.
    AV_PARAMETERS *list = r->pScanParams;
    if (!list || list->nparameters >= kScanParamSlots)
        return;  // the lists are far shorter than the room
    // Slots are reused from scan to scan: VapiResetScan cuts nparameters back to minScanParam, so
    // per-scan tags overwrite the previous scan's.
    AV_SINGLEPARAMETER &p = r->scanSlots[list->nparameters++];
    p.structure_size = sizeof(AV_SINGLEPARAMETER);
    p.parameter_code = tag;
    p.attributes_size = size;
    // Only the pointer is stored, so value must stay valid until the engine call that uses the
    // list; the callers here pass record fields or the record itself.
    p.attributes = value;
}

int VapiInitQuenda(VAPI_INIT_INFO_T *record, cfgrec *config)
{
    std::lock_guard<std::mutex> guard(initMutex);
    // A load failure ends the process inside load_engine, so past this line both entry points are
    // set.
    if (!InitialiseFunction || !ScanObjectFunction)
        load_engine();
    // Once an engine exists, a call only copies its handle into the record; the settings are not
    // read again.
    if (globalQuendaEngine) {
        if (record)
            record->hEngine = globalQuendaEngine;
        return 0;
    }
    char *dir = nullptr;
    // A reader failure or an unset directory returns -1 with no event of its own; dir is freed
    // either way in case the reader allocated it.
    if (ZozuCfg_dat_file_dir(fwall::servContext, fwall::connContext, config, &dir) == -1 || !dir) {
        free(dir);
        return -1;
    }
    if (!below_install(dir)) {
        free(dir);
        RVSendLog(EVNT_SYS_NOMEMORY, "VapiInitQuenda(): out of memory: %m");
        ScanEvent(EVENT_SYS_NOMEMORY, Reason_OutOfMemory, "VapiInitQuenda").Raise();
        return -1;
    }
    // Three initialisation parameters: the static callback, the signature directory with its
    // length, and the record as callback context, which is null when called from VapiPreInit.
    AV_SINGLEPARAMETER slots[3] = {
        {sizeof(AV_SINGLEPARAMETER), AVP_CALLBACKFN, sizeof(void *),
         reinterpret_cast<void *>(&VapiStaticScannerCallback)},
        {sizeof(AV_SINGLEPARAMETER), AVP_VIRUSDATADIR, static_cast<AV_DWORD>(strlen(dir)), dir},
        {sizeof(AV_SINGLEPARAMETER), AVP_CALLBACKCONTEXT, sizeof(void *), record}};
    AV_PARAMETERS params{sizeof(AV_PARAMETERS), 3, slots};
    // The result is zeroed and its structure_size set before the call, as done for the engine
    // structures throughout this file.
    auto *result = static_cast<AV_INITRESULT *>(calloc(1, sizeof(AV_INITRESULT)));
    if (!result) {
        free(dir);
        RVSendLog(EVNT_SYS_NOMEMORY, "VapiInitQuenda(): out of memory: %m");
        ScanEvent(EVENT_SYS_NOMEMORY, Reason_OutOfMemory, "VapiInitQuenda").Raise();
        return -1;
    }
    result->structure_size = sizeof(AV_INITRESULT);
    AV_ERROR rc = InitialiseFunction(&params, result);
    int status = 0;
    // On failure the global handle stays null, so a later call tries AVInitialise again;
    // VapiPrintEngineError logs the engine's code.
    if (rc != AVE_SUCCESS) {
        VapiPrintEngineError(rc);
        status = -1;
    } else {
        globalQuendaEngine = result->engine_handle;
        if (record)
            record->hEngine = globalQuendaEngine;
    }
    free(result);
    free(dir);
    return status;
}

// Builds a record in three steps: allocate the record and its engine structures, read the settings
// into it, then lay down the scan tags that stay for every scan. The record reaches
// context->agentContextPtr only at the very end, so on failure the partial record is freed and the
// context gets none.
int VapiInitStruct(PRIV_OCCS *context, cfgrec *config)
{
    fwall::CServiceContext *sc = fwall::servContext;
    fwall::CConnectionContext *cc = fwall::connContext;
    void *block = nullptr;
    if (NewMemory(&block, sizeof(VAPI_INIT_INFO_T)) != 0) {
        RVSendLog(EVNT_SYS_NOMEMORY, "VapiInitStruct(): out of memory: %m");
        ScanEvent(EVENT_SYS_NOMEMORY, Reason_OutOfMemory, "VapiInitStruct").Raise();
        return -1;
    }
    // Zeroing makes every pointer null and every counter zero, which VapiFreeStruct depends on
    // when it frees a half-built record.
    FillMemory(block, 0, sizeof(VAPI_INIT_INFO_T));
    auto *r = static_cast<VAPI_INIT_INFO_T *>(block);
    // Descriptor 0 is valid, so -1 marks a temp file as not open; VapiInputData and VapiScanData
    // test for below zero.
    r->tempFileFd = -1;
    r->hdrTempFileFd = -1;
    r->ScanBuf = new (std::nothrow) BufStream(1);
    r->pScanParams = static_cast<AV_PARAMETERS *>(calloc(1, sizeof(AV_PARAMETERS)));
    r->pScanResult = static_cast<AV_SCANRESULT *>(calloc(1, sizeof(AV_SCANRESULT)));
    // The three allocations are checked together; VapiFreeStruct frees whichever succeeded, as
    // delete and free accept null.
    if (!r->ScanBuf || !r->pScanParams || !r->pScanResult) {
        RVSendLog(EVNT_SYS_NOMEMORY, "VapiInitStruct(): out of memory: %m");
        ScanEvent(EVENT_SYS_NOMEMORY, Reason_OutOfMemory, "VapiInitStruct").Raise();
        VapiFreeStruct(&r);
        return -1;
    }

    ZozuCfg_scanning_agent(sc, cc, config, &r->pAgentName);
    ZozuCfg_use_alternate(sc, cc, config, &r->fUseAlternate);
    dududid::unmimeCommandStruct &cmd = r->MimeCommand;
    unsigned maxAttachSize = 0, maxAttachCount = 0;
    fwall::cfgrec *names = nullptr, *types = nullptr;
    // && stops at the first reader that returns -1, so later settings are not read once one fails.
    bool ok = ZozuCfg_scan_files(sc, cc, config, &r->eScanLevel) != -1 &&
              ZozuCfg_heuristics_level(sc, cc, config, &r->eHeuristicsLevel) != -1 &&
              ZozuCfg_kill_attach(sc, cc, config, &cmd.fKillAttachments) != -1 &&
              ZozuCfg_use_alternate(sc, cc, config, &cmd.useAlternative) != -1 &&
              ZozuCfg_max_attach_sz(sc, cc, config, &maxAttachSize) != -1 &&
              ZozuCfg_max_attach_count(sc, cc, config, &maxAttachCount) != -1;
    if (ok) {
        ZozuCfg_attach_denied_names(sc, cc, config, &names);
        ZozuCfg_attach_denied_extensions(sc, cc, config, &types);
        // The reader's value is already in bytes.
        ok = ZozuCfg_max_scan_mem(sc, cc, config, &r->ulMaxInMemSize) != -1;
    }
    if (ok) {
        // The cache limit is set here, before any open; the BufStream tests show a limit set after
        // open has no effect.
        r->ScanBuf->setMaxSize(r->ulMaxInMemSize);
        ok = ZozuCfg_dat_file_dir(sc, cc, config, &r->pDriverDir) != -1 &&
             ZozuCfg_message_file_dir(sc, cc, config, &r->pMessageDir) != -1 &&
             ZozuCfg_tmp_dir(sc, cc, config, &r->pTmpDir) != -1 &&
             ZozuCfg_quarantine_dir(sc, cc, config, &r->pQuarantineDir) != -1;
    }
    if (!ok) {
        VapiFreeStruct(&r);
        return -1;
    }
    // Attachment limits and deny lists enter the MIME command only once every required setting has
    // been read.
    cmd.maxAttachmentSize = maxAttachSize;
    cmd.maxAttachmentCount = maxAttachCount;
    cmd.deniedAttachNames = names;
    cmd.deniedAttachExts = types;
    ZozuCfg_allowLockedCab(sc, cc, config, &r->allowLockedCab);
    ZozuCfg_useEngineApplicationParam(sc, cc, config, &r->useEngineApplicationParam);
    ZozuCfg_dumpMailToTmp(sc, cc, config, &r->dumpMailToTmp);
    // 1000 stands when the reader leaves abortCount untouched.
    int abortCount = 1000;
    ZozuCfg_AV_Engine_Abort_Count(sc, cc, config, &abortCount);
    set_AV_Engine_Abort_Count(abortCount);
    // below_install fails only when getlocation returns null; this path logs but raises no event.
    if (!below_install(r->pDriverDir) || !below_install(r->pMessageDir) || !below_install(r->pTmpDir) ||
        !below_install(r->pQuarantineDir)) {
        RVSendLog(EVNT_SYS_NOMEMORY, "VapiInitStruct(): out of memory: %m");
        VapiFreeStruct(&r);
        return -1;
    }

    // The parameter list points into the record's own slot array, which VapiAddParam fills.
    r->pScanResult->structure_size = sizeof(AV_SCANRESULT);
    r->pScanParams->structure_size = sizeof(AV_PARAMETERS);
    r->pScanParams->nparameters = 0;
    r->pScanParams->parameters = r->scanSlots;
    // Callback and context come first and stay for every scan; the record is its own callback
    // context.
    VapiAddParam(r, AVP_CALLBACKFN, sizeof(void *), reinterpret_cast<void *>(&VapiStaticScannerCallback));
    VapiAddParam(r, AVP_CALLBACKCONTEXT, sizeof(void *), r);
    // Level 1 adds archives, packed files and one extra extension, TGZ, whose four copied bytes
    // include the terminator; level 2 scans all files instead; any other level adds neither.
    if (r->eScanLevel == 1) {
        std::memcpy(r->extensionType.extension, "TGZ", 4);
        r->extensionType.mask = 0xffffffffu;
        r->extensionList.nextensions = 1;
        r->extensionList.extensions = &r->extensionType;
        VapiAddParam(r, AVP_SCANARCHIVES);
        VapiAddParam(r, AVP_SCANPACKED);
        VapiAddParam(r, AVP_EXTRAEXTENSIONS, sizeof(AV_EXTENSIONLIST), &r->extensionList);
    } else if (r->eScanLevel == 2) {
        VapiAddParam(r, AVP_SCANARCHIVES);
        VapiAddParam(r, AVP_SCANPACKED);
        VapiAddParam(r, AVP_SCANALLFILES);
    }
    // Heuristics 1 adds macro, 2 program, 3 both; other values add none.
    switch (r->eHeuristicsLevel) {
    case 1:
        VapiAddParam(r, AVP_HEURISTICS_MACRO);
        break;
    case 2:
        VapiAddParam(r, AVP_HEURISTICS_PROGRAM);
        break;
    case 3:
        VapiAddParam(r, AVP_HEURISTICS_MACRO);
        VapiAddParam(r, AVP_HEURISTICS_PROGRAM);
        break;
    default:
        break;
    }
    // Mode 0 asks the engine to repair; any other handling mode drops the quarantine directory.
    if (context->eBadContentHandling == 0) {
        VapiAddParam(r, AVP_REPAIR);
    } else {
        free(r->pQuarantineDir);  // only repair mode keeps quarantine copies
        r->pQuarantineDir = nullptr;
    }
    // Everything added so far stays for each scan; e.g. level 2, heuristics 3 and repair give 2 +
    // 3 + 2 + 1 = 8 fixed tags, and VapiResetScan cuts the list back to 8.
    r->minScanParam = r->pScanParams->nparameters;
    context->agentContextPtr = r;
    return 0;
}

void VapiFreeStruct(VAPI_INIT_INFO_T **record)
{
    // Null and already freed records are ignored, and the caller's pointer is set to null at the
    // end, so a second call does nothing.
    if (!record || !*record)
        return;
    VAPI_INIT_INFO_T *r = *record;
    VapiKillTempFile(r);
    if (r->pUnMime)
        dududid::unmimeClose(&r->pUnMime);
    delete r->ScanBuf;
    // The record owns each of these texts; free accepts the ones never set.
    for (char *text :
         {r->pVirusName, r->pDriverDir, r->pMessageDir, r->pTmpDir, r->pQuarantineDir, r->pAgentName,
          r->fileName, r->pTempFileName, r->pCurrentObj, r->pHdrTempFileName, r->m_pszScannedObject,
          r->m_pszScanUser, r->allowLockedCab, r->dumpMailToTmp, r->useEngineApplicationParam})
        free(text);
    free(r->pScanParams);
    free(r->pScanResult);
    free(r);
    *record = nullptr;
}

void VapiResetScan(VAPI_INIT_INFO_T *r)
{
    // Returns the record to its state before a scan: only the fixed tags remain, counters and
    // flags are zero, the result is zeroed but keeps its structure_size, and the last virus name
    // is freed.
    if (r->pScanParams)
        r->pScanParams->nparameters = static_cast<AV_WORD>(r->minScanParam);
    r->abortState = r->iVirusCounter = r->fRepaired = r->fDeletedEmpty = 0;
    if (r->pScanResult) {
        std::memset(r->pScanResult, 0, sizeof(AV_SCANRESULT));
        r->pScanResult->structure_size = sizeof(AV_SCANRESULT);
    }
    free(r->pVirusName);
    r->pVirusName = nullptr;
}

int VapiPreInit(cfgrec *config)
{
    // With a null record only the engine is loaded and initialised; a missing library ends the
    // process inside VapiInitQuenda rather than returning here.
    if (VapiInitQuenda(nullptr, config) == 0)
        return 0;
    RVSendLog(EVNT_CI_ERROR, "VapiPreInit(): Error: Engine initialization failed");
    ScanEvent(EVENT_CI_ERROR, Reason_InitFailure, "VapiPreInit")
        .Set(EPROP_ATTRIBUTE, "Virus scanning engine")
        .Raise();
    return -1;
}

int VapiParentInit(PRIV_OCCS *context, cfgrec *config)
{
    // The record is built first so VapiInitQuenda can give it the engine handle; after VapiPreInit
    // has initialised the engine, only the handle is copied.
    if (VapiInitStruct(context, config) == 0 && VapiInitQuenda(record_of(context), config) == 0)
        return 0;
    RVSendLog(EVNT_CI_ERROR, "VapiParentInit(): Error: initialization failed");
    ScanEvent(EVENT_CI_ERROR, Reason_InitFailure, "VapiParentInit")
        .Set(EPROP_ATTRIBUTE, "Virus scanning engine")
        .Raise();
    // Frees the record VapiInitStruct attached when the engine step fails.
    VapiShutdown(context);
    return -1;
}

int VapiChildInit(PRIV_OCCS *, cfgrec *, int)
{
    return 0;
}

void VapiAbort(PRIV_OCCS *context)
{
    // abortState counts requests and is set back to zero by VapiResetScan.
    if (VAPI_INIT_INFO_T *r = record_of(context))
        ++r->abortState;
    else
        empty_record("VapiAbort():");
}

void VapiShutdown(PRIV_OCCS *context)
{
    // A null context is ignored; a context without a record reaches VapiFreeStruct, which ignores
    // it too.
    if (!context)
        return;
    auto *r = record_of(context);
    VapiFreeStruct(&r);
    context->agentContextPtr = nullptr;
}

// Prepares one scan: stores the name, drops the previous temp file, picks a new temp name and
// opens temp storage. SMTP files and plain files are scanned from a temp file; every other
// protocol streams into the BufStream, and before any data the engine checks the name alone.
int VapiSetUpScan(PRIV_OCCS *context, const char *name, int protocol, int)
{
    static const char where[] = "VapiSetUpScan():";
    VAPI_INIT_INFO_T *r = record_of(context);
    if (!r) {
        empty_record(where);
        return -1;
    }
    if (!name) {
        RVSendLog(EVNT_CI_ERROR, "%s Error: No file to scan specified!", where);
        ScanEvent(EVENT_CI_ERROR, Reason_NullPtr, "VapiSetUpScan").Set(EPROP_ATTRIBUTE, "pathname").Raise();
        return -1;
    }
    // The name becomes both the file name and the scanned object; the user is emptied until
    // VapiSetValue sets it.
    if (!set_text(r->fileName, name) || !set_text(r->m_pszScannedObject, name) ||
        !set_text(r->m_pszScanUser, "")) {
        ReportOutOfMemory(where);
        return -1;
    }
    VapiKillTempFile(r);
    r->eProtocol = protocol;
    // Any nonzero result from naming ends the setup with -1.
    if (VapiNewTempFileName(r, name) != 0)
        return -1;
    int result = 0;
    if (protocol == E_ZOZU_SMTP_FILE || protocol == E_ZOZU_PLAIN_FILE) {
        r->fStreamingMode = 0;
    } else {
        r->fStreamingMode = 1;
        // The name check is its own engine call: fixed tags plus object, temp name and CHECKNAME,
        // with MIME unless the protocol is an SMTP message stream.
        VapiResetScan(r);
        VapiAddParam(r, AVP_SCANOBJECT);
        VapiAddParam(r, AVP_OBJECTNAME, static_cast<AV_DWORD>(r->strlenTempFileName), r->pTempFileName);
        VapiAddParam(r, AVP_CHECKNAME);
        if (protocol != E_ZOZU_SMTP_MSG_STREAM)
            VapiAddParam(r, AVP_SCANMIME);
        VapiAddParam(r, AVP_NOTIFYOBJECTS);
        AV_ERROR rc = ScanObjectFunction(r->hEngine, r->pScanParams, r->pScanResult);
        // AVE_INVALIDSCANOBJECT means the name could not be checked; it goes back as
        // ZOZU_RET_NOT_CHECKED, not as an error.
        if (rc == AVE_INVALIDSCANOBJECT) {
            result = ZOZU_RET_NOT_CHECKED;
        } else if (rc != AVE_SUCCESS) {
            VapiPrintEngineError(rc);
            result = -1;
        }
    }
    // Temp storage is opened only when setup neither failed nor was found not checkable.
    if (result != -1 && result != ZOZU_RET_NOT_CHECKED)
        result = VapiOpenTempFile(r);
    return result;
}

int VapiInputData(PRIV_OCCS *context, const unsigned char *data, int length, int dataType, int crlf)
{
    static const char where[] = "VapiInputData():";
    VAPI_INIT_INFO_T *r = record_of(context);
    if (!r) {
        empty_record(where);
        return ZOZU_RET_FAIL_ERROR;
    }
    // HEADER and END_OF_HEADERS blocks are header bytes; all others are body.
    const bool header = dataType == END_OF_HEADERS || dataType == HEADER;
    int fd = -1;  // the content buffer
    // File mode sends HTTP headers to the header file when one is open and everything else to the
    // main file; streaming leaves fd at -1, the BufStream.
    if (!r->fStreamingMode)
        fd = (r->eProtocol == E_ZOZU_HTTP && header && r->hdrTempFileFd >= 0) ? r->hdrTempFileFd
                                                                              : r->tempFileFd;
    // Headers count toward contentPreambleSize when streamed, or in file mode only when they
    // really reached the header file; e.g. a streamed 200-byte header with ADDCRLF adds 202.
    const bool countsAsHeader = header && (r->fStreamingMode ? true : fd == r->hdrTempFileFd);
    // In file mode an unopened file is a retry error, logged without an event.
    if (!r->fStreamingMode && fd < 0) {
        RVSendLog(EVNT_CI_ERROR, "%s Error: Files not open", where);
        return ZOZU_RET_RETRY_ERROR;
    }
    int written = write_block(r, fd, data, length);
    // Bytes are counted even on a short write, so the count matches what sits in the storage.
    if (countsAsHeader)
        r->contentPreambleSize += written;
    if (written != length) {
        RVSendLog(EVNT_CI_ERROR, "%s Error: write() wrote wrong # of bytes, %m", where);
        ScanEvent(EVENT_CI_ERROR, Reason_WriteError, "VapiInputData")
            .Set(EPROP_FILENAME, r->fileName)
            .Set(EPROP_COUNT, static_cast<long>(length))
            .Set(EPROP_INDEX, static_cast<long>(written))
            .Raise();
        return ZOZU_RET_RETRY_ERROR;
    }
    // ADDCRLF appends CR LF after the block, to the same place and counted the same way.
    if (crlf == ADDCRLF) {
        static const unsigned char crlfBytes[] = {'\r', '\n'};
        written = write_block(r, fd, crlfBytes, 2);
        if (countsAsHeader)
            r->contentPreambleSize += written;
        if (written != 2) {
            RVSendLog(EVNT_CI_ERROR, "%s Error: write() wrote wrong # of bytes for crlf, %m", where);
            ScanEvent(EVENT_CI_ERROR, Reason_WriteError, "VapiInputData")
                .Set(EPROP_FILENAME, where)
                .Set(EPROP_COUNT, 2L)
                .Set(EPROP_INDEX, static_cast<long>(written))
                .Raise();
            return ZOZU_RET_RETRY_ERROR;
        }
    }
    return 0;
}

int VapiScanData(PRIV_OCCS *context, char **status)
{
    static const char where[] = "VapiScanData():";
    VAPI_INIT_INFO_T *r = record_of(context);
    if (!r) {
        empty_record(where);
        return ZOZU_RET_FAIL_ERROR;
    }
    if (r->fStreamingMode) {
        // Streamed content starts with its header bytes, so the read position is put past them at
        // the body; in file mode the header lives in its own file.
        r->ScanBuf->seekg(r->contentPreambleSize);
    } else {
        // Both temp files are cut where input ended and rewound; a main file that is not open
        // counts as a failed truncation.
        if (r->tempFileFd < 0 || !cut_and_rewind(r->tempFileFd)) {
            RVSendLog(EVNT_CI_ERROR, "%s Error: ftruncate() of tempfile failed!", where);
            ScanEvent(EVENT_CI_ERROR, Reason_WriteError, "VapiScanData")
                .Set(EPROP_FILENAME, r->fileName)
                .Set(EPROP_ATTRIBUTE, "ftruncate")
                .Raise();
            return ZOZU_RET_FAIL_ERROR;
        }
        if (r->hdrTempFileFd >= 0 && !cut_and_rewind(r->hdrTempFileFd)) {
            RVSendLog(EVNT_CI_ERROR, "%s Error: ftruncate() of HTTP header failed!", where);
            ScanEvent(EVENT_CI_ERROR, Reason_WriteError, "VapiScanData")
                .Set(EPROP_FILENAME, r->fileName)
                .Raise();
            return ZOZU_RET_FAIL_ERROR;
        }
    }
    // Per-scan tags are rebuilt: when streaming the object is the record itself, passed as a
    // handle, otherwise the temp file by name.
    VapiResetScan(r);
    VapiAddParam(r, AVP_SCANOBJECT);
    if (r->fStreamingMode)
        VapiAddParam(r, AVP_OBJECTHANDLE, 0, r);
    else
        VapiAddParam(r, AVP_OBJECTNAME, static_cast<AV_DWORD>(r->strlenTempFileName), r->pTempFileName);
    return VapiScanQuenda(context, status);
}

int VapiScanQuenda(PRIV_OCCS *context, char **status)
{
    static const char where[] = "VapiScanQuenda():";
    VAPI_INIT_INFO_T *r = record_of(context);
    if (!r) {
        empty_record(where);
        return ZOZU_RET_FAIL_ERROR;
    }
    // Each engine result is first reduced to one outcome, which then decides the result code,
    // status text, detection event and action.
    enum { CLEAN, INFECTED, CLEANED, ABORTED, ENGINE_ERROR, TOO_MANY, NOT_FOUND } outcome;
    // MIME decoding is asked for unless the content is an SMTP message stream or a plain file.
    if (r->eProtocol != E_ZOZU_SMTP_MSG_STREAM && r->eProtocol != E_ZOZU_PLAIN_FILE)
        VapiAddParam(r, AVP_SCANMIME);
    VapiAddParam(r, AVP_NOTIFYOBJECTS);
    if (starts_with_nocase(r->dumpMailToTmp, "yes"))
        DumpMailToTmp(r);
    AV_ERROR rc = ScanObjectFunction(r->hEngine, r->pScanParams, r->pScanResult);
    // Read-back starts at the head of the content: header bytes first, then
    // the body, whatever positions the engine left behind.
    if (r->fStreamingMode)
        r->ScanBuf->seekg(0);
    AV_SCANRESULT &s = *r->pScanResult;
    if (rc == AVE_SUCCESS) {
        // Settings can excuse objects: allowLockedCab starting "yes" ignores locked ones,
        // useEngineApplicationParam starting "no" ignores application ones.
        if (starts_with_nocase(r->allowLockedCab, "yes"))
            s.nobjects_locked = 0;
        if (starts_with_nocase(r->useEngineApplicationParam, "no"))
            s.nobjects_application = 0;
        // The first term is widened so the whole sum is done in unsigned long.
        unsigned long bad = static_cast<unsigned long>(s.nobjects_infected) + s.nobjects_trojan +
                            s.nobjects_test + s.nobjects_joke + s.nobjects_callerdenied +
                            s.nobjects_fpermissiondenied + s.nobjects_dpermissiondenied + s.nobjects_locked +
                            s.nobjects_application;
        // Any bad object is a detection, counted as cleaned when fDeletedEmpty is set; with
        // nothing bad, an engine repair or a set fRepaired still means the content changed.
        if (bad != 0)
            outcome = r->fDeletedEmpty ? CLEANED : INFECTED;
        else if (s.nobjects_repaired != 0 || r->fRepaired)
            outcome = CLEANED;
        else
            outcome = CLEAN;
    } else if (rc == AVE_INVALIDSCANOBJECT) {
        VapiPrintEngineError(rc);
        outcome = NOT_FOUND;
    } else if (rc == AVE_USERTERMINATED) {
        outcome = ABORTED;
    } else if (r->iVirusCounter > 5) {
        outcome = TOO_MANY;
    } else {
        VapiPrintEngineError(rc);
        outcome = ENGINE_ERROR;
    }

    // ZOZU_RET_DONT_USE stays for infected, aborted, engine-error and too-many outcomes; only
    // clean, cleaned and not found set another code.
    int result = ZOZU_RET_DONT_USE;
    const char *text = nullptr;
    bool detection = false;
    // Detections are reported as deleted unless the content was cleaned.
    GW_ACTION_TAKEN action = GW_ACTION_DELETED;
    switch (outcome) {
    case CLEAN:
        result = ZOZU_RET_USE_ORIG;
        break;
    case INFECTED:
        text = r->pVirusName;
        detection = true;
        break;
    case CLEANED:
        result = ZOZU_RET_OKAY_MODIFIED;
        text = r->pVirusName;
        detection = true;
        action = GW_ACTION_CLEANED;
        break;
    case ABORTED:
        break;
    case ENGINE_ERROR:
        text = "Engine error";
        RVSendLog(EVNT_CI_ERROR, "%s Error: scanner reports error scanning", where);
        ScanEvent(EVENT_CI_ERROR, Reason_Unknown, "VapiScanQuenda")
            .Set(EPROP_ATTRIBUTE, "Virus scanner failure")
            .Set(EPROP_FILENAME, r->m_pszScannedObject)
            .Raise();
        break;
    case TOO_MANY:
        detection = true;
        break;
    case NOT_FOUND:
        result = ZOZU_RET_FAIL_ERROR;
        text = "Engine error";
        RVSendLog(EVNT_CI_ERROR, "%s Error: scanner couldn't find temp file", where);
        ScanEvent(EVENT_CI_ERROR, Reason_NotFound, "VapiScanQuenda")
            .Set(EPROP_FILENAME, r->m_pszScannedObject)
            .Raise();
        break;
    }
    if (detection)
        ScanEvent::Detection(r->pVirusName, r->m_pszScanUser, r->m_pszScannedObject, action, "VapiScanQuenda")
            .Raise();

    // The status is replaced when the outcome has text, or filled with a default when the caller
    // has none; e.g. clean content with *status null gets "Virus Scanner Reports: No status string
    // available", while clean content keeps an existing status.
    if (status && (text || !*status)) {
        std::string full = std::string(kStatusPrefix) + (text ? text : "No status string available");
        char *copy = strdup(full.c_str());
        // On short memory the caller's existing status is left as it was.
        if (!copy) {
            RVSendLog(EVNT_CI_ERROR, "%s Error: out of memory: %m", where);
            ScanEvent(EVENT_CI_ERROR, Reason_OutOfMemory, "VapiScanQuenda").Raise();
            return ZOZU_RET_FAIL_ERROR;
        }
        free(*status);
        *status = copy;
    }
    return result;
}

int VapiReadRetData(PRIV_OCCS *context, unsigned char *buffer, int length)
{
    static const char where[] = "VapiReadRetData():";
    VAPI_INIT_INFO_T *r = record_of(context);
    if (!r) {
        empty_record(where);
        return -1;
    }
    // Content goes back in order, header bytes first and then body; each read is capped at what
    // remains of contentPreambleSize, so no single read crosses from header into body.
    int n;
    if (r->fStreamingMode) {
        // Header bytes lead the content buffer: one sequential read serves
        // them first and the body after them.
        int want = r->contentPreambleSize > 0 ? std::min(length, r->contentPreambleSize) : length;
        r->ScanBuf->read(buffer, want);
        n = r->ScanBuf->gcount();
        // A failed read that reached the end of content is just the short last read and keeps its
        // count; a failure before the end is an error.
        if (r->ScanBuf->fail() && r->ScanBuf->tellg() < r->ScanBuf->getSize())
            n = -1;
    } else if (r->contentPreambleSize > 0 && r->hdrTempFileFd >= 0) {
        // In file mode the header file serves until the preamble is used up, then the main file.
        n = fwall::TimeRead(r->hdrTempFileFd, buffer, std::min(length, r->contentPreambleSize));
    } else {
        n = r->tempFileFd >= 0 ? fwall::TimeRead(r->tempFileFd, buffer, length) : -1;
    }
    if (n < 0) {
        RVSendLog(EVNT_CI_ERROR, "%s Error, %m", where);
        ScanEvent(EVENT_CI_ERROR, Reason_ReadError, "VapiReadRetData")
            .Set(EPROP_FILENAME, r->fileName)
            .Raise();
        return -1;
    }
    if (r->contentPreambleSize > 0)
        r->contentPreambleSize -= std::min(n, r->contentPreambleSize);
    return n;
}

int VapiSetValue(PRIV_OCCS *context, void *value, int id)
{
    VAPI_INIT_INFO_T *r = record_of(context);
    if (!r) {
        empty_record("VapiSetValue():");
        return -1;
    }
    switch (id) {
    case ZOZU_VALUE_CALLBACK_FN:
        // The pointer is stored as given; nothing in this file calls it.
        r->callbackFn = reinterpret_cast<int (*)(void *)>(value);
        return 0;
    case ZOZU_VALUE_CALLBACK_CONTEXT:
        // value points at the context pointer rather than being it; null clears the context.
        r->callbackContext = value ? *static_cast<void **>(value) : nullptr;
        return 0;
    case ZOZU_VALUE_USER:
        // A null user is stored as an empty text and still returns -1; a null scanned object falls
        // back to the file name, also returning -1.
        if (!set_text(r->m_pszScanUser, static_cast<const char *>(value)))
            return -1;
        return value ? 0 : -1;
    case ZOZU_VALUE_SCANNED_OBJECT:
        if (!set_text(r->m_pszScannedObject, value ? static_cast<const char *>(value) : r->fileName))
            return -1;
        return value ? 0 : -1;
    default:
        // Unknown ids are ignored and count as success.
        return 0;
    }
}

char *VapiGetVirusName(PRIV_OCCS *context)
{
    VAPI_INIT_INFO_T *r = record_of(context);
    // The record keeps owning the name; the next VapiResetScan or VapiFreeStruct frees it, so
    // callers must neither free nor keep it.
    return r ? r->pVirusName : nullptr;
}

}  // namespace zozu
