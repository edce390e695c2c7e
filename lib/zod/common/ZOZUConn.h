/* ZOZUConn - the scan-agent interface that every proxy drives, and the
 * no-op agent.
 *
 * A proxy gets an agent from InitScanner and drives it through the same
 * steps for every object: SetUpScan, InputData for every block, ScanData,
 * ReadRetData when the result calls for the changed content.  Each step
 * checks the per-scan state first; a step called out of order fails with -1
 * (FAIL_ERROR for ScanData) and, for a wrong state, a state-check event.
 *
 * States: CREATED -> INITIALISED (ChildInit) -> SET_UP -> DATA -> SCANNED,
 * with NO_MORE_DATA, SCANNING (the engine agent pulls data while it scans),
 * ABORTED and FAILED.  Read-back is allowed only in SCANNED, and only when
 * the content there went through a completed scan: after a failed InputData
 * (which ends in SCANNED), an abort, or a ScanData refused by its check, the
 * content was never scanned and ReadRetData refuses it.  A scan may be set
 * up again from every state reached after a scan except FAILED.
 *
 * Only initialisation throws (ZOD_ConfigException, caught by InitScanner);
 * exceptions from an agent's own operations pass through the steps.
 * An agent belongs to one connection and one thread at a time. */
#ifndef ZOD_ZOZUCONN_H
#define ZOD_ZOZUCONN_H

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "LibConfig.h"

namespace zod {

enum IO_T : int32_t { UNDEFINED_IO = 0, FILE_IO = 1, STREAM_IO = 2 };
enum CRLF_T : int32_t { NOCRLF = 0, ADDCRLF = 1 };
enum DATA_TYPE_T : int32_t { UNSPECIFIED = 0, END_OF_HEADERS = 1, CONTENT_TYPE = 2, HEADER = 3 };
enum PROXY_PROT_T : int32_t {
    E_ZOZU_UNDEFINED_PROT = 0,
    E_ZOZU_HTTP = 1,
    E_ZOZU_FTP = 2,
    E_ZOZU_SMTP_STREAM = 3,
    E_ZOZU_SMTP_FILE = 4,
    E_ZOZU_NUMPROTS = 5
};
enum ZOZU_AGENT_T : int32_t {
    E_ZOZU_AGT_DUMMY = -1,
    E_ZOZU_AGT_QDA = 0,
    E_ZOZU_AGT_CVP = 1,
    E_ZOZU_AGT_NUMBER_OF_AGENTS = 2
};
enum ZOZU_FAILUNSAFE_T : int32_t {
    E_FAILUNSAFE_OFF_NOT_SAFE_TO_CONTINUE = 0,
    E_FAILUNSAFE_ON_OK_TO_CONTINUE = 1
};
enum ZOZU_BADCONTENT_HANDLING_T : int32_t { E_UNDEFINED = -1, E_REPAIR = 0, E_REJECT = 1 };
enum ZOZU_SCAN_LEVEL_T : int32_t {
    LEV_SCAN_STD = 0,
    LEV_SCAN_STD_COMP = 1,
    LEV_SCAN_ALL = 2,
    LEV_SCAN_NUMBER_OF_LEVELS = 3
};
enum ZOZU_HEURISTICS_LEVEL_T : int32_t {
    E_HEURISTICS_NONE = 0,
    E_HEURISTICS_MACRO = 1,
    E_HEURISTICS_PROG = 2,
    E_HEURISTICS_BOTH = 3,
    E_HEURISTICS_NUMBER_OF_LEVELS = 4
};
enum ZOZU_SCANMODE_T : int32_t {
    E_NOT_IMPLEMENTED = -1,
    E_DONT_SCAN_FILE = 0,
    E_WHOLE_FILE_SCAN = 1,
    E_STREAM_FILE_SCAN = 2
};
enum ZOZU_SETVAL_T : int32_t {
    ZOZU_SET_UNDEF = 0,
    ZOZU_CALLBACK_FN = 1,
    ZOZU_CALLBACK_CONTEXT = 2,
    ZOZU_CALLBACK_INTERVAL = 3,
    CVP_SOURCE_ADDR = 4,
    CVP_DEST_ADDR = 5,
    QDA_FULLCONFIG = 6,
    ZOZU_CONTENT_TYPE = 7,
    ZOZU_FILE_SIZE = 8,
    ZOZU_SET_MAX = 9
};
enum ZOZU_CALLBACK_TAG_T : int32_t { E_ZOZU_CB_TIMER = 0, E_ZOZU_CB_DATAREQ = 1 };
enum ZOZU_RTN_T : int32_t {
    ZOZU_RTN_UNDEF = 0,
    NOT_CHECKED = 1,
    DONT_USE = 2,
    USE_ORIG = 3,
    USE_NEW = 4,
    FAIL_ERROR = 5,
    RETRY_ERROR = 6,
    STOP_SENDING = 7,
    OKAY_MODIFIED = 8,
    NO_DATA_SENT = 9,
    ZOZU_RTN_MAX = 10
};

/* ZozuCallback_T - the proxy's callback: E_ZOZU_CB_TIMER is a keep-alive
 * tick, E_ZOZU_CB_DATAREQ asks for more content (given with InputData from
 * inside the callback); a result other than 0 abandons the scan. */
typedef int (*ZozuCallback_T)(void *context, ZOZU_CALLBACK_TAG_T tag, int arg);

/* A complete configuration record of another kind; no agent here reads it. */
struct _FullConfig_T;

/* OwnedText - a C text that the agent owns (malloc'd), or none. */
class OwnedText {
public:
    OwnedText() = default;
    ~OwnedText() { reset(); }
    OwnedText(const OwnedText &) = delete;
    OwnedText &operator=(const OwnedText &) = delete;
    /* assign - a copy of text (none for null); false when the copy failed. */
    bool assign(const char *text);
    void reset()
    {
        free(m_text);
        m_text = nullptr;
    }
    char *get() const { return m_text; }
    explicit operator bool() const { return m_text != nullptr; }

private:
    char *m_text = nullptr;
};

class ZOZUConn {
public:
    enum OCCS_STATE_T : int32_t {
        E_OCCS_CREATED = 0,
        E_OCCS_INITIALISED = 1,
        E_OCCS_SET_UP = 2,
        E_OCCS_DATA = 4,
        E_OCCS_SCANNING = 5,
        E_OCCS_NO_MORE_DATA = 6,
        E_OCCS_SCANNED = 7,
        E_OCCS_ABORTED = 8,
        E_OCCS_FAILED = 9
    };

