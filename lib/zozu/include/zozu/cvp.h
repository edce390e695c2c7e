/* cvp - the scanning layer's CVP agent: content goes to a remote scanning
 * server over three TCP connections (control, upload, download) and the
 * server's verdict is mapped onto the layer's result codes.
 *
 * Promises: records are received whole, their length word checked against
 * the record header and the buffer before anything is read from them, and
 * the server's text is bounded by its record and cleaned of control
 * characters before it reaches a status text; data connections go only to
 * the address the control connection reached; no wait on the server
 * outlasts the "timeout" setting; the daemon's own protocols (mail and
 * plain files, streamed messages) are served as SMTP content.
 * Refuses: records shorter than their type or longer than the buffer,
 * texts that run past their record, data addresses other than the
 * server's, and a malformed "cvp-server" rule.
 *
 * One thread per process; the connections belong to the context. */
#ifndef ZOZU_CVP_H
#define ZOZU_CVP_H

#include <cstddef>
#include <cstdint>

#include "zozu/occs.h"

namespace zozu {

/* The records of the control connection: big-endian, each opened by its
 * total length, version 2 and command. */
constexpr uint16_t kCvpVersion = 2;
constexpr uint16_t kCvpRequest = 1, kCvpResponse = 2, kCvpResult = 3, kCvpDrop = 4;
constexpr int kCvpHeaderSize = 8, kCvpRequestSize = 36, kCvpResponseSize = 28, kCvpResultSize = 20,
              kCvpDropSize = 12;
constexpr int kCvpBufferSize = 8192;

/* CVP_RETURN_CODE_T - results of the agent's steps and record readers. */
enum CVP_RETURN_CODE_T {
    SUCCESS = 0,
    WONT_SCAN = 1,
    READ_ERROR = 2,
    WRITE_ERROR = 3,
    NONFATAL = 4,
    FATAL = 5
};

/* CVP_INIT_INFO_T - the agent's record of one context.  Addresses, the
 * server port and the protocol number are kept in network order. */
struct CVP_INIT_INFO_T {
    int fScanning;                  // a request is open at the server
    uint32_t server;                // from "cvp-server"
    uint16_t serverPort;            // from "cvp-server"
    uint32_t requestID;             // the process id, then one more per scan
    uint16_t alterationMode;        // 1 reject, 2 repair
    char *fileName;                 // object name of the current request
    uint16_t fileType;              // always 0
    uint16_t returnContent;         // 0, 2 or 3 (see CvpChildInit)
    uint32_t sourceIP, destIP;      // from value ids 2000 and 2001
    uint16_t sourcePort, destPort;  // always 0
    uint32_t protocolEnumeration;   // 80, 21 or 25
    int protocol;                   // PROXY_PROT_T of the current scan
    int dataReturnConn, dataSendConn, controlConn;
};

struct CVP_VALIDATION_REQUEST_T {
    uint32_t requestID;
    uint16_t alterationMode, fileType, returnContent;
    uint32_t sourceIP, destIP;      // network order
    uint16_t sourcePort, destPort;  // network order
    uint32_t protocolEnumeration;   // network order
    const char *fileName;           // may be null
};

struct CVP_DROP_REQUEST_T {
    uint32_t requestID;
};

struct CVP_VALIDATION_RESPONSE_T {
    uint32_t requestID;
    uint16_t status;
    uint32_t dataInputAddr, dataOutputAddr;  // network order
    uint16_t dataInputPort, dataOutputPort;  // network order
};

struct CVP_VALIDATION_RESULT_T {
    uint32_t requestID;
    uint16_t fileModificationStatus;
    uint16_t scanStatus;
    char *text;  // heap copy, terminated; the caller frees it
};

/* Agent operations (row 1 of agentTable). */
int CvpParentInit(PRIV_OCCS *context, cfgrec *config);
int CvpChildInit(PRIV_OCCS *context, cfgrec *config, int ioType);
void CvpAbort(PRIV_OCCS *context);
void CvpShutdown(PRIV_OCCS *context);
int CvpSetUpScan(PRIV_OCCS *context, const char *name, int protocol, int first);
int CvpScanFile(PRIV_OCCS *context, int sourceFd, int destinationFd, char **status);
int CvpInputData(PRIV_OCCS *context, const unsigned char *data, int length, int dataType, int crlf);
int CvpScanData(PRIV_OCCS *context, char **status);
int CvpReadRetData(PRIV_OCCS *context, unsigned char *buffer, int length);
int CvpSetValue(PRIV_OCCS *context, void *value, int id);

/* Record converters: the encoders return the record's length or -1 when
 * the buffer is too small; the decoders take a buffer that holds the whole
 * record its length word gives, and return SUCCESS, NONFATAL (another
 * command, or no memory) or FATAL (too short for its type, or a text that
 * runs past the record). */
int RequestMsgStruct2Buf(const CVP_VALIDATION_REQUEST_T *request, unsigned char *buffer, int size);
int DropMsgStruct2Buf(const CVP_DROP_REQUEST_T *drop, unsigned char *buffer, int size);
int Buf2ResponseMsgStruct(const unsigned char *buffer, CVP_VALIDATION_RESPONSE_T *response);
int Buf2ResultMsgStruct(const unsigned char *buffer, CVP_VALIDATION_RESULT_T *result);

/* GetMsgFromNet - one whole record into buffer: 0, or READ_ERROR. */
int GetMsgFromNet(int socket, unsigned char *buffer, int size);
/* WriteToNet - all of data (then CR LF when addCRLF): length, or the
 * failing write's result. */
int WriteToNet(int socket, const unsigned char *data, int length, int addCRLF);
/* CvpTransferFile - fromFd to its end into toFd within one time budget. */
int CvpTransferFile(int fromFd, int toFd);
/* CvpDisconnectoMatic - close every open connection of the record. */
void CvpDisconnectoMatic(CVP_INIT_INFO_T *record);

}  // namespace zozu

#endif
