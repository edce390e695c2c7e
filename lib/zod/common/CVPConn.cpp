/* CVPConn - the CVP client agent; see CVPConn.h. */
#include "CVPConn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "FWExceptions.h"
#include "TCPStream.h"
#include "ZozuCfg.h"
#include "zozu/ScanEvent.h"
#include "zozu/logging.h"

using evrep::Reason;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

using zozu::impDebugSendLogNoop;
using zozu::ScanEvent;

namespace {

// Event ids with which the agent's streams report their transfers.
constexpr int kControlReadId = 661, kControlWriteId = 662;
// Each of the three streams reports its own reads and writes, so IOComplete-style handlers can
// tell the control, send and return connections apart by these ids.
constexpr int kSendReadId = 663, kSendWriteId = 664;
constexpr int kReturnReadId = 665, kReturnWriteId = 666;

// DoScan joins these two pieces around the server's report and the request id to form the status
// string.
const char kStatusPrefix[] = "Virus Scanner Reports: ";
const char kStatusRequest[] = ", requestID: ";

/* ci_error - the agent's usual error event. */
ScanEvent ci_error(Reason reason, const char *location)
{
    // Only builds the event; each caller chains Set calls and must call Raise itself, so nothing
    // is reported until then.
    return ScanEvent(EVENT_CI_ERROR, reason, location);
}

/* RecvAll - receive exactly n bytes; the receive's result (0, -1 for the
 * time limit, or an error number); *closed when the peer ended first and
 * *got how many bytes arrived. */
int RecvAll(TCPStream *stream, unsigned char *buffer, unsigned int n, unsigned int *got, bool *closed)
{
    *got = 0;
    *closed = false;
    // Loops because one receive may return fewer bytes than asked; *got keeps the running total,
    // so the caller can tell a close before any byte from a close midway.
    while (*got < n) {
        unsigned int r = 0;
        int rc = stream->RecvData(reinterpret_cast<char *>(buffer) + *got, n - *got, &r, 0);
        if (rc != 0)
            return rc;
        // A successful receive of zero bytes means the peer closed; this is reported as -1, the
        // same value as the time limit, so callers must check *closed.
        if (r == 0) {
            *closed = true;
            return -1;
        }
        *got += r;
    }
    return 0;
}

/* printable_report - the server's report without CR, LF (or what follows a
 * NUL): it ends up in the proxies' protocol and log lines. */
std::string printable_report(const char *text)
{
    // A null text gives an empty report; the loop stops at the first NUL, so anything after it is
    // lost.
    std::string out;
    for (const char *p = text ? text : ""; *p; ++p)
        if (*p != '\r' && *p != '\n')
            out += *p;
    return out;
}

}  // namespace

// The agent type must be set before InitStruct so the defaults below belong to a CVP agent.
CVPConn::CVPConn()
{
    zozuAgentType = E_ZOZU_AGT_CVP;
    InitStruct();
}

CVPConn::~CVPConn()
{
    try {
        Shutdown();
    } catch (...) {
        // Shutdown contains its own failures; nothing may leave a destructor.
    }
}

// Sets the values a fresh agent has before do_ChildInit reads the configuration; requestID starts
// at 0 and every connection is dropped.
void CVPConn::InitStruct()
{
    eHandling = E_REJECT;
    sendDropOnShutdown = 0;
    server = "127.0.0.1";
    requestID = 0;
    alterationMode = 2;
    fileType = 0;
    returnContent = 0;
    sourceIP = destIP = 0;
    sourcePort = destPort = 0;
    protocolEnumeration = 0;
    requestAccepted = false;
    DisconnectoMatic();
}

// Resets the per-scan state but keeps server, port and handling mode; bumping requestID gives each
// scan its own id, for example 4 becomes 5.
void CVPConn::SanitizeStruct()
{
    sendDropOnShutdown = 0;
    ++requestID;
    fileType = 0;
    requestAccepted = false;
    DisconnectoMatic();
}

// Releasing the streams in this order closes the data connections before the control connection.
void CVPConn::DisconnectoMatic()
{
    dataReturnConn.reset();
    dataSendConn.reset();
    controlConn.reset();
}

