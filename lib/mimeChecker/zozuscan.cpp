/* zozuscan - one decoded object through the scanning layer: set-up, the
 * sender and object name, the data, the scan, the virus name, and the
 * repaired content read back.
 *
 * A layer that asks for a retry, or cannot set a scan up, is answered with
 * the retry code, so the message is deferred rather than refused; a scanner
 * failure is -1. */
#include <cstdlib>

#include "internal.h"

using evrep::AUD_MAINT;
using evrep::DetailMode;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_INFORMATIONAL;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace CVREX {

namespace {

// Writes to the service log only when ErrorMode is on; the arguments are forwarded unchanged to
// the printf-style RVSendLog.
template <typename... A>
void logError(const char *format, A... args)
{
    if (ErrorMode)
        RVSendLog(EVNT_SVC_INFO, format, args...);
}

}  // namespace

// The steps run in a fixed order on the one scan context: set-up, sender and object name, data
// input, scan, then read-back. The scanner's answer is mapped to the return code: USE_ORIG passes
// the object unchanged, DONT_USE rejects it, RETRY_ERROR defers the message, OKAY_MODIFIED means
// data now holds the repaired content, and NOTOK is returned for failures.
int mimeChecker::mimePart::doZozu(DwString &data)
{
    zozu::PRIV_OCCS *ctx = mCheckMimeConfig.pScanContext;
    ScanLayer &layer = scanLayer();
    // Folded header values must not carry their line ends into the layer.
    std::string object;
    // Drops every CR, LF and tab rather than replacing them, so a folded "a.t\r\n\txt" reaches the
    // layer as "a.txt".
    for (size_t i = 0; i < mEncodedFilename.size(); ++i) {
        char c = mEncodedFilename[i];
        if (c != '\r' && c != '\n' && c != '\t')
            object += c;
    }
    // The set-up status is kept in r and tested only after the sender and object name have been
    // passed to the layer.
    int r = layer.SetUpScan(ctx, mDecodedBasename.c_str(), mCheckMimeConfig.protocol);
    std::string sender = mFrom.str();
    layer.SetValue(ctx, sender.data(), zozu::ZOZU_VALUE_USER);
    layer.SetValue(ctx, object.data(), zozu::ZOZU_VALUE_SCANNED_OBJECT);
    if (r != ZOZU_RET_OKAY) {
        // A set-up that declines to check the object is not an error: the object passes unchanged
        // and no event is raised.
        if (r == ZOZU_RET_NOT_CHECKED)
            return ZOZU_RET_USE_ORIG;
        logError("ZozuSetUpScan status != OKAY (%d)", r);
        CheckEvent(ErrorMode, EVENT_CI_ERROR, Reason_BadValue, "doZozu")
            .Set(EPROP_ATTRIBUTE, "scanner status")
            .Set(EPROP_STATUS_CODE, static_cast<long>(r))
            .Raise();
        // A scan the layer cannot set up now is the layer's trouble, not
        // the message's: try again later.
        return ZOZU_RET_RETRY_ERROR;
    }
    // On STOP_SENDING the error is still logged and raised, but the scan goes ahead; any other
    // non-OKAY input code is returned to the caller as it is.
    r = InputAll(ctx, data);
    if (r != ZOZU_RET_OKAY) {
        logError("%s", "ZozuInputData not return OKAY ");
        CheckEvent(ErrorMode, EVENT_CI_ERROR, Reason_BadValue, "doZozu")
            .Set(EPROP_ATTRIBUTE, "scanner status")
            .Set(EPROP_STATUS_CODE, static_cast<long>(r))
            .Raise();
        if (r != ZOZU_RET_STOP_SENDING)
            return r;
    }
    int res = layer.ScanData(ctx);
    const char *statusText = layer.GetStatusString(ctx);
    // A fallback text keeps the log calls and VirusNameOf supplied with a string when the layer
    // gives none.
    if (!statusText)
        statusText = "No status string available";
    // Set from the status text for every scan result, not only for detections.
    mVirusname = VirusNameOf(statusText);
    switch (res) {
    case ZOZU_RET_NOT_CHECKED:
        if (DetailMode)
            RVSendLog(EVNT_CI_IGNORED, "Transfer not scanned: %s", statusText);
        CheckEvent(DetailMode, EVENT_CI_IGNORED, Reason_Null, "doZozu", GW_INFORMATIONAL, AUD_MAINT)
            .Set(EPROP_FILENAME, statusText)
            .Raise();
        return ZOZU_RET_USE_ORIG;
    case ZOZU_RET_DONT_USE:
        if (DetectionMode)
            RVSendLog(EVNT_CI_FOUND_REJECTED, "Transfer rejected: %s", statusText);
        return ZOZU_RET_DONT_USE;
    case ZOZU_RET_USE_ORIG:
    // A scan that received no data counts the same as "use the original".
    case ZOZU_RET_NO_DATA_SENT:
        return ZOZU_RET_USE_ORIG;
    case ZOZU_RET_RETRY_ERROR:
        logError("%s", "ScanAndTransfer(): Content Scanner reports RETRY error");
        CheckEvent(ErrorMode, EVENT_CI_ERROR, Reason_UnknownException, "doZozu")
            .Set(EPROP_ATTRIBUTE, "Content scanner")
            .Set(EPROP_STATUS_CODE, "ZOZU_RET_RETRY_ERROR")
            .Raise();
        return ZOZU_RET_RETRY_ERROR;
    case ZOZU_RET_OKAY_MODIFIED:
        if (DetectionMode)
            RVSendLog(EVNT_CI_FOUND_CLEANED, "Transfer repaired: %s", statusText);
        // Cleared first so the repaired content replaces the original instead of being appended to
        // it; if the read-back fails, data may hold part of the repaired content while NOTOK is
        // returned.
        data.clear();
        if (doTransferFromScanner(data) != 0) {
            logError("doZozu(): doTransferFromScanner not return OKAY for %s", mDecodedBasename.c_str());
            CheckEvent(ErrorMode, EVENT_CI_ERROR, Reason_WriteError, "doZozu")
                .Set(EPROP_ATTRIBUTE, "scanner status")
                .Set(EPROP_ERROR_CODE, 1L)
                .Set(EPROP_FILENAME, mDecodedBasename.c_str())
                .Raise();
            return ZOZU_RET_NOTOK;
        }
        return ZOZU_RET_OKAY_MODIFIED;
    // Any code not listed above, including an unexpected positive value, is treated as a fatal
    // scanner failure.
    default:
        logError("%s", "ScanAndTransfer(): Content Scanner reports FATAL error");
        CheckEvent(ErrorMode, EVENT_CI_ERROR, Reason_BadValue, "doZozu")
            .Set(EPROP_ERROR_CODE, static_cast<long>(res))
            .Raise();
        return ZOZU_RET_NOTOK;
    }
}

// Appends to out without clearing it, so the caller clears out first. It reads until ReadRetData
// returns 0, which gives 0, or a negative value, which gives -1 after logging and raising an
// event. For example, 20000 repaired bytes arrive as 8192, 8192 and 3616, followed by 0.
int mimeChecker::mimePart::doTransferFromScanner(DwString &out)
{
    unsigned char buffer[8192];
    for (;;) {
        int n = scanLayer().ReadRetData(mCheckMimeConfig.pScanContext, buffer, sizeof buffer);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (ErrorMode)
                RVSendLog(EVNT_CI_ERROR, "DoTransferFromScanner(): ZozuReadRetData() failed, %m");
            CheckEvent(ErrorMode, EVENT_CI_ERROR, Reason_ReadError, "doTransferFromScanner")
                .Set(EPROP_STATUS_CODE, static_cast<long>(n))
                .Raise();
            return -1;
        }
        out.append(reinterpret_cast<const char *>(buffer), static_cast<size_t>(n));
    }
}

}  // namespace CVREX
