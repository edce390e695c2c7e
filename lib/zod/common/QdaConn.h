/* QdaConn - the scan agent over the Quenda virus engine (libquenda.so).
 *
 * The engine is loaded by name and initialised once per process; every
 * agent then scans with the shared engine handle and its own parameter
 * lists, result block and content buffer.  Content always streams: the
 * proxy's blocks go into a BufStream (memory up to "max-scan-mem", then a
 * private spill file in "tmp-directory"), and the engine reads them back
 * through deferred I/O requests that the agent serves from the buffer.  When
 * the engine wants the size of content that is still arriving, the agent
 * pulls more from the proxy (E_ZOZU_CB_DATAREQ) until the end is known, and
 * it ticks the proxy (E_ZOZU_CB_TIMER) once per configured slice interval.
 *
 * Bad content is repaired ("badcontent-handling" repair, with an
 * unrepairable copy kept in "virus-quarantine-dir", mode 0600) or refused.
 * A scan that failed never yields content as clean.
 *
 * Names that come from the client (the URL's last segment) are data: every
 * copy into the engine's buffers is bounded, and the content file's
 * extension is taken from the base name without its query, letters and
 * digits only.
 *
 * One agent per connection and thread; the engine load and initialisation
 * are the only process-wide steps (under engineLock). */
#ifndef ZOD_QDACONN_H
#define ZOD_QDACONN_H

#include <atomic>
#include <memory>
#include <string>

#include <mutex>
#include "ZOZUConn.h"
#include "quenda_api.h"
#include "zozu/BufStream.h"

namespace zod {

class QdaConn : public ZOZUConn {
public:
    QdaConn();
    ~QdaConn() override;

    bool PropagateSlice() override;
    int ScanFile(int checkFd, int destFd) override;
    void SetDataMultipart(bool multipart) override { mIsMultipart = multipart; }
    void Shutdown() override;
    int SetValue(void *value, int item) override;
    int GetValue(int *value, int item) override;
    ZOZU_AGENT_T GetScanAgentType() override { return E_ZOZU_AGT_QDA; }
    /* PropagateSlice - count the keep-alive countdown down by n; true when
     * the proxy is due a tick. */
    virtual bool PropagateSlice(int n);

    /* StaticScannerCallback - the engine's callback (tag 100). */
    static AV_LIBRET StaticScannerCallback(AV_SCANNERHANDLE *handle, AV_WORD message, AV_WORD param,
                                           uintptr_t data);

protected:
    int do_ChildInit(IO_T io) override;
    void do_Abort() override;
    int do_SetUpScan(char *pathname, PROXY_PROT_T protocol, char *contentType) override;
    int do_InputData(unsigned char *data, int length, DATA_TYPE_T type, CRLF_T crlf) override;
    int do_ScanData() override;
    int do_ReadRetData(unsigned char *buffer, int size) override;

private:
    /* LoadEngine - open libquenda.so and find its entry points; throws. */
    static void LoadEngine();
    /* InitStruct - read the settings and build the parameter lists; 0 or -1. */
    int InitStruct();
    /* InitQuenda - initialise the engine once per process; 0 or -1. */
    int InitQuenda();
    /* FreeStruct - release the lists, texts and names. */
    void FreeStruct();
    /* AddParam - append one parameter to the scan list. */
    void AddParam(AV_WORD tag, AV_DWORD size = 0, void *value = nullptr);
    void ResetScan();
    int NewTempFileName(const char *pathname);
    int OpenTempFile();
    int ScanQuenda();
    void QuarantineTempFile();
    static void PrintEngineError(int code);
    AV_LIBRET DeferredIO(AV_IOREQUEST *request);
    /* RequestSize - pull the content in until its end is known. */
    AV_LIBRET RequestSize(AV_IOREQUEST *request);
    /* CopyName - a bounded copy into the engine's name buffer. */
    static void CopyName(char *target, const char *text);

    static std::atomic<AV_INITIALISE_FN> InitialiseFunction;
    static std::atomic<AV_SCANOBJECT_FN> ScanObjectFunction;
    static HENGINE globalQuendaEngine;
    static std::mutex engineLock;

    static constexpr int kInitSlots = 3;
    static constexpr int kScanSlots = 20;

    HENGINE hEngine = nullptr;
    std::unique_ptr<AV_PARAMETERS> pInitParams;
    std::unique_ptr<AV_SINGLEPARAMETER[]> initSlots;
    std::unique_ptr<AV_INITRESULT> pInitResult;
    std::unique_ptr<AV_PARAMETERS> pScanParams;
    std::unique_ptr<AV_SINGLEPARAMETER[]> scanSlots;
    std::unique_ptr<AV_SCANRESULT> pScanResult;
    int minScanParam = 0;
    OwnedText pVirusName;
    ZOZU_SCAN_LEVEL_T eScanLevel = LEV_SCAN_STD_COMP;
    ZOZU_HEURISTICS_LEVEL_T eHeuristicsLevel = E_HEURISTICS_NONE;
    OwnedText pDriverDir, pMessageDir, pTmpDir, pQuarantineDir;
    uint32_t ulMaxInMemSize = 0;
    bool mIsMultipart = false;
    OwnedText pTempFileName;
    int strlenTempFileName = 0;
    int tempFileFd = -1;
    OwnedText pAgentName;
    ZOZU_BADCONTENT_HANDLING_T e_badcontent_handling = E_UNDEFINED;
    AV_SCANRESULT totalResults{};
    int totalContaminated = 0;
    int abortState = 0;
    int m_sliceCount = 0, m_sliceMaxCount = 0;
    PROXY_PROT_T eProtocol = E_ZOZU_UNDEFINED_PROT;
    OwnedText fileName;
    int contentPreambleSize = 0;
    int iVirusCounter = 0;
    bool fNotifyRepair = false;
    zozu::BufStream ScanBuf;
    OwnedText allowLockedCab, useEngineApplicationParam;
    OwnedText pCurrentObj;
    AV_EXTENSIONTYPE extensionType{};
    AV_EXTENSIONLIST extensionList{};
};

}  // namespace zod

#endif
