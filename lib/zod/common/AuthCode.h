/* AuthCode - the result of one exchange with the authentication server, as
 * it reaches a connection through Connection::AuthReply. */
#ifndef ZOD_AUTHCODE_H
#define ZOD_AUTHCODE_H

namespace zod {

enum AUTHCODE {
    AUTH_READY = 1,
    AUTH_OK = 2,
    AUTH_DISPLAY = 3,
    AUTH_CHALLENGE = 4,
    AUTH_CHALNECHO = 5,
    AUTH_PASSWORD = 6,
    AUTH_DENIED = 7,
    AUTH_UNKNOWN = 8,
    AUTH_ERROR = 9999
};

}  // namespace zod

#endif
