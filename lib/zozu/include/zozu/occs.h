/* occs - the SMTP daemon's procedural scanning layer: one context record
 * per serving process, a table of scanning agents, and plain functions that
 * move the context through its states and hand each call to the agent the
 * context was created for.
 *
 * Promises: every entry point checks the context, its state and its
 * arguments before the agent sees them, and answers with the layer's result
 * codes; texts read from settings are heap copies for the caller to free,
 * while the status text of a scan stays owned by the context.  A failed
 * object fails only itself: a context whose agent is still enabled admits a
 * new set-up after any failure, so one bad message or one passing failure
 * never stops scanning for the rest of the process.
 * Refuses: calls in the wrong state, unknown protocols, I/O types, data
 * types and agent types.
 *
 * Single-threaded: one context per serving process, used by one thread. */
#ifndef ZOZU_OCCS_H
#define ZOZU_OCCS_H

#include <cstddef>

#include "fwall/cfg.h"

namespace zozu {

using fwall::cfgrec;

/* Result codes of the scan operations. */
enum {
    ZOZU_RET_OKAY = 0,
    ZOZU_RET_NOTOK = -1,
    ZOZU_RET_NOT_CHECKED = 1000,
    ZOZU_RET_DONT_USE = 1001,
    ZOZU_RET_USE_ORIG = 1002,
    ZOZU_RET_USE_NEW = 1003,
    ZOZU_RET_FAIL_ERROR = 1004,
    ZOZU_RET_RETRY_ERROR = 1005,
    ZOZU_RET_STOP_SENDING = 1006,
    ZOZU_RET_OKAY_MODIFIED = 1008,
    ZOZU_RET_NO_DATA_SENT = 1009
};

enum ZOZU_AGENT_T { ZOZU_AGENT_LOCAL = 0, ZOZU_AGENT_CVP = 1 };
enum IO_T { FILE_IO = 1, STREAM_IO = 2 };
enum DATA_TYPE_T { UNSPECIFIED = 0, END_OF_HEADERS = 1, CONTENT_TYPE = 2, HEADER = 3 };
enum CRLF_T { NOCRLF = 0, ADDCRLF = 1 };

/* What is scanned; 5 and 7 are scanned as files by the engine agent. */
enum PROXY_PROT_T {
    E_ZOZU_HTTP = 1,
    E_ZOZU_FTP = 2,
    E_ZOZU_SMTP_STREAM = 3,
    E_ZOZU_OTHER_STREAM = 4,
    E_ZOZU_SMTP_FILE = 5,
    E_ZOZU_SMTP_MSG_STREAM = 6,
    E_ZOZU_PLAIN_FILE = 7
};

/* Value ids of ZozuSetValue. */
enum {
    ZOZU_VALUE_SRC_ADDR = 2000,
    ZOZU_VALUE_DST_ADDR = 2001,
    ZOZU_VALUE_CALLBACK_FN = 3000,
    ZOZU_VALUE_CALLBACK_CONTEXT = 3001,
    ZOZU_VALUE_USER = 3100,
    ZOZU_VALUE_SCANNED_OBJECT = 3101
};

/* States of a context. */
enum OCCS_STATE_T {
    OCCS_CREATED = 0,
    OCCS_PARENT_INIT = 1,
    OCCS_CHILD_INIT = 2,
    OCCS_SET_UP = 3,
    OCCS_FILE_SCANNED = 4,
    OCCS_DATA_GIVEN = 5,
    OCCS_NO_MORE_DATA = 6,
    OCCS_SCANNED = 7,
    OCCS_ABORTED = 8,
    OCCS_FAILED = 9
};

struct AgentRow;

/* PRIV_OCCS - the context of one serving process. */
struct PRIV_OCCS {
    int state;
    int IOType;               // FILE_IO or STREAM_IO once child-initialised, else 0
    char *fileNamePtr;        // object name of the last set-up
    int protocol;             // PROXY_PROT_T of the current scan
    int activeState;          // the caller's own flag
    char *statusStringPtr;    // status text of the last scan, or null
    int eFailUnsafe;          // 1: a failure refuses the content; 0: content passes
    int eBadContentHandling;  // 1 reject, 0 repair
    void *agentContextPtr;    // the agent's record
    int isEnabled;            // 1 while the agent is initialised and usable
    const AgentRow *agent;    // the agent's row of agentTable
};

/* AgentRow - one agent's operations; null where the agent has none. */
struct AgentRow {
    int type;
    int (*PreInit)(cfgrec *config);
    int (*ParentInit)(PRIV_OCCS *context, cfgrec *config);
    int (*ChildInit)(PRIV_OCCS *context, cfgrec *config, int ioType);
    void (*Abort)(PRIV_OCCS *context);
    void (*Shutdown)(PRIV_OCCS *context);
    int (*SetUpScan)(PRIV_OCCS *context, const char *name, int protocol, int first);
    int (*ScanFile)(PRIV_OCCS *context, int sourceFd, int destinationFd, char **status);
    int (*InputData)(PRIV_OCCS *context, const unsigned char *data, int length, int dataType, int crlf);
    int (*ScanData)(PRIV_OCCS *context, char **status);
    int (*ReadRetData)(PRIV_OCCS *context, unsigned char *buffer, int length);
    int (*SetValue)(PRIV_OCCS *context, void *value, int id);
    char *(*GetVirusName)(PRIV_OCCS *context);
};

constexpr int ZOZU_AGENT_COUNT = 2;
extern const AgentRow agentTable[ZOZU_AGENT_COUNT];

/* ZozuPreInit - each agent's once-per-process-tree set-up (the engine load). */
int ZozuPreInit(cfgrec *config);
/* ZozuParentInit - create the context and initialise its agent; a context
 * whose agent cannot start is removed (result 0, null context). */
int ZozuParentInit(PRIV_OCCS **context, cfgrec *config, int agentType, int failUnsafe);
/* ZozuChildInit - the serving process's agent set-up. */
int ZozuChildInit(PRIV_OCCS **context, cfgrec *config, int ioType);
/* ZozuSetUpScan - start a scan of one object. */
int ZozuSetUpScan(PRIV_OCCS *context, const char *name, int protocol);
/* ZozuScanFile - scan a whole file from descriptor to descriptor. */
int ZozuScanFile(PRIV_OCCS *context, int sourceFd, int destinationFd);
/* ZozuInputData - give one block of streamed content. */
int ZozuInputData(PRIV_OCCS *context, const unsigned char *data, int length, int dataType, int crlf);
/* ZozuScanData - scan the content given so far. */
int ZozuScanData(PRIV_OCCS *context);
/* ZozuReadRetData - read back the scanned content; 0 at its end. */
int ZozuReadRetData(PRIV_OCCS *context, unsigned char *buffer, int length);
/* ZozuAbort - abandon the scan in progress. */
int ZozuAbort(PRIV_OCCS *context);
/* ZozuShutdown - end the agent and free the context. */
int ZozuShutdown(PRIV_OCCS **context);
/* ZozuIsEnabled - 0 for a context, -1 for none. */
int ZozuIsEnabled(PRIV_OCCS *context);
/* ZozuIsFailUnsafed - the fail-unsafe flag (1 without a context). */
int ZozuIsFailUnsafed(PRIV_OCCS *context);
/* ZozuSetActive, ZozuGetActive - the caller's bookkeeping flag. */
int ZozuSetActive(PRIV_OCCS *context, int flag);
int ZozuGetActive(PRIV_OCCS *context);
/* ZozuGetStatusString - status text of the last scan (owned by the context). */
const char *ZozuGetStatusString(PRIV_OCCS *context);
/* ZozuSetValue - hand a value to the agent. */
int ZozuSetValue(PRIV_OCCS *context, void *value, int id);
/* ZozuGetVirusName - the first virus name of the last scan, or null. */
char *ZozuGetVirusName(PRIV_OCCS *context);
/* CreateZOZUContext, DestroyZOZUContext - allocate / free a context. */
int CreateZOZUContext(PRIV_OCCS **context, int agentType, int failUnsafe);
void DestroyZOZUContext(PRIV_OCCS **context);

/* NewMemory - malloc into *pointer; 0, or 3 when memory is short. */
int NewMemory(void **pointer, size_t size);
/* FillMemory - memset. */
void FillMemory(void *pointer, int byte, size_t count);
/* FreeMemory - free a non-null pointer. */
void FreeMemory(void *pointer);

}  // namespace zozu

#endif