int CVPConn::do_ChildInit(IO_T io)
{
    char *host = nullptr;
    unsigned long address = 0, port = 0;
    // The host comes back allocated and is freed on both paths; the address output is not read
    // here.
    int r = ZozuCfg_cvp_server(pLibConfig, &host, &address, &port);
    if (r != 0) {
        free(host);
        throw ZOD_ConfigException(-1, "Unable to retrieve cvp-server arguments", 0);
    }
    if (host) {
        server = host;
        free(host);
    }
    // Only the low 16 bits are kept, so a configured 0x10050 becomes port 0x0050, that is 80.
    serverPort = static_cast<uint16_t>(port & 0xffff);
    isEnabled = 1;
    if (ZozuCfg_badcontent_handling(pLibConfig, &eHandling) != 0)
        throw ZOD_ConfigException(-1, "Unable to retrieve badcontent-handling arguments", 0);
    // Repair mode selects alteration mode 2; every other handling mode selects 1.
    alterationMode = eHandling == E_REPAIR ? 2 : 1;
    // Stream I/O always asks for return content 2, whatever the handling mode; file I/O asks for 3
    // only when repairing.
    if (io == STREAM_IO)
        returnContent = 2;
    else
        returnContent = eHandling == E_REPAIR ? 3 : 0;
    return 0;
}

// Returns 0 when the server accepted the object, 1 when it declined to scan, -1 on any error; the
// file name is dropped on every path except success.
int CVPConn::do_SetUpScan(char *pathname, PROXY_PROT_T prot, char *)
{
    protocol = prot;
    // On reinit the connections are not reset here and the process id becomes the request id
    // instead of the next number.
    if (!reinit)
        SanitizeStruct();
    else
        requestID = static_cast<uint32_t>(getpid());
    requestAccepted = false;
    if (!fileNamePtr.assign(pathname)) {
        ci_error(Reason_OutOfMemory, "CVPConn::do_SetUpScan").Raise();
        return -1;
    }
    switch (prot) {
    case E_ZOZU_HTTP:
        // The protocol is sent as its well-known port in network byte order: 80 for HTTP, 21 for
        // FTP, 25 for both SMTP kinds.
        protocolEnumeration = static_cast<int32_t>(htonl(80));
        break;
    case E_ZOZU_FTP:
        protocolEnumeration = static_cast<int32_t>(htonl(21));
        break;
    case E_ZOZU_SMTP_STREAM:
    case E_ZOZU_SMTP_FILE:
        protocolEnumeration = static_cast<int32_t>(htonl(25));
        break;
    default:
        ci_error(Reason_Range, "CVPConn::do_SetUpScan")
            .Set(EPROP_ATTRIBUTE, "Protocol")
            .Set(EPROP_IDENTITY, static_cast<long>(prot))
            .Raise();
        fileNamePtr.reset();
        return -1;
    }
    switch (StartScan()) {
    case SUCCESS:
        // From here on a shutdown must tell the server to drop this request.
        sendDropOnShutdown = 1;
        return 0;
    case WONT_SCAN:
        fileNamePtr.reset();
        return 1;
    default:
        fileNamePtr.reset();
        return -1;
    }
}

// Address and port are stored without conversion, so they must already be in network byte order,
// as the response fields are; the caller owns the returned stream.
TCPStream *CVPConn::ConnectData(uint32_t addr, uint16_t port, int readId, int writeId)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = port;
    auto *stream = new TCPStream(&sa, false, false);
    stream->SetConnection(this);
    stream->SetREventId(readId);
    stream->SetWEventId(writeId);
    return stream;
}

