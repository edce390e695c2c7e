/* HTTPTypes - the value sets shared by the HTTP proxy's message layer:
 * protocol versions, parser results and states, methods, URL schemes and
 * the situations that the client status pages name. */
#ifndef HTTPZOD_HTTPTYPES_H
#define HTTPZOD_HTTPTYPES_H

#include <cstdint>

namespace httpzod {

/* CategoryFeature - the "cyberpatrol" feature bit: a reply whose policy
 * permits it is checked against the URL-category server. */
constexpr unsigned long CategoryFeature = 0x200;

enum ProtoVersion : int32_t { HTTP_0_9 = 0, HTTP_1_0 = 1, HTTP_1_1 = 2, HTTP_2_0 = 3 };

/* ParseHeaderReturns - HEADER_TOO_LARGE: the block passed the header size
 * limit without its empty line; HEADER_MALFORMED: a header line is not a
 * well-formed field (blank before the colon, NUL or bare CR); in both cases
 * a request's client has been answered with 400. */
enum ParseHeaderReturns : int32_t {
    PARSING_ERROR = 1,
    PARSING_DONE = 2,
    NEED_MORE_DATA = 3,
    REQUEST_DENIED = 4,
    HEADER_TOO_LARGE = 5,
    HEADER_MALFORMED = 6
};

enum HTTPMethod : int32_t {
    METHOD_OPTIONS = 0,
    METHOD_GET = 1,
    METHOD_HEAD = 2,
    METHOD_POST = 3,
    METHOD_PUT = 4,
    METHOD_DELETE = 5,
    METHOD_TRACE = 6,
    METHOD_CONNECT = 7,
    METHOD_RPC_CONNECT = 8,
    METHOD_UNKNOWN = 9
};

enum URLScheme : int32_t {
    SCHEME_HTTP = 0,
    SCHEME_GOPHER = 1,
    SCHEME_FTP = 2,
    SCHEME_TELNET = 3,
    SCHEME_WAIS = 4,
    SCHEME_UNKNOWN = 5
};

enum RequestParseStates : int32_t {
    REQUEST_READ_METHOD = 1,
    REQUEST_READ_URL = 2,
    REQUEST_READ_VERSION = 3,
    REQUEST_READ_HEADER = 4,
    REQUEST_NEW_HEADER = 5,
    REQUEST_DONE_HEADERS = 6,
    REQUEST_PARSE_ERROR = 7
};

/* ClientStatusMsg - REQUEST_TOO_LARGE answers a request whose header block
 * passed the size limit (400), BAD_REQUEST_HEADER one with a malformed
 * header line (400). */
enum ClientStatusMsg : int32_t {
    URL_FILTER_DENY = 0,
    CYBERPATROL_DENY = 1,
    AUTH_DENY = 2,
    REQUEST_CHALLENGE = 3,
    REQUEST_AUTH = 4,
    SRC_DENY = 5,
    DEST_DENY = 6,
    UNEXPECTED_SERVER_CLOSE = 7,
    SEND_REQUEST_HEADERS_FAILED = 8,
    READ_REPLY_HEADERS_FAILED = 9,
    HANDOFF_INITIALIZATION_FAILED = 10,
    SSL_INITIALIZATION_FAILED = 11,
    FAIL_CONNECT_SERVER = 12,
    INFO_UNAVALIABLE = 13,
    INVALID_URL = 14,
    FAIL_CONNECT_HANDOFF = 15,
    INTERNAL_ERROR = 16,
    INVALID_PATH = 17,
    BLOCK_MULTIPART_FORM = 18,
    FTP_FAIL_LOGIN = 19,
    FTP_ERROR_REQUEST = 20,
    FTP_ERROR_SENDING_DATA = 21,
    GOPHER_DEF_SERVER = 22,
    GOPHER_REQUEST_FAILURE = 23,
    GOPHER_ERROR_SENDING_DATA = 24,
    ZOZU_SETUP_FAILURE = 25,
    ZOZU_REJECTED = 26,
    REQ_TYPE_DIR_DENY = 27,
    REQ_TYPE_TEXT_DENY = 28,
    REQ_TYPE_BINARY_DENY = 29,
    REQ_TYPE_EXEC_DENY = 30,
    REQ_TYPE_WAIS_DENY = 31,
    REQ_TYPE_GPLUS_DENY = 32,
    REQ_TYPE_FTP_DENY = 33,
    REQ_TYPE_HTTP_DENY = 34,
    REQ_TYPE_GOPHER_DENY = 35,
    REQ_TYPE_WRITE_DENY = 36,
    REQ_UNKNOWN_DENY = 37,
    TELNET_CONN_FAIL = 38,
    RECIPIENT_FD_DENY = 39,
    MISSING_SEMICOLON = 40,
    MISSING_KEYWORD = 41,
    REQUEST_TOO_LARGE = 42,
    BAD_REQUEST_HEADER = 43
};

}  // namespace httpzod

#endif
