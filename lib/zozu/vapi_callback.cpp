/* vapi_callback - what the engine asks of the agent while it scans: the
 * callback messages and the deferred I/O requests on the content buffer.
 *
 * Every text copied into a buffer of the engine is cut to AV_NAMEBUFSIZE
 * bytes with its terminator: the names come from mail (an attachment's name
 * may be of any length) and the engine's buffer is not.  Positions and
 * sizes the engine sees are relative to the end of the header bytes at the
 * head of the content, so no request reaches into them. */
#include <cstdlib>
#include <string>
#include <cstring>
#include <ctime>

#include "fwall/log.h"
#include "zozu/ScanEvent.h"
#include "zozu/occs_cfg.h"
#include "zozu/vapi.h"

using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zozu {
namespace {

int g_abortPolls = 0;  // abort polls since the deadline was last checked

/* copy_name - text into the engine's name buffer, cut to its size. */
void copy_name(char *target, const char *text)
{
    if (!target)
        return;
    const char *from = text ? text : "";
    size_t n = strnlen(from, AV_NAMEBUFSIZE - 1);
    std::memcpy(target, from, n);
    target[n] = '\0';
}

/* virus_name - the name of an infection block (its field is not always
 * terminated). */
void virus_name(const AV_INFECTION *inf, char (&out)[sizeof(AV_INFECTION::virus_name) + 1])
{
    size_t n = strnlen(inf->virus_name, sizeof inf->virus_name);
    std::memcpy(out, inf->virus_name, n);
    out[n] = '\0';
}

/* merge - one verdict into the clean plan of the decomposed message. */
void merge(VAPI_INIT_INFO_T *r, dududid::ECleanAction action, char *vName, char *newFile)
{
    r->cleanRec.partFileName = r->pCurrentObj;
    r->cleanRec.eAction = action;
    r->cleanRec.vName = vName;
    r->cleanRec.newFile = newFile;
    dududid::parseCleanPlan(r->pUnMime, &r->cleanRec);  // a failure leaves the scan as it is
}

/* abort_poll - whether the scan must stop now. */
AV_LIBRET abort_poll(VAPI_INIT_INFO_T *r)
{
    if (r && r->abortState)
        return 1;
    ++g_abortPolls;
    if (g_abortPolls >= get_AV_Engine_Abort_Count()) {
        if (dropDeadTime != 0 && dropDeadTime <= time(nullptr))
            return 1;  // the counter stays: every later poll stops too
        g_abortPolls = 0;
    }
    return 0;
}

}  // namespace

void DeferredIO(AV_IOREQUEST *request)
{
    if (!request || request->structure_size != sizeof(AV_IOREQUEST))
        return;
    auto *r = static_cast<VAPI_INIT_INFO_T *>(request->io_handle);
    if (!r || !r->ScanBuf)
        return;
    BufStream &buf = *r->ScanBuf;
    AV_IODATAPACKET &p = request->io_datapacket;
    const long long pre = r->contentPreambleSize;
    switch (request->io_request) {
    case AVIORQ_QUERY:
        p.value = p.value == 0 ? 1 : 0;
        break;
    case AVIORQ_FILENAME:
        copy_name(p.filename, r->fileName);
        break;
    case AVIORQ_PATHNAME: {
        char *name = buf.getName();
        copy_name(p.filename, name);
        free(name);
        break;
    }
    case AVIORQ_SIZE:
        p.value = static_cast<AV_DWORD>(buf.getSize() - pre);
        break;
    case AVIORQ_SECTOR:
    case AVIORQ_SECTOR_READ:
    case AVIORQ_SECTOR_WRITE:
    case AVIORQ_SECTOR_VERIFY:
    case AVIORQ_DATE:
        p.value = 0;
        break;
    case AVIORQ_OPENREAD:
        buf.seekg(pre);
        p.value = 1;
        break;
    case AVIORQ_OPENWRITE:
        buf.seekp(pre);
        p.value = 1;
        break;
    case AVIORQ_OPENCREATE:
        buf.cutSize(pre);
        buf.seekg(pre);
        buf.seekp(pre);
        p.value = 1;
        break;
    case AVIORQ_CLOSE:
        buf.seekg(pre);
        buf.seekp(pre);
        break;
    case AVIORQ_READ:
        if (!p.rw.buffer || p.rw.nbytes > static_cast<AV_DWORD>(INT32_MAX)) {
            p.rw.nbytes = 0;
            break;
        }
        buf.read(static_cast<unsigned char *>(p.rw.buffer), static_cast<int>(p.rw.nbytes));
        p.rw.nbytes = static_cast<AV_DWORD>(buf.gcount());
        buf.seekp(buf.tellg());
        break;
    case AVIORQ_WRITE:
        if (!p.rw.buffer || p.rw.nbytes > static_cast<AV_DWORD>(INT32_MAX)) {
            p.rw.nbytes = 0;
            break;
        }
        buf.write(static_cast<const unsigned char *>(p.rw.buffer), static_cast<int>(p.rw.nbytes));
        // What was written, so a short write is never taken for a whole one.
        p.rw.nbytes = buf.fail() ? 0 : static_cast<AV_DWORD>(buf.pcount());
        buf.seekg(buf.tellp());
        break;
    case AVIORQ_CHANGESIZE:
        buf.setSize(pre + p.value);
        p.value = 1;
        break;
    case AVIORQ_DELETE:
        buf.setSize(pre);
        p.value = 1;
        break;
    case AVIORQ_RENAME:
        if (!p.filename) {
            p.value = 0;
            break;
        }
        buf.setName(std::string(p.filename, strnlen(p.filename, AV_NAMEBUFSIZE)).c_str());
        p.value = buf.fail() ? 0 : 1;
        break;
    case AVIORQ_SEEKSTART:
        buf.seekg(pre + p.value);
        buf.seekp(pre + p.value);
        p.value = 1;
        break;
    case AVIORQ_SEEKCURRENT: {
        long long delta = static_cast<int32_t>(p.value);
        buf.seekg(delta, std::ios::cur);
        buf.seekp(delta, std::ios::cur);
        p.value = 1;
        break;
    }
    case AVIORQ_SEEKEND: {
        long long delta = static_cast<int32_t>(p.value);
        buf.seekg(delta, std::ios::end);
        buf.seekp(delta, std::ios::end);
        p.value = 1;
        break;
    }
    case AVIORQ_TELL:
        p.value = static_cast<AV_DWORD>(buf.tellg() - pre);
        break;
    case AVIORQ_ENDOFFILE:
        p.value = buf.tellg() >= buf.getSize() ? 1 : 0;
        break;
    case AVIORQ_FILEEXTENSION: {
        char *name = buf.getName();
        const char *base = name ? strrchr(name, '/') : nullptr;
        base = base ? base + 1 : name;
        const char *dot = base ? strrchr(base, '.') : nullptr;
        copy_name(p.filename, dot ? dot + 1 : "");
        free(name);
        break;
    }
    default:
        RVSendLog(EVNT_CI_ERROR, "Saw unknown IO request type %d\n\r", static_cast<int>(request->io_request));
        ScanEvent(EVENT_CI_ERROR, Reason_BadValue, "DeferredIO")
            .Set(EPROP_STATUS_CODE, static_cast<long>(request->io_request))
            .Raise();
        break;
    }
}

AV_LIBRET VapiStaticScannerCallback(AV_SCANNERHANDLE *handle, AV_WORD message, AV_WORD, uintptr_t data)
{
    auto *r = handle ? static_cast<VAPI_INIT_INFO_T *>(handle->user_data) : nullptr;
    switch (message) {
    case AVM_COMPONENTFAILURE:
        RVSendLog(EVNT_CI_ERROR, "Error: The content scanning engine reports an internal error.");
        ScanEvent(EVENT_CI_ERROR, Reason_Unknown, "VapiStaticScannerCallback")
            .Set(EPROP_STATUS_CODE, static_cast<long>(message))
            .Set(EPROP_ATTRIBUTE, "Virus scan engine")
            .Raise();
        return 0;
    case AVM_QUERYDENYREPAIR:
        if (!r)
            return 0;
        if (++r->iVirusCounter > 5) {
            r->fRepaired = r->fDeletedEmpty = 0;
            return 1;
        }
        return 0;
    case AVM_QUERYTERMINATE:
    case AVM_QUERYQUITSCANNING:
        return abort_poll(r);
    case AVM_SLICE:
        if (r && r->eProtocol == E_ZOZU_HTTP && r->callbackFn)
            r->callbackFn(r->callbackContext);
        return 0;
    case AVM_OBJECTNAME:
        if (r && r->eProtocol == E_ZOZU_SMTP_FILE && data) {
            char *copy = strdup(reinterpret_cast<const char *>(data));
            if (copy) {
                free(r->pCurrentObj);
                r->pCurrentObj = copy;
            }
        }
        return 0;
    case AVM_OBJECTNOTSCANNED:
        if (r)
            merge(r, dududid::EInfected, nullptr, nullptr);
        return 0;
    case AVM_OBJECTINFECTED: {
        auto *inf = reinterpret_cast<const AV_INFECTION *>(data);
        if (!r || !inf)
            return 0;
        char name[sizeof(AV_INFECTION::virus_name) + 1];
        virus_name(inf, name);
        if (!r->pVirusName)
            r->pVirusName = strdup(name);
        if (r->eProtocol == E_ZOZU_SMTP_FILE)
            merge(r, dududid::EInfected, name, nullptr);
        return 0;
    }
    case AVM_OBJECTREPAIRED: {
        auto *inf = reinterpret_cast<const AV_INFECTION *>(data);
        if (!r || !inf)
            return 0;
        const int kind = inf->action_taken;
        if (kind == AV_ACTION_REPAIRED)
            r->fRepaired = 1;
        else if (kind == AV_ACTION_DELETED)
            r->fDeletedEmpty = (r->ScanBuf && r->ScanBuf->getSize() == 0 && r->iVirusCounter < 5) ? 1 : 0;
        if (r->eProtocol == E_ZOZU_SMTP_FILE) {
            char name[sizeof(AV_INFECTION::virus_name) + 1];
            virus_name(inf, name);
            int action = (r->fRepaired || r->fDeletedEmpty) ? AV_ACTION_REPAIRED : kind;
            if (action == AV_ACTION_REPAIRED)
                merge(r, dududid::ERepair, name, r->pCurrentObj);
            else
                merge(r, r->fUseAlternate ? dududid::EReplaceAlternate : dududid::EReplace, name, nullptr);
        }
        return 0;
    }
    case AVM_DEFERREDIO:
        DeferredIO(reinterpret_cast<AV_IOREQUEST *>(data));
        return 0;
    default:
        return 0;
    }
}

}  // namespace zozu