// Sends the validation request on a new control connection, reads one response, checks its status
// and data addresses, then opens the data connections; only a full success sets requestAccepted.
CVPConn::CVP_RETURN_CODE_T CVPConn::StartScan()
{
    CVP_VALIDATION_REQUEST_T request;
    request.requestID = requestID;
    request.alterationMode = alterationMode;
    request.fileType = fileType;
    request.returnContent = returnContent;
    request.sourceIP = sourceIP;
    request.destIP = destIP;
    request.sourcePort = sourcePort;
    request.destPort = destPort;
    request.protocolEnumeration = protocolEnumeration;
    request.fileName = fileNamePtr.get();

    try {
        controlConn.reset(new TCPStream(server, serverPort, false, false));
    } catch (ZOD_IOException &) {
        ci_error(Reason_CreateFailed, "CVPConn::StartScan")
            .Set(EPROP_ATTRIBUTE, "TCPStream")
            .Set(EPROP_SERVER, server.c_str())
            .Set(EPROP_PORT, static_cast<long>(serverPort))
            .Raise();
        return NONFATAL;
    }
    controlConn->SetConnection(this);
    controlConn->SetREventId(kControlReadId);
    controlConn->SetWEventId(kControlWriteId);

    unsigned char buffer[kBufferSize];
    // The request is serialized before the file name is released; after that the same buffer is
    // reused for the response.
    const int length = RequestMsgStruct2Buf(&request, buffer, sizeof buffer);
    fileNamePtr.reset();
    try {
        WriteToNet(controlConn.get(), buffer, length, 0);
        GetMsgFromNet(controlConn.get(), buffer, sizeof buffer);
        CVP_VALIDATION_RESPONSE_T response;
        CVP_RETURN_CODE_T rc = Buf2ResponseMsgStruct(buffer, &response);
        if (rc != SUCCESS) {
            ci_error(Reason_DataCorrupted, "CVPConn::StartScan")
                .Set(EPROP_ATTRIBUTE, "AV Server Response")
                .Raise();
            return rc;
        }
        // Status 0 goes on; 1 is a configuration mismatch; 2 and 3 mean the server will not scan
        // this object; any other value is fatal.
        switch (response.status) {
        case 0:
            break;
        case 1:
            ScanEvent(EVENT_CONFIG_ERROR, Reason_Incompatible, "CVPConn::StartScan")
                .Set(EPROP_ATTRIBUTE, "AV Server")
                .Raise();
            return FATAL;
        case 2:
        case 3:
            return WONT_SCAN;
        default:
            ci_error(Reason_Unknown, "CVPConn::StartScan")
                .Set(EPROP_ATTRIBUTE, "cvpValidationResponse.status")
                .Set(EPROP_STATUS_CODE, static_cast<long>(response.status))
                .Raise();
            return FATAL;
        }

        // The data connections may go only where the control connection
        // goes: a response must not send the proxy's content (or its
        // connections) to some other host.
        sockaddr_in peer{};
        unsigned int peerLength = sizeof peer;
        if (controlConn->GetDestName(reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0)
            return NONFATAL;
        // A return port of 1023 or below, 0 for example, is read as no return connection being
        // offered.
        const bool offersReturn = ntohs(response.dataReturnPort) > 1023;
        // Both sides are compared in network byte order, against the address the control
        // connection actually reached.
        if (response.dataSendAddr != peer.sin_addr.s_addr ||
            (offersReturn && response.dataReturnAddr != peer.sin_addr.s_addr)) {
            ci_error(Reason_BadValue, "CVPConn::StartScan")
                .Set(EPROP_ATTRIBUTE, "AV Server Data Address")
                .Set(EPROP_SERVER, server.c_str())
                .Raise();
            return FATAL;
        }
        dataSendConn.reset(
            ConnectData(response.dataSendAddr, response.dataSendPort, kSendReadId, kSendWriteId));
        if (offersReturn)
            dataReturnConn.reset(
                ConnectData(response.dataReturnAddr, response.dataReturnPort, kReturnReadId, kReturnWriteId));
    } catch (ZOD_IOException &e) {
        e.LogException();
        return NONFATAL;
    }
    requestAccepted = true;
    return SUCCESS;
}

// Returns 0 for a length of 0 or less, treating it as end of input, and -1 when no send connection
// exists; a failed write throws from WriteToNet.
int CVPConn::do_InputData(unsigned char *data, int length, DATA_TYPE_T, CRLF_T crlf)
{
    if (length < 1) {
        impDebugSendLogNoop("do_InputData(): received EOF");
        return 0;
    }
    if (!dataSendConn)
        return -1;  // no object is being sent
    WriteToNet(dataSendConn.get(), data, length, crlf == ADDCRLF ? 1 : 0);
    return 0;
}

CVPConn::CVP_RETURN_CODE_T CVPConn::DoScan(STATUS_VECTOR_T *statusVector)
{
    // Closing the send connection marks the end of the object; only then does the server send the
    // result on the control connection.
    dataSendConn.reset();  // closing it ends the object
    if (!controlConn)
        return NONFATAL;
    unsigned char buffer[kBufferSize];
    try {
        GetMsgFromNet(controlConn.get(), buffer, sizeof buffer);
    } catch (ZOD_IOException &e) {
        e.LogException();
        return NONFATAL;
    }
    CVP_VALIDATION_RESULT_T result;
    CVP_RETURN_CODE_T rc = Buf2ResultMsgStruct(buffer, &result);
    if (rc != SUCCESS) {
        ci_error(Reason_DataCorrupted, "CVPConn::DoScan").Set(EPROP_ATTRIBUTE, "AV Server Results").Raise();
        return rc;
    }
    const std::string report = printable_report(result.text.get());
    // The sizes of the two prefixes include their NULs and 24 bytes cover the request id; with a
    // 5-character report that is 24 + 5 + 14 + 24 = 67 bytes.
    const size_t size = sizeof kStatusPrefix + report.size() + sizeof kStatusRequest + 24;
    char *text = static_cast<char *>(malloc(size));
    if (!text) {
        ci_error(Reason_OutOfMemory, "CVPConn::DoScan").Raise();
        return NONFATAL;
    }
    snprintf(text, size, "%s%s%s%lu", kStatusPrefix, report.c_str(), kStatusRequest,
             static_cast<unsigned long>(result.requestID));
    statusStringPtr.reset();
    statusStringPtr.assign(text);
    free(text);
    statusVector->fileModificationStatus = result.fileModificationStatus;
    statusVector->status = result.status;
    return SUCCESS;
}

// Each accepted request yields at most one result: requestAccepted is cleared first, so a second
// call returns NOT_CHECKED.
int CVPConn::do_ScanData()
{
    if (!requestAccepted)
        return NOT_CHECKED;  // the server took no object: there is no result to wait for
    requestAccepted = false;
    STATUS_VECTOR_T status;
    switch (DoScan(&status)) {
    case SUCCESS:
        break;
    case FATAL:
        return FAIL_ERROR;
    default:
        return RETRY_ERROR;
    }
    sendDropOnShutdown = 0;  // the server is finished with the request
    // A status of 0 rejects the object whatever the modification status says.
    if (status.status == 0)
        return DONT_USE;
    // 0 keeps the original, 1 is modified content usable only in repair mode with a return
    // connection, 2 was not checked, and anything else asks for a retry.
    switch (status.fileModificationStatus) {
    case 0:
        return USE_ORIG;
    case 1:
        if (eHandling != E_REPAIR)
            return DONT_USE;
        if (!dataReturnConn) {
            // Changed content that cannot be fetched must not go out.
            ci_error(Reason_DataCorrupted, "CVPConn::do_ScanData")
                .Set(EPROP_ATTRIBUTE, "data return connection")
                .Raise();
            return DONT_USE;
        }
        return OKAY_MODIFIED;
    case 2:
        return NOT_CHECKED;
    default:
        ci_error(Reason_Range, "CVPConn::do_ScanData")
            .Set(EPROP_ATTRIBUTE, "fileModificationStatus")
            .Set(EPROP_STATUS_CODE, static_cast<long>(status.fileModificationStatus))
            .Raise();
        return RETRY_ERROR;
    }
}

// Returns the number of bytes read, 0 at the end of the returned content, or -1; a read may be
// shorter than size.
int CVPConn::do_ReadRetData(unsigned char *buffer, int size)
{
    if (!dataReturnConn)
        return -1;  // nothing to read back from
    unsigned int got = 0;
    int rc =
        dataReturnConn->RecvData(reinterpret_cast<char *>(buffer), static_cast<unsigned int>(size), &got, 0);
    if (rc != 0) {
        ScanEvent(EVENT_CONN_ERROR, Reason_ReadError, "CVPConn::do_ReadRetData")
            .Set(EPROP_ERROR_CODE, static_cast<long>(rc))
            .Raise();
        return -1;
    }
    // At the end of the returned content the request is complete on the server side, so no drop is
    // needed on shutdown.
    if (got == 0) {
        sendDropOnShutdown = 0;
        dataReturnConn.reset();
        return 0;
    }
    return static_cast<int>(got);
}

// The drop names the current requestID; without a control connection nothing is sent, and a failed
// write throws.
void CVPConn::SendDrop()
{
    CVP_DROP_REQUEST_T drop;
    drop.requestID = requestID;
    unsigned char buffer[kBufferSize];
    const int length = DropMsgStruct2Buf(&drop, buffer, sizeof buffer);
    if (controlConn)
        WriteToNet(controlConn.get(), buffer, length, 0);
}

// Both paths clear the same state, so the connections are gone and no second drop is attempted
// even when SendDrop throws; the exception is then passed on.
void CVPConn::do_Abort()
{
    try {
        SendDrop();
    } catch (...) {
        // The connections go whether or not the server heard the drop.
        DisconnectoMatic();
        sendDropOnShutdown = 0;
        requestAccepted = false;
        throw;
    }
    DisconnectoMatic();
    sendDropOnShutdown = 0;
    requestAccepted = false;
}

void CVPConn::Shutdown()
{
    // The drop is attempted only while a request is outstanding; every failure is absorbed so that
    // the cleanup below always runs.
    if (sendDropOnShutdown == 1) {
        try {
            Abort();
        } catch (ZOD_FWException &e) {
            e.LogException();  // the server drops the request when its connection goes
        } catch (...) {
        }
    }
    DisconnectoMatic();
    sendDropOnShutdown = 0;
    requestAccepted = false;
    isEnabled = 0;
}

// Copies the raw bytes of an address into the field; a null value leaves it unchanged, an unknown
// item is only logged, and the result is always 0.
int CVPConn::SetValue(void *value, int item)
{
    switch (item) {
    case CVP_SOURCE_ADDR:
        if (value)
            memcpy(&sourceIP, value, sizeof sourceIP);
        break;
    case CVP_DEST_ADDR:
        if (value)
            memcpy(&destIP, value, sizeof destIP);
        break;
    default:
        impDebugSendLogNoop("SetValue(): invalid index value: %d", item);
        break;
    }
    return 0;
}

// Returns length even when a CRLF follows: 10 bytes with crlf set sends 12 and returns 10; any
// failure throws instead of returning.
int CVPConn::WriteToNet(TCPStream *stream, const unsigned char *data, int length, int crlf)
{
    static const char kCrlf[] = "\r\n";
    /* send_all - every byte of buf, or ZOD_IOException with message. */
    auto send_all = [stream](const char *buf, unsigned int n, const char *message) {
        unsigned int sent = 0;
        while (sent < n) {
            unsigned int w = 0;
            int rc = stream->SendData(const_cast<char *>(buf) + sent, n - sent, &w, 0);
            // A write that reports zero bytes would loop forever, so it is treated as a failure
            // with code -1.
            if (rc != 0 || w == 0)
                throw ZOD_IOException(rc != 0 ? rc : -1, message);
            sent += w;
        }
    };
    if (!stream)
        throw ZOD_IOException(-1, "CVP WriteToNet(): syserr: write error");
    if (length > 0)
        send_all(reinterpret_cast<const char *>(data), static_cast<unsigned int>(length),
                 "CVP WriteToNet(): syserr: write error");
    if (crlf == 1)
        send_all(kCrlf, 2, "CVP WriteToNet(): syserr: CRLF write error");
    return length;
}

void CVPConn::GetMsgFromNet(TCPStream *stream, unsigned char *buffer, int size)
{
    // The buffer must at least hold a record header before anything is read.
    if (!stream || !buffer || size < static_cast<int>(sizeof(CVP_WIRE_HEADER)))
        throw ZOD_ResourceException(-1, "GetMsgFromNet(): Message too long for buffer");
    unsigned int got = 0;
    bool closed = false;
    int rc = RecvAll(stream, buffer, 4, &got, &closed);
    if (closed && got == 0)
        throw ZOD_IOException(-1, "GetMsgFromNet(): Read 0 bytes - CVP scanner closed connection");
    if (rc != 0)
        throw ZOD_IOException(rc, "GetMsgFromNet(): syserr: failure trying to read message length");
    // The 4-byte length is big-endian and counts the whole message including itself: bytes 00 00
    // 00 40 give 64, so 60 more bytes follow.
    const uint32_t length = (static_cast<uint32_t>(buffer[0]) << 24) |
                            (static_cast<uint32_t>(buffer[1]) << 16) |
                            (static_cast<uint32_t>(buffer[2]) << 8) | buffer[3];
    if (length > static_cast<uint32_t>(size))
        throw ZOD_ResourceException(-1, "GetMsgFromNet(): Message too long for buffer");
    // A length that does not even cover a record header means the stream is
    // out of step; nothing after it can be trusted.
    if (length < sizeof(CVP_WIRE_HEADER))
        throw ZOD_IOException(-1, "GetMsgFromNet(): Message length shorter than a record header");
    // The whole message ends up in the buffer, length prefix first; a close partway through
    // surfaces here as a read error.
    rc = RecvAll(stream, buffer + 4, length - 4, &got, &closed);
    if (rc != 0)
        throw ZOD_IOException(rc, "GetMsgFromNet(): syserr: Read error - did not get all of the message");
}

}  // namespace zod
