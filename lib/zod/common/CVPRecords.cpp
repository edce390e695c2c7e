/* CVPRecords - encode and decode the CVP records of the control connection.
 *
 * Every field is written and read byte by byte in network order at the
 * offsets pinned in CVPConn.h, so the records are the same on any host.
 * The decoders take a buffer that holds the whole record its length word
 * gives (GetMsgFromNet guarantees that); they check that the record is long
 * enough for its type before reading a field, and that a text lies inside
 * its record.  Nothing here does I/O or throws. */
#include <cstring>

#include "CVPConn.h"
#include "zozu/logging.h"

namespace zod {

using zozu::impDebugSendLogNoop;

namespace {

/* put16 - a 16-bit number in network order. */
void put16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

/* put32 - a 32-bit number in network order. */
void put32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

/* get16 - a 16-bit number from network order. */
uint16_t get16(const unsigned char *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

/* get32 - a 32-bit number from network order. */
uint32_t get32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

/* put_header - the common record header. */
void put_header(unsigned char *p, uint32_t length, uint16_t command)
{
    put32(p + offsetof(CVP_WIRE_HEADER, totalLength), length);
    put16(p + offsetof(CVP_WIRE_HEADER, version), CVPConn::kVersion);
    put16(p + offsetof(CVP_WIRE_HEADER, command), command);
}

}  // namespace

int CVPConn::RequestMsgStruct2Buf(CVP_VALIDATION_REQUEST_T *request, unsigned char *buffer, int size)
{
    if (!request || !buffer)
        return -1;
    const char *name = request->fileName;
    size_t n = name ? strlen(name) : 0;
    if (name && n + 1 > static_cast<size_t>(kMaxNameLength)) {
        // The end of a URL or path tells most about the object: keep it.
        impDebugSendLogNoop("Warning: Filename exceeds CVP limit - name left-truncated");
        name += n - (kMaxNameLength - 1);
        n = kMaxNameLength - 1;
    }
    const int nameLength = name ? static_cast<int>(n) + 1 : 0;
    const int total = static_cast<int>(sizeof(CVP_WIRE_REQUEST)) + nameLength;
    if (size < total)
        return -1;
    memset(buffer, 0, static_cast<size_t>(size));
    put_header(buffer, static_cast<uint32_t>(total), kCmdRequest);
    put32(buffer + offsetof(CVP_WIRE_REQUEST, requestID), request->requestID);
    put16(buffer + offsetof(CVP_WIRE_REQUEST, alterationMode),
          static_cast<uint16_t>(request->alterationMode));
    memcpy(buffer + offsetof(CVP_WIRE_REQUEST, fileType), &request->fileType, 2);  // as stored: 0
    put16(buffer + offsetof(CVP_WIRE_REQUEST, returnContent), static_cast<uint16_t>(request->returnContent));
    put16(buffer + offsetof(CVP_WIRE_REQUEST, nameLength), static_cast<uint16_t>(nameLength));
    // Already in network order.
    memcpy(buffer + offsetof(CVP_WIRE_REQUEST, sourceIP), &request->sourceIP, 4);
    memcpy(buffer + offsetof(CVP_WIRE_REQUEST, destIP), &request->destIP, 4);
    memcpy(buffer + offsetof(CVP_WIRE_REQUEST, sourcePort), &request->sourcePort, 2);
    memcpy(buffer + offsetof(CVP_WIRE_REQUEST, destPort), &request->destPort, 2);
    memcpy(buffer + offsetof(CVP_WIRE_REQUEST, protocol), &request->protocolEnumeration, 4);
    if (name)
        memcpy(buffer + sizeof(CVP_WIRE_REQUEST), name, n);  // the NUL is in the zeroed buffer
    return total;
}

int CVPConn::DropMsgStruct2Buf(CVP_DROP_REQUEST_T *drop, unsigned char *buffer, int size)
{
    // The whole 12-byte record must fit: a smaller buffer would be overrun.
    if (!drop || !buffer || size < static_cast<int>(sizeof(CVP_WIRE_DROP)))
        return -1;
    memset(buffer, 0, static_cast<size_t>(size));
    put_header(buffer, sizeof(CVP_WIRE_DROP), kCmdDrop);
    put32(buffer + offsetof(CVP_WIRE_DROP, requestID), drop->requestID);
    return static_cast<int>(sizeof(CVP_WIRE_DROP));
}

CVPConn::CVP_RETURN_CODE_T CVPConn::Buf2ResponseMsgStruct(const unsigned char *buffer,
                                                          CVP_VALIDATION_RESPONSE_T *response)
{
    if (!buffer || !response)
        return FATAL;
    const uint32_t length = get32(buffer);
    if (length < sizeof(CVP_WIRE_HEADER))
        return FATAL;  // not even a command in it
    if (get16(buffer + offsetof(CVP_WIRE_HEADER, command)) != kCmdResponse)
        return NONFATAL;
    if (length < sizeof(CVP_WIRE_RESPONSE))
        return FATAL;
    response->requestID = get32(buffer + offsetof(CVP_WIRE_RESPONSE, requestID));
    response->status = get16(buffer + offsetof(CVP_WIRE_RESPONSE, status));
    // Kept in network order, ready for a socket address.
    memcpy(&response->dataSendAddr, buffer + offsetof(CVP_WIRE_RESPONSE, dataSendAddr), 4);
    memcpy(&response->dataReturnAddr, buffer + offsetof(CVP_WIRE_RESPONSE, dataReturnAddr), 4);
    memcpy(&response->dataSendPort, buffer + offsetof(CVP_WIRE_RESPONSE, dataSendPort), 2);
    memcpy(&response->dataReturnPort, buffer + offsetof(CVP_WIRE_RESPONSE, dataReturnPort), 2);
    return SUCCESS;
}

CVPConn::CVP_RETURN_CODE_T CVPConn::Buf2ResultMsgStruct(const unsigned char *buffer,
                                                        CVP_VALIDATION_RESULT_T *result)
{
    if (!buffer || !result)
        return FATAL;
    const uint32_t length = get32(buffer);
    if (length < sizeof(CVP_WIRE_HEADER))
        return FATAL;
    if (get16(buffer + offsetof(CVP_WIRE_HEADER, command)) != kCmdResult)
        return NONFATAL;
    if (length < sizeof(CVP_WIRE_RESULT))
        return FATAL;
    const uint32_t textLength = get16(buffer + offsetof(CVP_WIRE_RESULT, textLength));
    if (textLength > length - sizeof(CVP_WIRE_RESULT))
        return FATAL;  // the text would run past the record
    char *text = static_cast<char *>(malloc(textLength + 1));
    if (!text)
        return NONFATAL;
    memcpy(text, buffer + sizeof(CVP_WIRE_RESULT), textLength);
    text[textLength] = '\0';
    result->text.reset(text);
    result->requestID = get32(buffer + offsetof(CVP_WIRE_RESULT, requestID));
    result->fileModificationStatus = get16(buffer + offsetof(CVP_WIRE_RESULT, fileModificationStatus));
    result->status = get16(buffer + offsetof(CVP_WIRE_RESULT, status));
    return SUCCESS;
}

}  // namespace zod
