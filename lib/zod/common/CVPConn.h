/* CVPConn - the scan agent that hands every object to a remote CVP
 * scanning server, and the CVP record functions.
 *
 * One scan uses up to three TCP connections: the control connection to the
 * configured "cvp-server" (request, response, result, drop request), the
 * data-send connection over which the object streams and whose close marks
 * its end, and, when the server offers it, the data-return connection from
 * which the changed (repaired) object is read back.  The server's verdict
 * becomes a ZOZU_RTN_T.
 *
 * Promises:
 * - Records keep their wire bytes exactly: big-endian, each prefixed by its
 *   total length; the layouts are pinned below with static_assert.
 * - A record is received until it is complete, and each record type must
 *   have its minimum size; a text never reaches beyond its record.  Bytes
 *   that never arrived are never read as a verdict.
 * - Data connections go only to the address of the control connection's
 *   peer; a response that names another address is refused.
 * - A server that says "changed" without a data-return connection gives
 *   content that must not be used (DONT_USE), never a read from nowhere.
 * - Shutdown and the destructor let no exception out: a drop request that
 *   cannot be sent is logged and the connections are closed all the same.
 * - The server's report text is shown without CR, LF or NUL, so that it
 *   cannot break a protocol or log line of the proxy.
 *
 * Refuses: record lengths below a record header (the connection is out of
 * step), records longer than the 8192-byte receive buffer
 * (ZOD_ResourceException, as with any oversized record), data addresses
 * other than the control peer's.
 *
 * Exceptions: a failed send on the data-send connection, and a failed drop
 * request of an explicit Abort, pass out to the proxy as ZOD_IOException.
 * One agent per proxy connection, used by one thread at a time. */
#ifndef ZOD_CVPCONN_H
#define ZOD_CVPCONN_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "Connection.h"
#include "ZOZUConn.h"

namespace zod {

class TCPStream;

/* Wire layouts of the CVP records.  All integers are big-endian on the wire;
 * these structs only pin the offsets and sizes, the converters write each
 * field byte-exact.  Addresses, ports and the protocol are carried in the
 * in-memory forms in network order already and are copied as they are. */
struct CVP_WIRE_HEADER {
    uint32_t totalLength;  // the whole record, header included
    uint16_t version;      // 2
    uint16_t command;      // 1 request, 2 response, 3 result, 4 drop
};
struct CVP_WIRE_REQUEST {
    CVP_WIRE_HEADER header;
    uint32_t requestID;
    uint16_t alterationMode;
    uint16_t fileType;
    uint16_t returnContent;
    uint16_t nameLength;  // NUL included; 0 without a name
    uint32_t sourceIP;
    uint32_t destIP;
    uint16_t sourcePort;
    uint16_t destPort;
    uint32_t protocol;
    // the NUL-terminated name follows at offset 36
};
struct CVP_WIRE_DROP {
    CVP_WIRE_HEADER header;
    uint32_t requestID;
};
struct CVP_WIRE_RESPONSE {
    CVP_WIRE_HEADER header;
    uint32_t requestID;
    uint16_t status;
    uint16_t unused;
    uint32_t dataSendAddr;
    uint32_t dataReturnAddr;
    uint16_t dataSendPort;
    uint16_t dataReturnPort;
};
struct CVP_WIRE_RESULT {
    CVP_WIRE_HEADER header;
    uint32_t requestID;
    uint16_t fileModificationStatus;
    uint16_t status;
    uint16_t textLength;
    uint16_t unused;
    // the report text follows at offset 20, without terminator
};
static_assert(sizeof(CVP_WIRE_HEADER) == 8 && offsetof(CVP_WIRE_HEADER, version) == 4 &&
              offsetof(CVP_WIRE_HEADER, command) == 6);
static_assert(sizeof(CVP_WIRE_REQUEST) == 36 && offsetof(CVP_WIRE_REQUEST, requestID) == 8 &&
              offsetof(CVP_WIRE_REQUEST, alterationMode) == 12 &&
              offsetof(CVP_WIRE_REQUEST, fileType) == 14 && offsetof(CVP_WIRE_REQUEST, returnContent) == 16 &&
              offsetof(CVP_WIRE_REQUEST, nameLength) == 18 && offsetof(CVP_WIRE_REQUEST, sourceIP) == 20 &&
              offsetof(CVP_WIRE_REQUEST, destIP) == 24 && offsetof(CVP_WIRE_REQUEST, sourcePort) == 28 &&
              offsetof(CVP_WIRE_REQUEST, destPort) == 30 && offsetof(CVP_WIRE_REQUEST, protocol) == 32);
static_assert(sizeof(CVP_WIRE_DROP) == 12 && offsetof(CVP_WIRE_DROP, requestID) == 8);
static_assert(sizeof(CVP_WIRE_RESPONSE) == 28 && offsetof(CVP_WIRE_RESPONSE, requestID) == 8 &&
              offsetof(CVP_WIRE_RESPONSE, status) == 12 && offsetof(CVP_WIRE_RESPONSE, dataSendAddr) == 16 &&
              offsetof(CVP_WIRE_RESPONSE, dataReturnAddr) == 20 &&
              offsetof(CVP_WIRE_RESPONSE, dataSendPort) == 24 &&
              offsetof(CVP_WIRE_RESPONSE, dataReturnPort) == 26);
static_assert(sizeof(CVP_WIRE_RESULT) == 20 && offsetof(CVP_WIRE_RESULT, requestID) == 8 &&
              offsetof(CVP_WIRE_RESULT, fileModificationStatus) == 12 &&
              offsetof(CVP_WIRE_RESULT, status) == 14 && offsetof(CVP_WIRE_RESULT, textLength) == 16);

class CVPConn : public ZOZUConn, public Connection {
public:
    /* Results of the exchange steps and of the record readers. */
    enum CVP_RETURN_CODE_T : int32_t {
        SUCCESS = 0,
        WONT_SCAN = 1,
        READ_ERROR = 2,
        WRITE_ERROR = 3,
        NONFATAL = 4,
        FATAL = 5
    };