    // The agent's own steps come first in the virtual table, as the
    // agents' interface has always laid them out.
protected:
    virtual int do_ChildInit(IO_T io) = 0;
    virtual void do_Abort() = 0;
    virtual int do_SetUpScan(char *pathname, PROXY_PROT_T protocol, char *contentType) = 0;
    virtual int do_InputData(unsigned char *data, int length, DATA_TYPE_T type, CRLF_T crlf) = 0;
    virtual int do_ScanData() = 0;
    virtual int do_ReadRetData(unsigned char *buffer, int size) = 0;

public:
    virtual ~ZOZUConn();
    ZOZUConn();
    ZOZUConn(const ZOZUConn &) = delete;
    ZOZUConn &operator=(const ZOZUConn &) = delete;

    /* InitScanner - create, configure and initialise an agent of type (any
     * unknown type gives the no-op agent); null on failure.  The caller owns
     * the agent and shuts it down (when enabled) before deleting it. */
    static ZOZUConn *InitScanner(ZOZU_AGENT_T type, LibConfig *config);

    /* ChildInit - one-time initialisation; 0 or -1. */
    int ChildInit(IO_T io);
    /* SetUpScan - prepare one scan: 0 ready, 1 nothing to scan, else error
     * (the agent is then shut down). */
    int SetUpScan(char *pathname, PROXY_PROT_T protocol, char *contentType);
    /* InputData - the next block (length 0: end of content); 0,
     * STOP_SENDING or -1. */
    int InputData(unsigned char *data, int length, DATA_TYPE_T type, CRLF_T crlf);
    /* ScanData - scan what was given; a ZOZU_RTN_T or -1. */
    int ScanData();
    /* ReadRetData - up to size bytes of the scanned content; 0 at the end. */
    int ReadRetData(unsigned char *buffer, int size);
    /* Abort - abandon the current scan. */
    void Abort();

