/* cvp - the CVP agent of the scanning layer; see zozu/cvp.h.
 *
 * Per object: a control connection, a validation request, the server's
 * response naming the data connections, the upload (ended by closing the
 * upload connection), the result on the control connection and, when the
 * server changed the content and offers it, the download.  Every socket is
 * non-blocking once connected, and every wait is bounded by the daemon's
 * "timeout" setting, so a stalled server costs one object, never the
 * serving process.  The server's records come from the network: their
 * lengths are checked before they are trusted, and the data addresses must
 * be the server's own, so a response cannot turn the daemon into a client
 * of some other host. */
#include "zozu/cvp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fwall/daemon.h"
#include "fwall/log.h"

namespace zozu {
namespace {

const char kStatusPrefix[] = "Virus Scanner Reports: ";
const unsigned char kTerminator[] = {'\r', '\n', '.', '\r', '\n'};

/* put16, put32, get16, get32 - numbers in network order. */
void put16(unsigned char *p, uint16_t v)
{
    // Most significant byte first: 0x1234 is stored as 0x12 then 0x34; put32 and get32 build on
    // the 16-bit forms the same way.
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char *p, uint32_t v)
{
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t get16(const unsigned char *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t get32(const unsigned char *p)
{
    return (static_cast<uint32_t>(get16(p)) << 16) | get16(p + 2);
}

/* put_header - the header every record opens with. */
void put_header(unsigned char *p, uint32_t length, uint16_t command)
{
    // Bytes 0 to 3 carry the whole record's length, 4 and 5 the protocol version, 6 and 7 the
    // command; the body fields start at offset 8.
    put32(p, length);
    put16(p + 4, kCvpVersion);
    put16(p + 6, command);
}

/* record_of - the agent record of a context, or null. */
CVP_INIT_INFO_T *record_of(PRIV_OCCS *context)
{
    return context ? static_cast<CVP_INIT_INFO_T *>(context->agentContextPtr) : nullptr;
}

/* close_conn - close one connection and mark it closed. */
void close_conn(int &fd)
{
    // Setting -1 makes a second close of the same field do nothing, so the abort, shutdown and
    // disconnect paths may overlap.
    if (fd >= 0)
        close(fd);
    fd = -1;
}

/* timeout_ms - the "timeout" setting in milliseconds. */
long long timeout_ms()
{
    // A negative setting counts as 0, which makes every wait end at once; a setting of 30 gives
    // 30000.
    return static_cast<long long>(fwall::proxy_timeout > 0 ? fwall::proxy_timeout : 0) * 1000;
}

/* monotonic_ms - a clock for time budgets. */
long long monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* wait_for - poll one descriptor for events within ms; >0 ready, 0 time
 * out, <0 error. */
int wait_for(int fd, short events, long long ms)
{
    struct pollfd p = {fd, events, 0};
    int rc;
    do {
        // Waits longer than INT_MAX milliseconds are cut to it; a wait interrupted by a signal
        // starts again with the full time.
        rc = poll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    } while (rc < 0 && errno == EINTR);
    return rc;
}

/* connect_to - a non-blocking TCP connection to address:port (network
 * order), made within the time-out; -1 with the step logged. */
int connect_to(uint32_t address, uint16_t port, const char *createText, const char *connectText,
               const char *nonblockText)
{
    // The socket is non-blocking before connect, so connect returns EINPROGRESS and the wait for
    // writability bounds the handshake by the time-out. The step's error is put back into errno
    // before logging so the message's %m shows it; the descriptor returned stays non-blocking.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fwall::LogEvent(EVNT_CONN_NO_SOCKET, 0, createText);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        fwall::LogEvent(EVNT_CONN_FAILED, 0, nonblockText);
        close(fd);
        return -1;
    }
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    // address and port are stored as given, so callers pass them in network order.
    to.sin_addr.s_addr = address;
    to.sin_port = port;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        int err = errno;
        if (err == EINPROGRESS) {
            int rc = wait_for(fd, POLLOUT, timeout_ms());
            socklen_t len = sizeof err;
            if (rc == 0)
                err = ETIMEDOUT;
            else if (rc < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
        if (err != 0) {
            errno = err;
            fwall::LogEvent(EVNT_CONN_FAILED, 0, connectText);
            close(fd);
            return -1;
        }
    }
    return fd;
}

/* read_whole - exactly n bytes; false (logged by the caller) otherwise. */
bool read_whole(int fd, unsigned char *buffer, int n, int *last)
{
    int got = 0;
    // Interrupted and would-block reads are retried, but a TIME_IO_TIMEOUT result ends the read;
    // last keeps the final result, 0 meaning the peer closed, so the caller can tell the two
    // apart.
    while (got < n) {
        int r = fwall::TimeRead(fd, buffer + got, n - got);
        if (r < 0 && r != fwall::TIME_IO_TIMEOUT && (errno == EINTR || errno == EAGAIN))
            continue;
        *last = r;
        if (r <= 0)
            return false;
        got += r;
    }
    return true;
}

/* printable - the server's text with control characters made spaces: it
 * goes into log lines and administrator notices. */
std::string printable(const char *text)
{
    // Bytes below 0x20 and 0x7f become spaces, bytes from 0x80 up are kept, and null gives an
    // empty string.
    std::string out = text ? text : "";
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return out;
}

/* CvpInitStruct - a new record with nothing open. */
CVP_INIT_INFO_T *CvpInitStruct()
{
    // calloc zeroes every field, the request number and name included; the three connections are
    // then set to -1 because 0 is a valid descriptor.
    auto *r = static_cast<CVP_INIT_INFO_T *>(calloc(1, sizeof(CVP_INIT_INFO_T)));
    if (!r) {
        fwall::LogEvent(EVNT_SYS_NOMEMORY, 0, "CvpInitStruct(): syserr: out of memory");
        return nullptr;
    }
    r->alterationMode = 2;
    r->dataReturnConn = r->dataSendConn = r->controlConn = -1;
    return r;
}

/* CvpSanitizeStruct - the record ready for the next request. */
void CvpSanitizeStruct(CVP_INIT_INFO_T *r)
{
    // The connections are marked closed without being closed, so CvpSetUpScan disconnects first;
    // the request number goes up by one for each further object.
    r->fScanning = 0;
    ++r->requestID;
    free(r->fileName);
    r->fileName = nullptr;
    r->fileType = 0;
    r->dataReturnConn = r->dataSendConn = r->controlConn = -1;
}

/* forget_name - release the object name of the request. */
void forget_name(CVP_INIT_INFO_T *r)
{
    free(r->fileName);
    r->fileName = nullptr;
}

/* CvpStartScan - request, response and data connections of one object. */
int CvpStartScan(CVP_INIT_INFO_T *r)
{
    // On a failure below, the connections opened so far stay in the record; CvpSetUpScan closes
    // them.
    r->controlConn =
        connect_to(r->server, r->serverPort, "CvpStartScan(): syserr: Failed to create Control socket, %m",
                   "CvpStartScan(): syserr: connect() failed, %m",
                   "CvpStartScan(): syserr: cannot set non blocking IO on Control socket, %m");
    if (r->controlConn < 0)
        return NONFATAL;
    unsigned char buffer[kCvpBufferSize];
    CVP_VALIDATION_REQUEST_T request{
        r->requestID, r->alterationMode, r->fileType, r->returnContent,       r->sourceIP,
        r->destIP,    r->sourcePort,     r->destPort, r->protocolEnumeration, r->fileName};
    // A negative length means the buffer could not take the record; that or a short write is a
    // retryable failure.
    int length = RequestMsgStruct2Buf(&request, buffer, sizeof buffer);
    if (length < 0 || WriteToNet(r->controlConn, buffer, length, NOCRLF) != length) {
        fwall::LogEvent(EVNT_CONN_WRITE_ERROR, 0, "CvpStartScan(): WriteToNet() wrote wrong # of bytes, %m");
        return NONFATAL;
    }
    if (GetMsgFromNet(r->controlConn, buffer, sizeof buffer) != 0)
        return NONFATAL;
    CVP_VALIDATION_RESPONSE_T response{};
    int rc = Buf2ResponseMsgStruct(buffer, &response);
    if (rc != SUCCESS) {
        fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpStartScan(): AV Server Response corrupted.");
        return rc;
    }
    // Status 0 proceeds, 1 is a version mismatch and fatal, 2 and 3 mean the server will not scan
    // this object, and any other value is fatal.
    switch (response.status) {
    case 0:
        break;
    case 1:
        fwall::LogEvent(EVNT_CONFIG_ERROR, 0,
                        "CvpStartScan(): cfgerr: AV Server reports incompatible version.");
        return FATAL;
    case 2:
    case 3:
        return WONT_SCAN;
    default:
        fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpStartScan(): AV Server reports nonspecific error.");
        return FATAL;
    }
    // The data connections go to the server that answered, nowhere else.
    struct sockaddr_in peer {};
    socklen_t peerLength = sizeof peer;
    if (getpeername(r->controlConn, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0)
        return NONFATAL;
    // dataOutputPort is still in network order; a port below 1024, 0 included, means no download
    // connection is offered, and its address is then not checked.
    const bool offersReturn = ntohs(response.dataOutputPort) >= 1024;
    // Each data address in use must equal the control connection's peer address, compared in
    // network order as received; the first mismatch is logged and the request given up.
    for (uint32_t address : {response.dataInputAddr, response.dataOutputAddr}) {
        if (address == peer.sin_addr.s_addr || (address == response.dataOutputAddr && !offersReturn))
            continue;
        char shown[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &address, shown, sizeof shown);
        fwall::LogEvent(EVNT_CI_ERROR, 0,
                        "CvpStartScan(): AV Server Data Address %s is not the server's address", shown);
        return NONFATAL;
    }
    r->dataSendConn = connect_to(response.dataInputAddr, response.dataInputPort,
                                 "CvpStartScan(): syserr: Failed to create Output socket, %m",
                                 "CvpStartScan(): syserr: connect() to AV Server Data Input failed, %m",
                                 "CvpStartScan(): syserr: cannot set non blocking IO on Output socket, %m");
    if (r->dataSendConn < 0)
        return NONFATAL;
    // Without a download connection the request is ready with only the upload connection open, and
    // dataReturnConn stays -1.
    if (!offersReturn)
        return SUCCESS;
    r->dataReturnConn = connect_to(response.dataOutputAddr, response.dataOutputPort,
                                   "CvpStartScan(): syserr: Failed to create Input socket, %m",
                                   "CvpStartScan(): syserr: connect() to AV Server Data Output failed, %m",
                                   "CvpStartScan(): syserr: cannot set nonblocking io on Input socket, %m");
    return r->dataReturnConn < 0 ? NONFATAL : SUCCESS;
}

/* DoScan - end the upload and read the result: its two status words and
 * the status text. */
int DoScan(CVP_INIT_INFO_T *r, uint16_t statusVector[2], char **statusText)
{
    // Closing the upload connection tells the server the object is complete; the result then
    // arrives on the control connection.
    close_conn(r->dataSendConn);
    unsigned char buffer[kCvpBufferSize];
    if (r->controlConn < 0 || GetMsgFromNet(r->controlConn, buffer, sizeof buffer) != 0)
        return NONFATAL;
    CVP_VALIDATION_RESULT_T result{};
    int rc = Buf2ResultMsgStruct(buffer, &result);
    if (rc != SUCCESS) {
        fwall::LogEvent(EVNT_CI_ERROR, 0, "DoScan(): AV Server Results corrupted.");
        return rc;
    }
    // The copy made by Buf2ResultMsgStruct is freed once the printable, prefixed text is built;
    // the new copy replaces any earlier status text and belongs to the caller.
    std::string text = std::string(kStatusPrefix) + printable(result.text) +
                       ", requestID: " + std::to_string(result.requestID);
    free(result.text);
    char *copy = strdup(text.c_str());
    if (!copy) {
        fwall::LogEvent(EVNT_SYS_NOMEMORY, 0, "DoScan(): syserr: out of memory: %m");
        return NONFATAL;
    }
    if (statusText) {
        free(*statusText);
        *statusText = copy;
    } else {
        free(copy);
    }
    // Slot 0 holds the modification status and slot 1 the scan status, as map_result reads them.
    statusVector[0] = result.fileModificationStatus;
    statusVector[1] = result.scanStatus;
    return SUCCESS;
}

/* map_result - a stream scan's or file scan's result code. */
int map_result(const CVP_INIT_INFO_T *r, int rc, const uint16_t status[2], bool fileScan, const char *where)
{
    // With a successful result, scan status 0 means the object is not to be used; modification
    // status 0 keeps the original, 1 means changed content, usable only in repair mode
    // (alterationMode 2), as a new file for file scans or as modified for streams, and 2 means not
    // checked. Read, write and nonfatal errors are retryable, FATAL is a failure.
    switch (rc) {
    case SUCCESS:
        if (status[1] == 0)
            return ZOZU_RET_DONT_USE;
        switch (status[0]) {
        case 0:
            return ZOZU_RET_USE_ORIG;
        case 1:
            if (r->alterationMode != 2)
                return ZOZU_RET_DONT_USE;
            return fileScan ? ZOZU_RET_USE_NEW : ZOZU_RET_OKAY_MODIFIED;
        case 2:
            return ZOZU_RET_NOT_CHECKED;
        default:
            fwall::LogEvent(EVNT_CI_ERROR, 0, "%s unknown fileModificationStatus:%d", where, status[0]);
            return ZOZU_RET_RETRY_ERROR;
        }
    case READ_ERROR:
    case WRITE_ERROR:
    case NONFATAL:
        return ZOZU_RET_RETRY_ERROR;
    case FATAL:
        return ZOZU_RET_FAIL_ERROR;
    default:
        fwall::LogEvent(EVNT_CI_ERROR, 0, "%s DoScan() returns unknown status:%d", where, rc);
        return ZOZU_RET_RETRY_ERROR;
    }
}

/* parse_port - a whole decimal port number, 1 to 65535, or -1. */
int parse_port(const char *text)
{
    if (!text || !*text)
        return -1;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // strtol alone would take a leading sign or space and stop at trailing junk; these checks
    // reject them, so "8080x", "+25", "0" and "65536" all give -1.
    if (errno != 0 || *end || v < 1 || v > 65535 || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return -1;
    return static_cast<int>(v);
}

}  // namespace

int RequestMsgStruct2Buf(const CVP_VALIDATION_REQUEST_T *request, unsigned char *buffer, int size)
{
    if (!request || !buffer || size < kCvpRequestSize)
        return -1;
    const char *name = request->fileName;
    size_t n = name ? strlen(name) : 0;
    // room is what the buffer leaves for the name's characters after the fixed part and the NUL; a
    // name room + 10 characters long loses its first 10.
    const size_t room = static_cast<size_t>(size) - kCvpRequestSize - 1;
    if (name && n > room) {
        // A name from mail may be of any length: its end tells most about
        // the object, so the name is cut from the left to fit the record.
        name += n - room;
        n = room;
    }
    // A null name gives length 0 and no bytes; a present name counts its NUL, so an empty name
    // gives 1.
    const int nameLength = name ? static_cast<int>(n) + 1 : 0;
    const int total = kCvpRequestSize + nameLength;
    // Zeroing the whole buffer first leaves every unset field and the name's terminating NUL at
    // zero.
    memset(buffer, 0, static_cast<size_t>(size));
    put_header(buffer, static_cast<uint32_t>(total), kCvpRequest);
    put32(buffer + 8, request->requestID);
    put16(buffer + 12, request->alterationMode);
    memcpy(buffer + 14, &request->fileType, 2);  // as stored (always 0)
    put16(buffer + 16, request->returnContent);
    put16(buffer + 18, static_cast<uint16_t>(nameLength));
    // Addresses, ports and the protocol number are copied byte for byte as stored in the request,
    // with no conversion.
    memcpy(buffer + 20, &request->sourceIP, 4);
    memcpy(buffer + 24, &request->destIP, 4);
    memcpy(buffer + 28, &request->sourcePort, 2);
    memcpy(buffer + 30, &request->destPort, 2);
    memcpy(buffer + 32, &request->protocolEnumeration, 4);
    if (name)
        memcpy(buffer + kCvpRequestSize, name, n);  // its NUL is in the zeroed buffer
    return total;
}

int DropMsgStruct2Buf(const CVP_DROP_REQUEST_T *drop, unsigned char *buffer, int size)
{
    // A drop record is only the header and the request number.
    if (!drop || !buffer || size < kCvpDropSize)
        return -1;
    memset(buffer, 0, static_cast<size_t>(size));
    put_header(buffer, kCvpDropSize, kCvpDrop);
    put32(buffer + 8, drop->requestID);
    return kCvpDropSize;
}

int Buf2ResponseMsgStruct(const unsigned char *buffer, CVP_VALIDATION_RESPONSE_T *response)
{
    if (!buffer || !response)
        return FATAL;
    // A record of another command is NONFATAL and one shorter than a response is FATAL; addresses
    // and ports stay in network order, as CvpStartScan compares and converts them.
    if (get16(buffer + 6) != kCvpResponse)
        return NONFATAL;
    if (get32(buffer) < static_cast<uint32_t>(kCvpResponseSize))
        return FATAL;
    response->requestID = get32(buffer + 8);
    response->status = get16(buffer + 12);
    memcpy(&response->dataInputAddr, buffer + 16, 4);
    memcpy(&response->dataOutputAddr, buffer + 20, 4);
    memcpy(&response->dataInputPort, buffer + 24, 2);
    memcpy(&response->dataOutputPort, buffer + 26, 2);
    return SUCCESS;
}

int Buf2ResultMsgStruct(const unsigned char *buffer, CVP_VALIDATION_RESULT_T *result)
{
    if (!buffer || !result)
        return FATAL;
    if (get16(buffer + 6) != kCvpResult)
        return NONFATAL;
    const uint32_t length = get32(buffer);
    if (length < static_cast<uint32_t>(kCvpResultSize))
        return FATAL;
    // The text length is bounded by what the record's own length leaves after the fixed part: with
    // a length of kCvpResultSize + 5, at most 5 bytes are taken. The text returned is the caller's
    // to free.
    const uint32_t textLength = get16(buffer + 16);
    if (textLength > length - kCvpResultSize)
        return FATAL;  // the text would run past its record
    char *text = static_cast<char *>(malloc(textLength + 1));
    if (!text)
        return NONFATAL;
    memcpy(text, buffer + kCvpResultSize, textLength);
    text[textLength] = '\0';
    result->requestID = get32(buffer + 8);
    result->fileModificationStatus = get16(buffer + 12);
    result->scanStatus = get16(buffer + 14);
    result->text = text;
    return SUCCESS;
}

int GetMsgFromNet(int socket, unsigned char *buffer, int size)
{
    int last = 0;
    // The 4-byte length is read first, then the rest of the record after it, so the whole record
    // lands in buffer; the result is 0 or READ_ERROR.
    if (!read_whole(socket, buffer, 4, &last)) {
        if (last == 0)
            fwall::LogEvent(EVNT_CONN_READ_ERROR, 0,
                            "GetMsgFromNet(): syserr: Read 0 bytes - trying to read message length");
        else
            fwall::LogEvent(EVNT_CONN_READ_ERROR, 0,
                            "GetMsgFromNet(): syserr: Read failed - trying to read message length %m");
        return READ_ERROR;
    }
    const uint32_t length = get32(buffer);
    // Records longer than the buffer, or too short for a header, are refused before the body is
    // read, so length - 4 below is never negative.
    if (length > static_cast<uint32_t>(size)) {
        fwall::LogEvent(EVNT_SYS_BUF_OVERRUN, 0, "GetMsgFromNet(): Message too long for buffer");
        return READ_ERROR;
    }
    if (length < static_cast<uint32_t>(kCvpHeaderSize)) {
        // Not even a command in it: nothing after it can be trusted.
        fwall::LogEvent(EVNT_CONN_READ_ERROR, 0, "GetMsgFromNet(): Message too short for its header");
        return READ_ERROR;
    }
    if (!read_whole(socket, buffer + 4, static_cast<int>(length) - 4, &last)) {
        fwall::LogEvent(EVNT_CONN_READ_ERROR, 0,
                        "GetMsgFromNet(): syserr: Read error - did not get all of the message %m");
        return READ_ERROR;
    }
    return 0;
}

// Returns length when every byte, and with ADDCRLF the added CR LF, went out; otherwise
// TimeWrite's result or -1, so callers compare the result with length.
int WriteToNet(int socket, const unsigned char *data, int length, int addCRLF)
{
    int done = 0;
    while (done < length) {
        int n = fwall::TimeWrite(socket, data + done, length - done);
        // Interrupted and would-block writes are retried; a TIME_IO_TIMEOUT result or 0 bytes
        // written ends with an error.
        if (n < 0 && n != fwall::TIME_IO_TIMEOUT && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 1) {
            fwall::LogEvent(EVNT_CONN_WRITE_ERROR, 0, "WriteToNet(): syserr: write error: %m");
            return n;
        }
        done += n;
    }
    if (addCRLF == ADDCRLF) {
        static const unsigned char crlf[] = {'\r', '\n'};
        if (WriteToNet(socket, crlf, 2, NOCRLF) != 2) {
            fwall::LogEvent(EVNT_CONN_WRITE_ERROR, 0, "WriteToNet(): syserr: CRLF write error: %m");
            return -1;
        }
    }
    return length;
}

int CvpTransferFile(int fromFd, int toFd)
{
    // fcntl on toFd only checks that it is an open descriptor.
    if (fromFd < 0 || toFd < 0 || fcntl(toFd, F_GETFL) < 0) {
        fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpTransferFile(): fcntl() failed, %m");
        return NONFATAL;
    }
    // One budget for the whole transfer: a server that trickles cannot
    // stretch it by sending a byte now and then.
    const long long deadline = monotonic_ms() + timeout_ms();
    unsigned char buffer[kCvpBufferSize];
    size_t have = 0, sent = 0;
    // One buffer is filled by a read and drained to toFd before the next read, waiting on
    // whichever side is due; end of input returns SUCCESS, and an expired budget counts as a
    // time-out without waiting.
    for (;;) {
        const bool reading = have == 0;
        const int fd = reading ? fromFd : toFd;
        const long long left = deadline - monotonic_ms();
        int rc = left > 0 ? wait_for(fd, reading ? POLLIN : POLLOUT, left) : 0;
        if (rc < 0) {
            fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpTransferFile(): syserr: select, %m");
            return NONFATAL;
        }
        if (rc == 0) {
            fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpTransferFile(): Network timeout signal after %d seconds",
                            fwall::proxy_timeout);
            return NONFATAL;
        }
        if (reading) {
            ssize_t n = read(fromFd, buffer, sizeof buffer);
            // A spurious readiness or an interrupt loops back to wait again within the same
            // deadline.
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n < 0) {
                fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpTransferFile(): read error, %m");
                return READ_ERROR;
            }
            if (n == 0)
                return SUCCESS;
            have = static_cast<size_t>(n);
            sent = 0;
        } else {
            ssize_t n = write(toFd, buffer + sent, have - sent);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n < 0) {
                fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpTransferFile(): write error, %m");
                return WRITE_ERROR;
            }
            sent += static_cast<size_t>(n);
            if (sent == have)
                have = sent = 0;
        }
    }
}

void CvpDisconnectoMatic(CVP_INIT_INFO_T *r)
{
    if (!r) {
        fwall::LogEvent(EVNT_CONFIG_ERROR, 0, "CvpDisconnectoMatic(): empty initInfo");
        return;
    }
    close_conn(r->dataReturnConn);
    close_conn(r->dataSendConn);
    close_conn(r->controlConn);
}

int CvpParentInit(PRIV_OCCS *context, cfgrec *)
{
    // The record is made only for a context and stored in it, where record_of finds it.
    CVP_INIT_INFO_T *r = context ? CvpInitStruct() : nullptr;
    if (!r) {
        fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpParentInit(): CVP initialization failed");
        return -1;
    }
    context->agentContextPtr = r;
    return 0;
}

int CvpChildInit(PRIV_OCCS *context, cfgrec *config, int ioType)
{
    CVP_INIT_INFO_T *r = record_of(context);
    // The cvp-server rule takes a host and a port; the host's first IPv4 address is kept.
    cfgrec *rule = config ? fwall::cfg_get("cvp-server", config) : nullptr;
    if (!r)
        return -1;
    if (!rule) {
        // Without a server there is nothing to scan with: say so, since
        // every message of this process then goes unscanned or refused.
        fwall::LogEvent(EVNT_CONFIG_BADCONFIG, 0,
                        "CvpChildInit(): cfgerr: no cvp-server rule; CVP scanning off");
        return -1;
    }
    if (rule->argc != 2) {
        fwall::LogEvent(EVNT_CONFIG_BADCONFIG, rule->ln,
                        "CvpChildInit(): cfgerr: incorrect number of parameters, line %d", rule->ln);
        return -1;
    }
    const int port = parse_port(rule->argv[1]);
    if (port < 0) {
        fwall::LogEvent(EVNT_CONFIG_BADCONFIG, rule->ln, "CvpChildInit(): cfgerr: bad port %s, line %d",
                        rule->argv[1], rule->ln);
        return -1;
    }
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(rule->argv[0], nullptr, &hints, &found) != 0 || !found) {
        fwall::LogEvent(EVNT_SVC_LOOKUP_FAILED, rule->ln,
                        "CvpChildInit(): cfgerr: CVP server hostname not known %m");
        return -1;
    }
    r->server = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    r->serverPort = htons(static_cast<uint16_t>(port));
    // eBadContentHandling 0 selects repair: alterationMode 2 and, for file scans, returnContent 3;
    // otherwise mode 1 and no content back. Streams ask for content with 2 in either mode.
    const bool repair = context->eBadContentHandling == 0;
    r->alterationMode = repair ? 2 : 1;
    r->returnContent = ioType == STREAM_IO ? 2 : repair ? 3 : 0;
    return 0;
}

int CvpSetUpScan(PRIV_OCCS *context, const char *name, int protocol, int first)
{
    CVP_INIT_INFO_T *r = record_of(context);
    if (!r) {
        fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpSetUpScan(): Empty cvpInitInfo pointer");
        return -1;
    }
    // The first object starts the request numbers at the process id and later ones add one through
    // CvpSanitizeStruct; either way the earlier connections are closed first.
    if (first) {
        CvpDisconnectoMatic(r);
        r->fScanning = 0;
        forget_name(r);
        r->requestID = static_cast<uint32_t>(getpid());
    } else {
        CvpDisconnectoMatic(r);
        CvpSanitizeStruct(r);
    }
    // Without a name the request carries none; a failed copy leaves the record with no name.
    if (name && !(r->fileName = strdup(name))) {
        fwall::LogEvent(EVNT_SYS_NOMEMORY, 0, "CvpSetUpScan(): syserr: out of memory");
        return -1;
    }
    // The daemon scans messages and plain files whole and streams the
    // parts of a message: all of it is mail, which the server knows as 25.
    uint32_t port;
    switch (protocol) {
    case E_ZOZU_HTTP:
        port = 80;
        break;
    case E_ZOZU_FTP:
        port = 21;
        break;
    case E_ZOZU_SMTP_STREAM:
    case E_ZOZU_SMTP_FILE:
    case E_ZOZU_SMTP_MSG_STREAM:
    case E_ZOZU_PLAIN_FILE:
        port = 25;
        break;
    default:
        fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpSetUpScan(): unrecognized protocol");
        forget_name(r);
        return -1;
    }
    // Stored in network order, since RequestMsgStruct2Buf copies it unchanged.
    r->protocolEnumeration = htonl(port);
    r->protocol = protocol;
    int rc = CvpStartScan(r);
    // 0 means the connections are open and the upload may begin; WONT_SCAN becomes
    // ZOZU_RET_NOT_CHECKED and anything else -1.
    if (rc == SUCCESS) {
        r->fScanning = 1;
        return 0;
    }
    forget_name(r);
    if (rc == WONT_SCAN)
        return ZOZU_RET_NOT_CHECKED;
    fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpSetUpScan(): CvpStartScan() failed, returns %d", rc);
    // Nothing of a failed request is of use: its connections go now.
    CvpDisconnectoMatic(r);
    return -1;
}

int CvpInputData(PRIV_OCCS *context, const unsigned char *data, int length, int, int crlf)
{
    CVP_INIT_INFO_T *r = record_of(context);
    if (!r) {
        fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpInputData(): empty agentContextPtr");
        return -1;
    }
    // Needs the upload connection from CvpSetUpScan; crlf is passed through, so ADDCRLF adds a
    // line end after the data.
    if (r->dataSendConn < 0 || WriteToNet(r->dataSendConn, data, length, crlf) != length) {
        fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpInputData(): WriteToNet() wrote wrong # of bytes");
        return -1;
    }
    return 0;
}

int CvpScanData(PRIV_OCCS *context, char **status)
{
    CVP_INIT_INFO_T *r = record_of(context);
    if (!r) {
        fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpScanData(): empty agentContextPtr");
        return ZOZU_RET_FAIL_ERROR;
    }
    // fScanning is cleared before the result is read, so a later abort sends no drop request for
    // this object.
    r->fScanning = 0;
    uint16_t vector[2] = {0, 0};
    int rc = DoScan(r, vector, status);
    return map_result(r, rc, vector, false, "CvpScanData():");
}

int CvpScanFile(PRIV_OCCS *context, int sourceFd, int destinationFd, char **status)
{
    CVP_INIT_INFO_T *r = record_of(context);
    if (!r) {
        fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpScanFile(): empty agentContextPtr");
        return ZOZU_RET_FAIL_ERROR;
    }
    // The source is sent whole from its start; an SMTP stream then gets the end-of-data mark.
    if (r->dataSendConn < 0 || lseek(sourceFd, 0, SEEK_SET) != 0 ||
        CvpTransferFile(sourceFd, r->dataSendConn) != SUCCESS)
        return ZOZU_RET_RETRY_ERROR;
    const bool smtpStream = r->protocol == E_ZOZU_SMTP_STREAM;
    if (smtpStream && WriteToNet(r->dataSendConn, kTerminator, sizeof kTerminator, NOCRLF) !=
                          static_cast<int>(sizeof kTerminator)) {
        fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpScanFile(): TimeWrite() error, %m");
        return ZOZU_RET_RETRY_ERROR;
    }
    uint16_t vector[2] = {0, 0};
    int rc = DoScan(r, vector, status);
    // Only a received result ends the request; after a failure fScanning stays set, so CvpAbort
    // still drops it at the server.
    r->fScanning = rc == SUCCESS ? 0 : r->fScanning;
    int result = map_result(r, rc, vector, true, "CvpScanFile():");
    const uint16_t mode = r->returnContent;
    // Content is fetched for returnContent 1 or above 3 always, for 2 when the scan status is 1,
    // and for 3 when the modification status is 1. Example: a repair file scan (3) with status {1,
    // 1} is due and maps to ZOZU_RET_USE_NEW.
    const bool due = rc == SUCCESS && (mode == 1 || mode > 3 || (mode == 2 && vector[1] == 1) ||
                                       (mode == 3 && vector[0] == 1));
    if (due) {
        const bool offered = r->dataReturnConn >= 0;
        // The destination is emptied and rewound so the download replaces it rather than mixing
        // with old bytes.
        bool fetched = offered && ftruncate(destinationFd, 0) == 0 &&
                       lseek(destinationFd, 0, SEEK_SET) == 0 &&
                       CvpTransferFile(r->dataReturnConn, destinationFd) == SUCCESS;
        close_conn(r->dataReturnConn);
        if (fetched && smtpStream) {
            struct stat st;
            unsigned char tail[sizeof kTerminator];
            // An SMTP stream's download must end with the mark, which is cut off; a download
            // shorter than the mark or without it counts as not fetched.
            fetched = fstat(destinationFd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof tail) &&
                      pread(destinationFd, tail, sizeof tail, st.st_size - static_cast<off_t>(sizeof tail)) ==
                          static_cast<ssize_t>(sizeof tail) &&
                      memcmp(tail, kTerminator, sizeof tail) == 0 &&
                      ftruncate(destinationFd, st.st_size - static_cast<off_t>(sizeof tail)) == 0;
        }
        if (result == ZOZU_RET_USE_NEW && !fetched) {
            // Changed content that did not arrive whole is never passed off
            // as the cleaned object: without a download channel the object
            // is refused, a broken download is tried again later.
            fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpScanFile(): changed content not received whole; not used");
            // Emptying the destination keeps partial content out; if that fails, or a download
            // connection existed, the object is retried, otherwise refused. Example: mode 3 with
            // no connection offered gives ZOZU_RET_DONT_USE.
            if (ftruncate(destinationFd, 0) != 0 || offered)
                result = ZOZU_RET_RETRY_ERROR;
            else
                result = ZOZU_RET_DONT_USE;
        }
    } else if (result == ZOZU_RET_USE_NEW) {
        result = ZOZU_RET_DONT_USE;  // changed, but the content was not asked for
    }
    return result;
}

int CvpReadRetData(PRIV_OCCS *context, unsigned char *buffer, int length)
{
    CVP_INIT_INFO_T *r = record_of(context);
    if (!r) {
        fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpReadRetData(): empty agentContextPtr");
        return -1;
    }
    if (r->dataReturnConn < 0)
        return -1;
    int n;
    // Interrupted and would-block reads are retried, but not TIME_IO_TIMEOUT. Returns the bytes
    // read, or 0 at the end of the content, which also closes the download connection and ends the
    // request, or -1.
    do {
        n = fwall::TimeRead(r->dataReturnConn, buffer, length);
    } while (n < 0 && n != fwall::TIME_IO_TIMEOUT && (errno == EINTR || errno == EAGAIN));
    if (n < 0) {
        fwall::LogEvent(EVNT_CONN_READ_ERROR, 0, "CvpReadRetData(): syserr: read error, %m");
        return -1;
    }
    if (n == 0) {
        r->fScanning = 0;
        close_conn(r->dataReturnConn);
    }
    return n;
}

void CvpAbort(PRIV_OCCS *context)
{
    CVP_INIT_INFO_T *r = record_of(context);
    if (!r)
        return;
    // Only a request the server still holds is dropped.
    if (r->controlConn >= 0 && r->fScanning) {
        unsigned char buffer[kCvpDropSize];
        CVP_DROP_REQUEST_T drop{r->requestID};
        int length = DropMsgStruct2Buf(&drop, buffer, sizeof buffer);
        if (length > 0)
            WriteToNet(r->controlConn, buffer, length, NOCRLF);  // a failure only ends the request sooner
    }
    CvpDisconnectoMatic(r);
    r->fScanning = 0;
}

void CvpShutdown(PRIV_OCCS *context)
{
    CVP_INIT_INFO_T *r = record_of(context);
    if (!r) {
        fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpShutdown(): empty agentContextPtrByRef");
        return;
    }
    // A request still held at the server is dropped before the record is freed; the context's
    // pointer is cleared so later calls find no record.
    if (r->fScanning)
        CvpAbort(context);
    CvpDisconnectoMatic(r);
    free(r->fileName);
    free(r);
    context->agentContextPtr = nullptr;
}

int CvpSetValue(PRIV_OCCS *context, void *value, int id)
{
    CVP_INIT_INFO_T *r = record_of(context);
    if (!r)
        return -1;
    switch (id) {
    case ZOZU_VALUE_SRC_ADDR:
    case ZOZU_VALUE_DST_ADDR:
        if (!value)
            return -1;
        // Four address bytes are copied as given; the callback values are accepted and ignored.
        memcpy(id == ZOZU_VALUE_SRC_ADDR ? &r->sourceIP : &r->destIP, value, 4);
        return 0;
    case ZOZU_VALUE_CALLBACK_FN:
    case ZOZU_VALUE_CALLBACK_CONTEXT:
        return 0;
    default:
        fwall::LogEvent(EVNT_CI_ERROR, 0, "CvpSetValue(): invalid index value: %d", id);
        return -1;
    }
}

}  // namespace zozu