    static constexpr uint16_t kVersion = 2;
    static constexpr uint16_t kCmdRequest = 1, kCmdResponse = 2, kCmdResult = 3, kCmdDrop = 4;
    static constexpr int kBufferSize = 8192;
    static constexpr int kMaxNameLength = 464;  // the NUL included

    /* In-memory forms of the records.  Numbers are in host order except the
     * addresses, ports and protocol, which stay in network order. */
    struct CVP_VALIDATION_REQUEST_T {
        uint32_t requestID = 0;
        int16_t alterationMode = 0;
        int16_t fileType = 0;
        int16_t returnContent = 0;
        uint32_t sourceIP = 0, destIP = 0;
        uint16_t sourcePort = 0, destPort = 0;
        int32_t protocolEnumeration = 0;
        const char *fileName = nullptr;  // not owned; null for none
    };
    struct CVP_DROP_REQUEST_T {
        uint32_t requestID = 0;
    };
    struct CVP_VALIDATION_RESPONSE_T {
        uint32_t requestID = 0;
        uint16_t status = 0;
        uint32_t dataSendAddr = 0, dataReturnAddr = 0;  // network order
        uint16_t dataSendPort = 0, dataReturnPort = 0;  // network order
    };
    struct FreeText {
        void operator()(char *p) const { free(p); }
    };
    struct CVP_VALIDATION_RESULT_T {
        uint32_t requestID = 0;
        uint16_t fileModificationStatus = 0;
        uint16_t status = 0;
        std::unique_ptr<char, FreeText> text;  // NUL-terminated copy
    };
    struct STATUS_VECTOR_T {
        uint16_t fileModificationStatus = 0;
        uint16_t status = 0;
    };

    /* RequestMsgStruct2Buf - encode a request into a zeroed buffer; its
     * length, or -1 when the buffer is smaller than the record.  A name
     * longer than the limit keeps its last 463 characters. */
    static int RequestMsgStruct2Buf(CVP_VALIDATION_REQUEST_T *request, unsigned char *buffer, int size);
    /* DropMsgStruct2Buf - encode a drop request; 12, or -1 when the buffer
     * cannot hold it. */
    static int DropMsgStruct2Buf(CVP_DROP_REQUEST_T *drop, unsigned char *buffer, int size);
    /* Buf2ResponseMsgStruct - decode a complete record as a response:
     * SUCCESS, NONFATAL (another command) or FATAL (too short). */
    static CVP_RETURN_CODE_T Buf2ResponseMsgStruct(const unsigned char *buffer,
                                                   CVP_VALIDATION_RESPONSE_T *response);
    /* Buf2ResultMsgStruct - decode a complete record as a result: SUCCESS,
     * NONFATAL (another command, no memory) or FATAL (too short, or a text
     * that runs past the record). */
    static CVP_RETURN_CODE_T Buf2ResultMsgStruct(const unsigned char *buffer,
                                                 CVP_VALIDATION_RESULT_T *result);

