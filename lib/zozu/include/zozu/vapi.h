/* vapi - the local virus-engine agent of the scanning layer.
 *
 * Loads libquenda.so once per process tree and initialises it with the
 * signature directory; keeps one record per scanning context with the
 * engine's parameter lists built from the settings; feeds the engine either
 * a file name (file mode) or, through its deferred I/O requests, the
 * record's memory-or-file content buffer (streaming mode); maps the engine's
 * scan result onto the layer's result codes, status texts and detection
 * events.  While a scan runs the engine calls VapiStaticScannerCallback,
 * which records findings, answers repair and abort questions and serves
 * every file operation on the content buffer (DeferredIO).
 *
 * Promises: a process without the engine library ends with status 1 after
 * saying why, since the daemon cannot scan without it; texts copied into
 * the engine's buffers are cut to the buffer's size; positions the engine
 * sees never reach into the header bytes at the head of the content.
 * Refuses: I/O requests that name no buffer.
 *
 * One thread per process uses the agent; loading and initialisation are
 * serialised by a process-wide mutex. */
#ifndef ZOZU_VAPI_H
#define ZOZU_VAPI_H

#include <cstdint>
#include <ctime>

#include "dududid/unmime.h"
#include "quenda_api.h"
#include "zozu/BufStream.h"
#include "zozu/occs.h"

namespace zozu {

constexpr int kScanParamSlots = 20;

/* VAPI_INIT_INFO_T - the engine agent's record of one scanning context. */
struct VAPI_INIT_INFO_T {
    HENGINE hEngine;
    AV_PARAMETERS *pScanParams;
    AV_SCANRESULT *pScanResult;
    int minScanParam;
    char *pVirusName;
    int eScanLevel;
    int eHeuristicsLevel;
    int eProtocol;
    char *pDriverDir;
    char *pMessageDir;
    char *pTmpDir;
    char *pQuarantineDir;
    char *pAgentName;
    char *fileName;
    char *pTempFileName;
    int strlenTempFileName;
    int tempFileFd;
    unsigned ulMaxInMemSize;
    BufStream *ScanBuf;
    int fStreamingMode;
    char *pCurrentObj;
    dududid::mimeMsg pUnMime;
    dududid::MimeCleanStruct cleanRec;
    dududid::unmimeCommandStruct MimeCommand;
    int fUseAlternate;
    char *pHdrTempFileName;
    int hdrTempFileFd;
    int contentPreambleSize;
    int (*callbackFn)(void *);
    void *callbackContext;
    int abortState;
    int iVirusCounter;
    int fRepaired;
    int fDeletedEmpty;
    char *m_pszScannedObject;
    char *m_pszScanUser;
    char *allowLockedCab;
    char *dumpMailToTmp;
    char *useEngineApplicationParam;
    // Storage behind the scan list and its extension list.
    AV_SINGLEPARAMETER scanSlots[kScanParamSlots];
    AV_EXTENSIONTYPE extensionType;
    AV_EXTENSIONLIST extensionList;
};

/* The scan deadline the daemon sets before each message (0: none). */
extern time_t dropDeadTime;

/* Agent operations (row 0 of agentTable). */
int VapiPreInit(cfgrec *config);
int VapiParentInit(PRIV_OCCS *context, cfgrec *config);
int VapiChildInit(PRIV_OCCS *context, cfgrec *config, int ioType);
void VapiAbort(PRIV_OCCS *context);
void VapiShutdown(PRIV_OCCS *context);
int VapiSetUpScan(PRIV_OCCS *context, const char *name, int protocol, int first);
int VapiScanFile(PRIV_OCCS *context, int sourceFd, int destinationFd, char **status);
int VapiInputData(PRIV_OCCS *context, const unsigned char *data, int length, int dataType, int crlf);
int VapiScanData(PRIV_OCCS *context, char **status);
int VapiReadRetData(PRIV_OCCS *context, unsigned char *buffer, int length);
int VapiSetValue(PRIV_OCCS *context, void *value, int id);
char *VapiGetVirusName(PRIV_OCCS *context);

/* Helpers. */
int VapiInitQuenda(VAPI_INIT_INFO_T *record, cfgrec *config);
int VapiInitStruct(PRIV_OCCS *context, cfgrec *config);
void VapiFreeStruct(VAPI_INIT_INFO_T **record);
void VapiResetScan(VAPI_INIT_INFO_T *record);
int VapiScanQuenda(PRIV_OCCS *context, char **status);
void VapiPrintEngineError(int code);
void ReportOutOfMemory(const char *where);
/* VapiAddParam - append one entry to the record's scan list. */
void VapiAddParam(VAPI_INIT_INFO_T *record, AV_WORD tag, AV_DWORD size = 0, void *value = nullptr);

/* Scan files of the record. */
int VapiNewTempFileName(VAPI_INIT_INFO_T *record, const char *name);
int VapiOpenTempFile(VAPI_INIT_INFO_T *record);
void VapiKillTempFile(VAPI_INIT_INFO_T *record);
int DumpMailToTmp(VAPI_INIT_INFO_T *record);

/* The engine's callback and its I/O request server. */
AV_LIBRET VapiStaticScannerCallback(AV_SCANNERHANDLE *handle, AV_WORD message, AV_WORD param, uintptr_t data);
void DeferredIO(AV_IOREQUEST *request);

}  // namespace zozu

#endif