    void SetReportingContext(const char *scannedObject, const char *user);
    char *GetStatusString() { return statusStringPtr.get(); }
    /* IsEnabled - 0 when the agent can scan, -1 otherwise. */
    int IsEnabled() { return isEnabled ? 0 : -1; }
    ZOZU_FAILUNSAFE_T IsFailUnsafed() { return eFailUnsafe; }
    int SetActive(int active)
    {
        activeState = active;
        return 0;
    }
    int GetActive() { return activeState; }
    int SetMessage(int message)
    {
        messageState = message;
        return 0;
    }
    int GetMessage() { return messageState; }
    void SetConfig(LibConfig *config)
    {
        pLibConfig = config;
        pFullConfig = nullptr;
    }
    void SetConfig(_FullConfig_T *config)
    {
        pFullConfig = config;
        pLibConfig = nullptr;
    }

    virtual bool PropagateSlice() { return true; }
    virtual int ScanFile(int, int) { return -1; }
    virtual ZOZU_SCANMODE_T CheckName(char *) { return E_NOT_IMPLEMENTED; }
    virtual char *GetVirusName() { return nullptr; }
    virtual void SetDataMultipart(bool) {}
    virtual void Shutdown() = 0;
    virtual int SetValue(void *value, int item) = 0;
    virtual int GetValue(int *value, int item) = 0;
    virtual ZOZU_AGENT_T GetScanAgentType() = 0;

    ZozuCallback_T pProxyCallback = nullptr;
    void *pCallbackContext = nullptr;

protected:
    /* StateEvent - the state-check event of a step. */
    void StateEvent(const char *location);

    OCCS_STATE_T state = E_OCCS_CREATED;
    IO_T IOType = UNDEFINED_IO;
    OwnedText fileNamePtr;
    PROXY_PROT_T protocol = E_ZOZU_UNDEFINED_PROT;
    int activeState = 0;
    int messageState = 0;
    OwnedText statusStringPtr;
    ZOZU_FAILUNSAFE_T eFailUnsafe = E_FAILUNSAFE_OFF_NOT_SAFE_TO_CONTINUE;
    int reinit = 1;
    int isEnabled = 0;
    LibConfig *pLibConfig = nullptr;
    _FullConfig_T *pFullConfig = nullptr;
    ZOZU_AGENT_T zozuAgentType = E_ZOZU_AGT_DUMMY;
    OwnedText m_pszScannedObject;
    OwnedText m_pszScanUser;
    // The buffered content went through a scan that ran to its end; only
    // then may it be read back.
    bool scannedContent = false;
};

/* ZOZUDummyConn - the no-op agent: accepts everything, scans nothing
 * (NOT_CHECKED), never fails and never counts as enabled. */
class ZOZUDummyConn : public ZOZUConn {
public:
    ZOZUDummyConn() { zozuAgentType = E_ZOZU_AGT_DUMMY; }
    ~ZOZUDummyConn() override = default;

    int ScanFile(int, int) override { return NOT_CHECKED; }
    void Shutdown() override {}
    int SetValue(void *, int) override { return 0; }
    int GetValue(int *, int) override { return -1; }
    ZOZU_AGENT_T GetScanAgentType() override { return E_ZOZU_AGT_DUMMY; }

protected:
    int do_ChildInit(IO_T) override { return 0; }
    void do_Abort() override {}
    int do_SetUpScan(char *, PROXY_PROT_T, char *) override { return 0; }
    int do_InputData(unsigned char *, int, DATA_TYPE_T, CRLF_T) override { return 0; }
    int do_ScanData() override { return NOT_CHECKED; }
    int do_ReadRetData(unsigned char *, int) override { return 0; }
};

}  // namespace zod

#endif