    CVPConn();
    ~CVPConn() override;

    /* Shutdown - drop a pending request, close every connection, clear
     * isEnabled; never throws. */
    void Shutdown() override;
    /* SetValue - CVP_SOURCE_ADDR / CVP_DEST_ADDR (32-bit, network order);
     * other items are ignored; always 0. */
    int SetValue(void *value, int item) override;
    /* GetValue - nothing to tell: -1. */
    int GetValue(int *, int) override { return -1; }
    ZOZU_AGENT_T GetScanAgentType() override { return E_ZOZU_AGT_CVP; }

    /* RequestID - the identifier of the current request. */
    uint32_t RequestID() const { return requestID; }

protected:
    /* do_ChildInit - read "cvp-server" and "badcontent-handling"; throws
     * ZOD_ConfigException when either is missing. */
    int do_ChildInit(IO_T io) override;
    /* do_Abort - drop the request and close every connection. */
    void do_Abort() override;
    /* do_SetUpScan - request and data connections: 0 ready, 1 the server
     * will not scan the object, -1 error. */
    int do_SetUpScan(char *pathname, PROXY_PROT_T protocol, char *contentType) override;
    /* do_InputData - one block onto the data-send connection. */
    int do_InputData(unsigned char *data, int length, DATA_TYPE_T type, CRLF_T crlf) override;
    /* do_ScanData - end the object and map the server's result. */
    int do_ScanData() override;
    /* do_ReadRetData - the next bytes of the data-return connection; 0 at
     * its end, -1 without one or on error. */
    int do_ReadRetData(unsigned char *buffer, int size) override;

private:
    /* StartScan - request, response and the data connections. */
    CVP_RETURN_CODE_T StartScan();
    /* DoScan - end the object and collect the result's status words. */
    CVP_RETURN_CODE_T DoScan(STATUS_VECTOR_T *statusVector);
    /* ConnectData - a data connection to the control peer's address at
     * port (network order); throws ZOD_IOException. */
    TCPStream *ConnectData(uint32_t addr, uint16_t port, int readId, int writeId);
    /* SendDrop - send a drop request for the current request when the
     * control connection is open; throws ZOD_IOException. */
    void SendDrop();
    /* WriteToNet - send all of data (and CR LF); throws ZOD_IOException. */
    int WriteToNet(TCPStream *stream, const unsigned char *data, int length, int crlf);
    /* GetMsgFromNet - receive one whole record into buffer; throws
     * ZOD_IOException, or ZOD_ResourceException when it is too long. */
    void GetMsgFromNet(TCPStream *stream, unsigned char *buffer, int size);
    /* InitStruct - the fields' starting values, no connections. */
    void InitStruct();
    /* DisconnectoMatic - close the return, send and control connections. */
    void DisconnectoMatic();
    /* SanitizeStruct - ready for the next request: next id, no connections. */
    void SanitizeStruct();

    std::unique_ptr<TCPStream> controlConn;
    std::unique_ptr<TCPStream> dataReturnConn;
    std::unique_ptr<TCPStream> dataSendConn;
    ZOZU_BADCONTENT_HANDLING_T eHandling = E_REJECT;
    int sendDropOnShutdown = 0;
    std::string server;
    uint16_t serverPort = 0;
    uint32_t requestID = 0;
    int16_t alterationMode = 2;
    int16_t fileType = 0;
    int16_t returnContent = 0;
    uint32_t sourceIP = 0, destIP = 0;
    uint16_t sourcePort = 0, destPort = 0;
    int32_t protocolEnumeration = 0;
    bool requestAccepted = false;  // the server accepted the current object
};

}  // namespace zod

#endif
