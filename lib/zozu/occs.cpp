/* occs - the scanning layer's dispatcher; see zozu/occs.h.
 *
 * Each entry point checks the context and its state, calls the agent's
 * operation through its row of agentTable and moves the context on.  An
 * agent that fails to set up one object is not switched off: that object
 * fails (the caller answers it with a temporary reply) and the next set-up
 * asks the agent again, so a full disk or one malformed object costs one
 * message, not every later message of the process. */
#include "zozu/occs.h"

#include <cstdlib>
#include <cstring>

#include "fwall/log.h"
#include "zozu/cvp.h"
#include "zozu/occs_cfg.h"
#include "zozu/vapi.h"

namespace zozu {

// Rows are indexed by agent type, so row 0 must stay the ZOZU_AGENT_LOCAL agent and row 1 the
// ZOZU_AGENT_CVP agent, because CreateZOZUContext uses agentType directly as the index. The second
// row has no PreInit and no GetVirusName: ZozuPreInit skips the null entry, and ZozuGetVirusName
// answers null for any context of that agent.
const AgentRow agentTable[ZOZU_AGENT_COUNT] = {
    {ZOZU_AGENT_LOCAL, VapiPreInit, VapiParentInit, VapiChildInit, VapiAbort, VapiShutdown, VapiSetUpScan,
     VapiScanFile, VapiInputData, VapiScanData, VapiReadRetData, VapiSetValue, VapiGetVirusName},
    {ZOZU_AGENT_CVP, nullptr, CvpParentInit, CvpChildInit, CvpAbort, CvpShutdown, CvpSetUpScan, CvpScanFile,
     CvpInputData, CvpScanData, CvpReadRetData, CvpSetValue, nullptr},
};

namespace {

/* null_context - the log line of a call without a context. */
void null_context(const char *where)
{
    // The caller's name goes in as an argument under a fixed format, so a name holding a percent
    // sign is printed as text.
    RVSendLog(EVNT_CI_ERROR, "%s NULL context pointer!", where);
}

/* replace_status - the context's status text becomes status (1002 drops it). */
void replace_status(PRIV_OCCS *c, char *status, int result)
{
    // The old text is freed before the new one is stored, so the context holds at most one status
    // text. For result 1002 (ZOZU_RET_USE_ORIG) the agent's text is freed and the context keeps
    // null. For any other result the context takes ownership of the agent's heap text.
    FreeMemory(c->statusStringPtr);
    c->statusStringPtr = nullptr;
    if (result == ZOZU_RET_USE_ORIG)
        FreeMemory(status);
    else
        c->statusStringPtr = status;
}

/* set_up_admitted - a new scan may start: the first one, one after any
 * earlier scan, or one after a failed step when the agent is still usable. */
bool set_up_admitted(const PRIV_OCCS *c)
{
    // States 2 to 8, CHILD_INIT through ABORTED, admit a set-up; CREATED and PARENT_INIT never do.
    // FAILED admits one only after ZozuChildInit has set IOType and while the agent is enabled.
    // Example: state 9, IOType 2, isEnabled 1 gives true; the same with IOType 0 gives false.
    if (c->state >= OCCS_CHILD_INIT && c->state <= OCCS_ABORTED)
        return true;
    return c->state == OCCS_FAILED && c->IOType != 0 && c->isEnabled;
}

}  // namespace

// A request for zero bytes asks malloc for one, so success always yields a non-null pointer; 3 is
// the only failure code.
int NewMemory(void **pointer, size_t size)
{
    *pointer = malloc(size ? size : 1);
    return *pointer ? 0 : 3;
}

void FillMemory(void *pointer, int byte, size_t count)
{
    if (pointer)
        memset(pointer, byte, count);
}

void FreeMemory(void *pointer)
{
    if (pointer)
        free(pointer);
}

int CreateZOZUContext(PRIV_OCCS **context, int agentType, int failUnsafe)
{
    if (!context)
        return -1;
    *context = nullptr;
    // The range check comes before agentTable is indexed; on failure *context has already been set
    // to null.
    if (agentType < 0 || agentType >= ZOZU_AGENT_COUNT)
        return -1;
    void *block = nullptr;
    if (NewMemory(&block, sizeof(PRIV_OCCS)) != 0)
        return -1;
    // Zeroing leaves state at OCCS_CREATED (0), IOType 0, isEnabled 0 and every text pointer null,
    // which DestroyZOZUContext and set_up_admitted rely on.
    FillMemory(block, 0, sizeof(PRIV_OCCS));
    auto *c = static_cast<PRIV_OCCS *>(block);
    c->eFailUnsafe = failUnsafe;
    c->agent = &agentTable[agentType];
    *context = c;
    return 0;
}

void DestroyZOZUContext(PRIV_OCCS **context)
{
    if (!context || !*context)
        return;
    // The context owns both texts, so they are freed with it; FreeMemory ignores a null pointer.
    FreeMemory((*context)->fileNamePtr);
    FreeMemory((*context)->statusStringPtr);
    FreeMemory(*context);
    *context = nullptr;
}

int ZozuPreInit(cfgrec *config)
{
    if (!config) {
        RVSendLog(EVNT_CI_ERROR, "%s NULL cfgListPtr pointer!", "ZozuPreInit()");
        return -1;
    }
    // Every agent with a PreInit is called, and their results are not checked, so the call reports
    // 0 whenever a list is given.
    for (const AgentRow &row : agentTable)
        if (row.PreInit)
            row.PreInit(config);
    return 0;
}

int ZozuParentInit(PRIV_OCCS **context, cfgrec *config, int agentType, int failUnsafe)
{
    if (!context) {
        RVSendLog(EVNT_CI_ERROR, "%s NULL scanContextPtrByRef pointer!", "ZozuParentInit():");
        return -1;
    }
    if (CreateZOZUContext(context, agentType, failUnsafe) != 0) {
        *context = nullptr;
        return -1;
    }
    PRIV_OCCS *c = *context;
    // Bad-content handling is read before the agent starts; its result is ignored, so a malformed
    // rule leaves the reader's default of 1 (reject).
    ZozuCfg_badcontent_handling(fwall::servContext, fwall::connContext, config, &c->eBadContentHandling);
    // Success enables the context and moves it to PARENT_INIT. An agent with no ParentInit, or one
    // that fails, has its context freed and *context set to null, yet the call still returns 0;
    // the caller tells the two apart by the null context.
    if (c->agent->ParentInit && c->agent->ParentInit(c, config) == 0) {
        c->isEnabled = 1;
        c->state = OCCS_PARENT_INIT;
        return 0;
    }
    DestroyZOZUContext(context);
    return 0;
}

int ZozuChildInit(PRIV_OCCS **context, cfgrec *config, int ioType)
{
    if (!context || !*context) {
        null_context("ZozuChildInit():");
        return -1;
    }
    PRIV_OCCS *c = *context;
    // A wrong state or an unknown I/O type shuts the whole context down and nulls *context. Only
    // the wrong state is logged.
    if (c->state != OCCS_PARENT_INIT || (ioType != FILE_IO && ioType != STREAM_IO)) {
        if (c->state != OCCS_PARENT_INIT)
            RVSendLog(EVNT_CI_ERROR, "ZozuChildInit(): wrong state: %d", c->state);
        ZozuShutdown(context);
        return -1;
    }
    // A failed child set-up shuts the agent down and disables it. The context is then freed with
    // result 0, the same way ZozuParentInit removes one.
    if (c->agent->ChildInit && c->agent->ChildInit(c, config, ioType) != 0) {
        if (c->agent->Shutdown)
            c->agent->Shutdown(c);
        c->isEnabled = 0;
    }
    if (!c->isEnabled) {
        DestroyZOZUContext(context);
        return 0;
    }
    // IOType is set only here; set_up_admitted needs it to be non-zero before a FAILED context may
    // start again.
    c->IOType = ioType;
    c->state = OCCS_CHILD_INIT;
    return 0;
}

int ZozuSetUpScan(PRIV_OCCS *context, const char *name, int protocol)
{
    if (!context) {
        null_context("ZozuSetUpScan():");
        return -1;
    }
    PRIV_OCCS *c = context;
    if (!set_up_admitted(c)) {
        RVSendLog(EVNT_CI_ERROR, "ZozuSetUpScan(): wrong state: %d", c->state);
        c->state = OCCS_FAILED;
        return -1;
    }
    // first is 1 only for the first set-up after ZozuChildInit. A set-up after a failure or an
    // abort passes 0.
    const int first = c->state == OCCS_CHILD_INIT ? 1 : 0;
    // The protocol must lie in 1..7. A refused call leaves IOType and isEnabled unchanged, so the
    // context stays admissible for the next set-up.
    if (protocol < E_ZOZU_HTTP || protocol > E_ZOZU_PLAIN_FILE || !name || !c->isEnabled ||
        !c->agent->SetUpScan) {
        c->state = OCCS_FAILED;
        return -1;
    }
    // The previous name is dropped first, so if the copy fails fileNamePtr is null rather than
    // stale.
    FreeMemory(c->fileNamePtr);
    c->fileNamePtr = nullptr;
    void *copy = nullptr;
    if (NewMemory(&copy, strlen(name) + 1) != 0) {
        RVSendLog(EVNT_CI_ERROR, "ZozuSetUpScan(): NewMemory() failed!");
        c->state = OCCS_FAILED;
        return -1;
    }
    memcpy(copy, name, strlen(name) + 1);
    c->fileNamePtr = static_cast<char *>(copy);
    // The agent gets the caller's name, not the context's copy.
    int r = c->agent->SetUpScan(c, name, protocol, first);
    // ZOZU_RET_NOT_CHECKED (1000) skips the data steps and goes straight to NO_MORE_DATA, where
    // ZozuScanData is admitted without any ZozuInputData. The protocol is stored only on these two
    // results.
    if (r == ZOZU_RET_OKAY || r == ZOZU_RET_NOT_CHECKED) {
        c->protocol = protocol;
        c->state = r == ZOZU_RET_OKAY ? OCCS_SET_UP : OCCS_NO_MORE_DATA;
        return r;
    }
    // This object fails; the agent stays on and the next set-up tries afresh.
    RVSendLog(EVNT_CI_ERROR, "ZozuSetUpScan(): agent set-up failed (%d); object not scanned", r);
    c->state = OCCS_FAILED;
    return -1;
}

int ZozuScanFile(PRIV_OCCS *context, int sourceFd, int destinationFd)
{
    if (!context) {
        null_context("ZozuScanFile():");
        return ZOZU_RET_FAIL_ERROR;
    }
    PRIV_OCCS *c = context;
    int r;
    // Checks run in this order: state, then I/O type and descriptors, then the enabled flag, then
    // the agent operation. Only the disabled case answers ZOZU_RET_NOTOK; the others answer
    // ZOZU_RET_FAIL_ERROR.
    if (c->state != OCCS_SET_UP) {
        RVSendLog(EVNT_CI_ERROR, "ZozuScanFile(): wrong state: %d", c->state);
        r = ZOZU_RET_FAIL_ERROR;
    } else if (c->IOType != FILE_IO || sourceFd < 0 || destinationFd < 0) {
        r = ZOZU_RET_FAIL_ERROR;
    } else if (!c->isEnabled) {
        r = ZOZU_RET_NOTOK;
    } else if (!c->agent->ScanFile) {
        r = ZOZU_RET_FAIL_ERROR;
    } else {
        char *status = nullptr;
        r = c->agent->ScanFile(c, sourceFd, destinationFd, &status);
        replace_status(c, status, r);
    }
    // Only ZOZU_RET_NOTOK moves the context to FAILED. Every other result, the refusals above
    // included, leaves it in FILE_SCANNED, where ZozuAbort refuses but a new set-up is admitted.
    c->state = r == ZOZU_RET_NOTOK ? OCCS_FAILED : OCCS_FILE_SCANNED;
    return r;
}

int ZozuInputData(PRIV_OCCS *context, const unsigned char *data, int length, int dataType, int crlf)
{
    if (!context) {
        null_context("ZozuInputData():");
        return -1;
    }
    PRIV_OCCS *c = context;
    int r;
    // Blocks may be given repeatedly: the first one in SET_UP, the later ones in DATA_GIVEN.
    if (c->state != OCCS_SET_UP && c->state != OCCS_DATA_GIVEN) {
        RVSendLog(EVNT_CI_ERROR, "%s wrong state: %d", "ZozuInputData():", c->state);
        r = -1;
    } else if (!data || length < 1 || dataType < UNSPECIFIED || dataType > HEADER ||
               (crlf != NOCRLF && crlf != ADDCRLF) || !c->isEnabled || !c->agent->InputData) {
        r = -1;
    } else {
        r = c->agent->InputData(c, data, length, dataType, crlf);
    }
    // ZOZU_RET_OKAY keeps the context accepting blocks, and ZOZU_RET_STOP_SENDING (1006) leads to
    // ZozuScanData. Any other result, -1 included, goes to SCANNED, the only state in which
    // ZozuReadRetData reads.
    c->state = r == ZOZU_RET_OKAY           ? OCCS_DATA_GIVEN
               : r == ZOZU_RET_STOP_SENDING ? OCCS_NO_MORE_DATA
                                            : OCCS_SCANNED;
    return r;
}

int ZozuScanData(PRIV_OCCS *context)
{
    if (!context) {
        null_context("ZozuScanData():");
        return ZOZU_RET_FAIL_ERROR;
    }
    PRIV_OCCS *c = context;
    int r;
    // When no block was given the agent's scan is aborted and 1009 is returned. ZozuAbort sets
    // ABORTED, but the assignment below overwrites it with SCANNED because 1009 is not
    // ZOZU_RET_NOTOK.
    if (c->state == OCCS_SET_UP) {
        ZozuAbort(c);
        r = ZOZU_RET_NO_DATA_SENT;
    } else if (c->state != OCCS_DATA_GIVEN && c->state != OCCS_NO_MORE_DATA) {
        RVSendLog(EVNT_CI_ERROR, "ZozuScanData(): wrong state: %d", c->state);
        r = ZOZU_RET_FAIL_ERROR;
    } else if (!c->isEnabled) {
        r = ZOZU_RET_NOTOK;
    } else if (!c->agent->ScanData) {
        r = ZOZU_RET_FAIL_ERROR;
    } else {
        char *status = nullptr;
        r = c->agent->ScanData(c, &status);
        replace_status(c, status, r);
    }
    c->state = r == ZOZU_RET_NOTOK ? OCCS_FAILED : OCCS_SCANNED;
    return r;
}

int ZozuReadRetData(PRIV_OCCS *context, unsigned char *buffer, int length)
{
    if (!context) {
        null_context("ZozuReadRetData():");
        return -1;
    }
    PRIV_OCCS *c = context;
    int r;
    // The state stays SCANNED across reads, so the caller loops until 0 marks the end. Only -1,
    // whether a refusal or an agent failure, moves the context to FAILED.
    if (c->state != OCCS_SCANNED) {
        RVSendLog(EVNT_CI_ERROR, "ZozuReadRetData(): wrong state: %d", c->state);
        r = -1;
    } else if (!buffer || length < 1 || !c->isEnabled || !c->agent->ReadRetData) {
        r = -1;
    } else {
        r = c->agent->ReadRetData(c, buffer, length);
    }
    if (r == -1)
        c->state = OCCS_FAILED;
    return r;
}

int ZozuAbort(PRIV_OCCS *context)
{
    if (!context) {
        null_context("ZozuAbort():");
        return -1;
    }
    PRIV_OCCS *c = context;
    // Abort is admitted from SET_UP through ABORTED, so aborting twice is allowed. The agent is
    // called only while it is enabled, but the state becomes ABORTED either way. CHILD_INIT,
    // FILE_SCANNED and FAILED are refused.
    switch (c->state) {
    case OCCS_SET_UP:
    case OCCS_DATA_GIVEN:
    case OCCS_NO_MORE_DATA:
    case OCCS_SCANNED:
    case OCCS_ABORTED:
        if (c->isEnabled && c->agent->Abort)
            c->agent->Abort(c);
        c->state = OCCS_ABORTED;
        return 0;
    default:
        RVSendLog(EVNT_CI_ERROR, "ZozuAbort(): wrong state: %d", c->state);
        return -1;
    }
}

int ZozuShutdown(PRIV_OCCS **context)
{
    if (!context || !*context) {
        null_context("ZozuShutdown():");
        return -1;
    }
    PRIV_OCCS *c = *context;
    // The agent is shut down only if it is still enabled, so an agent that ZozuChildInit has
    // already shut down is not shut down twice. The context is freed and the caller's pointer
    // becomes null.
    if (c->isEnabled && c->agent->Shutdown)
        c->agent->Shutdown(c);
    c->isEnabled = 0;
    DestroyZOZUContext(context);
    return 0;
}

int ZozuIsEnabled(PRIV_OCCS *context)
{
    // This reports only whether a context exists, not its isEnabled flag.
    return context ? 0 : -1;
}

int ZozuIsFailUnsafed(PRIV_OCCS *context)
{
    if (!context) {
        null_context("ZozuIsFailUnsafed():");
        // Without a context the answer is 1, which by the eFailUnsafe field's comment means a
        // failure refuses the content.
        return 1;
    }
    return context->eFailUnsafe;
}

int ZozuSetActive(PRIV_OCCS *context, int flag)
{
    if (!context) {
        null_context("ZozuSetActive():");
        return -1;
    }
    context->activeState = flag;
    return 0;
}

int ZozuGetActive(PRIV_OCCS *context)
{
    if (!context) {
        null_context("ZozuGetActive():");
        return 0;
    }
    return context->activeState;
}

const char *ZozuGetStatusString(PRIV_OCCS *context)
{
    if (!context) {
        null_context("ZozuGetStatusString():");
        return nullptr;
    }
    // The text stays owned by the context: the next scan's replace_status, or the context's
    // destruction, frees it. The caller must not free it or keep it past that point.
    return context->statusStringPtr;
}

int ZozuSetValue(PRIV_OCCS *context, void *value, int id)
{
    if (!context) {
        null_context("ZozuSetValue():");
        return -1;
    }
    // Both value hand-off and virus-name lookup are refused while the agent is disabled or lacks
    // the operation.
    if (!context->isEnabled || !context->agent->SetValue)
        return -1;
    return context->agent->SetValue(context, value, id);
}

char *ZozuGetVirusName(PRIV_OCCS *context)
{
    if (!context) {
        null_context("ZozuGetVirusName():");
        return nullptr;
    }
    if (!context->isEnabled || !context->agent->GetVirusName)
        return nullptr;
    return context->agent->GetVirusName(context);
}

}  // namespace zozu
