/* ProxyMessage - the pipe messages between the monitor and its service
 * children.
 *
 * A message is a 3-byte header, the payload length (2 bytes, high byte
 * first) and an opcode, followed by the payload.  Every message the
 * framework sends has no payload and goes out in one write of 3 bytes,
 * which a pipe delivers whole; readers still collect partial reads. */
#ifndef ZOD_PROXYMESSAGE_H
#define ZOD_PROXYMESSAGE_H

#include <cstdint>

namespace zod {

enum ProxyMessage : uint8_t {
    CHILD_MSG_NO_FDS_AVAILABLE = 1, /* child: stopped accepting, descriptors nearly used up */
    CHILD_MSG_FDS_AVAILABLE = 2,    /* child: accepting again */
    CHILD_MSG_IDLE_TIMEOUT = 3,     /* child: idle with no active connection */
    CHILD_MSG_FREE_MEMORY = 4,      /* child: load fell after a peak, replace me */
    CHILD_MSG_SHUTDOWN = 5,         /* child: my service loop is ending */
    PARENT_MSG_SHUTDOWN = 6         /* monitor: shut down when next idle */
};

constexpr int PROXY_MSG_HEADER_SIZE = 3;

/* EncodeProxyMessage - the header of a message with len payload bytes. */
inline void EncodeProxyMessage(uint8_t out[PROXY_MSG_HEADER_SIZE], ProxyMessage op, uint16_t len = 0)
{
    out[0] = static_cast<uint8_t>(len >> 8);
    out[1] = static_cast<uint8_t>(len & 0xff);
    out[2] = op;
}

/* ProxyMessageLength - the payload length of a received header. */
inline int ProxyMessageLength(const uint8_t header[PROXY_MSG_HEADER_SIZE])
{
    return header[0] * 256 + header[1];
}

/* ReadFull - read exactly n bytes, retrying partial reads and EINTR:
 * 0 done, -1 error (errno kept), -2 end of file. */
int ReadFull(int fd, void *buf, int n);

}  // namespace zod

#endif
