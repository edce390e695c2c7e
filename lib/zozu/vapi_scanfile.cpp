/* vapi_scanfile - whole-file scans of the engine agent.
 *
 * Mail decomposition, plain-file scans and the debugging copy of what is
 * scanned are not built yet: a file given to this agent is answered as a
 * scanning failure, which the daemon treats like any failed scan, and no
 * copy is made. */
#include "fwall/log.h"
#include "zozu/vapi.h"

namespace zozu {

/* VapiScanFile - not available yet: every file fails its scan. */
int VapiScanFile(PRIV_OCCS *, int, int, char **) {
    RVSendLog(EVNT_CI_ERROR, "%s Error: whole-file scans are not available", "VapiScanFile():");
    return ZOZU_RET_FAIL_ERROR;
}

/* DumpMailToTmp - not available yet: nothing is copied (1). */
int DumpMailToTmp(VAPI_INIT_INFO_T *) { return 1; }

}  // namespace zozu
