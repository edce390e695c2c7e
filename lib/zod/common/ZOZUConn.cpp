/* ZOZUConn - the checked steps of every scan agent; see ZOZUConn.h.  The
 * factory InitScanner, which knows every agent, is in ScanAgentFactory.cpp. */
#include "ZOZUConn.h"

#include <cstring>
#include <new>

#include "FWExceptions.h"
#include "zozu/ScanEvent.h"
#include "zozu/logging.h"

using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

using zozu::impDebugSendLogNoop;
using zozu::ScanEvent;

// The old text is freed first, so afterwards the object holds the new copy or nothing. A null text
// succeeds with no text; a failed strdup returns false and also leaves none.
bool OwnedText::assign(const char *text)
{
    reset();
    if (!text)
        return true;
    m_text = strdup(text);
    return m_text != nullptr;
}

ZOZUConn::ZOZUConn() = default;

ZOZUConn::~ZOZUConn() = default;

// Raises EVENT_CI_ERROR with the attribute "State" and the current state as a number, tagged with
// the caller's location. It only reports and changes no state, so each caller decides itself
// whether to go on.
void ZOZUConn::StateEvent(const char *location)
{
    ScanEvent(EVENT_CI_ERROR, Reason_BadValue, location)
        .Set(EPROP_ATTRIBUTE, "State")
        .Set(EPROP_STATE, static_cast<long>(state))
        .Raise();
}

int ZOZUConn::ChildInit(IO_T io)
{
    // Cleared before any check, so a refused or failing initialisation leaves IsEnabled at -1.
    isEnabled = 0;
    if (state != E_OCCS_CREATED) {
        StateEvent("ZOZUConn::ChildInitStartUp");
        return -1;
    }
    // UNDEFINED_IO and any other value are refused without an event, and the state stays CREATED.
    if (io != FILE_IO && io != STREAM_IO)
        return -1;
    IOType = io;
    eFailUnsafe = E_FAILUNSAFE_OFF_NOT_SAFE_TO_CONTINUE;
    // Its result is not checked: the state becomes INITIALISED whatever it returns, and success
    // shows only through isEnabled.
    do_ChildInit(io);  // a failing agent leaves isEnabled clear or throws
    state = E_OCCS_INITIALISED;
    return 0;
}

void ZOZUConn::Abort()
{
    switch (state) {
    case E_OCCS_SET_UP:
    case E_OCCS_DATA:
    case E_OCCS_NO_MORE_DATA:
    case E_OCCS_SCANNED:
    case E_OCCS_ABORTED:
        break;
    default:
        StateEvent("ZOZUConn::AbortStartUp");
        break;
    }
    do_Abort();
    // ABORTED with scannedContent false makes ReadRetData refuse the buffer, while SetUpScan still
    // accepts this state.
    state = E_OCCS_ABORTED;
    scannedContent = false;
}

int ZOZUConn::SetUpScan(char *pathname, PROXY_PROT_T prot, char *contentType)
{
    protocol = prot;
    int r = -1;
    bool ok = true;
    switch (state) {
    case E_OCCS_INITIALISED:
        // The agent learns whether this is the first scan after ChildInit (1) or a repeat (0).
        reinit = 1;
        break;
    case E_OCCS_SET_UP:
    case E_OCCS_DATA:
    case E_OCCS_NO_MORE_DATA:
    case E_OCCS_SCANNED:
    case E_OCCS_ABORTED:
        reinit = 0;
        break;
    default:
        StateEvent("ZOZUConn::SetUpScan");
        ok = false;
        break;
    }
    // Only HTTP through SMTP_FILE pass, so E_ZOZU_UNDEFINED_PROT (0) and E_ZOZU_NUMPROTS (5) are
    // refused without an event.
    if (ok && (prot < E_ZOZU_HTTP || prot > E_ZOZU_SMTP_FILE))
        ok = false;
    if (ok) {
        scannedContent = false;
        r = do_SetUpScan(pathname, prot, contentType);
    }
    if (r == 0) {
        state = E_OCCS_SET_UP;
        return 0;
    }
    // 1 means nothing to scan, so the state skips to NO_MORE_DATA and ScanData may follow with no
    // InputData.
    if (r == 1) {
        state = E_OCCS_NO_MORE_DATA;
        return 1;
    }
    // Every other result, including the -1 of a refused check, shuts the agent down and leaves the
    // state as it was.
    Shutdown();
    return r;
}

int ZOZUConn::InputData(unsigned char *data, int length, DATA_TYPE_T type, CRLF_T crlf)
{
    bool ok = state == E_OCCS_SET_UP || state == E_OCCS_DATA || state == E_OCCS_SCANNING;
    if (!ok)
        StateEvent("ZOZUConn::InputDataStartUp");
    // Only stream agents take blocks. Length 0 may come with null data, and type must lie in
    // UNSPECIFIED..HEADER.
    ok = ok && IOType == STREAM_IO && length >= 0 && (data || length == 0) && type >= UNSPECIFIED &&
         type <= HEADER && (crlf == NOCRLF || crlf == ADDCRLF);
    int r = ok ? do_InputData(data, length, type, crlf) : -1;
    if (r == -1) {
        state = E_OCCS_SCANNED;
        scannedContent = false;  // what was given is incomplete: never read it back
    } else if (r == 0)
        state = E_OCCS_DATA;
    else if (r == STOP_SENDING)
        state = E_OCCS_NO_MORE_DATA;
    return r;
}

int ZOZUConn::ScanData()
{
    bool ok = state == E_OCCS_DATA || state == E_OCCS_NO_MORE_DATA || state == E_OCCS_SET_UP;
    if (state == E_OCCS_SET_UP)
        impDebugSendLogNoop("ZOZUConn::ScanData(): zero-length transfer");
    if (!ok)
        StateEvent("ZOZUConn::ScanDataStartUp");
    // For the engine agent every state but DATA and NO_MORE_DATA becomes SCANNING, so InputData
    // from the proxy callback is accepted while do_ScanData runs.
    if (zozuAgentType == E_ZOZU_AGT_QDA && state != E_OCCS_DATA && state != E_OCCS_NO_MORE_DATA)
        state = E_OCCS_SCANNING;  // the engine pulls the content while it scans
    if (ok)
        scannedContent = true;  // unless a block given during the scan fails
    int r = ok ? do_ScanData() : FAIL_ERROR;
    if (r == USE_ORIG)
        statusStringPtr.reset();
    // -1 ends in FAILED, from which SetUpScan refuses. Any other result, including the FAIL_ERROR
    // of a refused call, ends in SCANNED.
    if (r == -1) {
        state = E_OCCS_FAILED;
        scannedContent = false;
    } else {
        state = E_OCCS_SCANNED;
    }
    return r;
}

int ZOZUConn::ReadRetData(unsigned char *buffer, int size)
{
    // Both tests are needed, because a failed InputData also reaches SCANNED but clears
    // scannedContent.
    if (state != E_OCCS_SCANNED || !scannedContent) {
        StateEvent("ZOZUConn::ReadRetDataStartUp");
        return -1;
    }
    if (!buffer || size <= 0)
        return -1;
    int r = do_ReadRetData(buffer, size);
    if (r < 0) {
        state = E_OCCS_FAILED;
        return -1;
    }
    return r;
}

void ZOZUConn::SetReportingContext(const char *scannedObject, const char *user)
{
    // The results of assign are ignored: a copy that fails leaves that text empty.
    m_pszScannedObject.assign(scannedObject);
    m_pszScanUser.assign(user);
}

}  // namespace zod
