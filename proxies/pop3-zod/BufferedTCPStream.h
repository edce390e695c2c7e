/* BufferedTCPStream - a line reader over one socket stream of the POP3
 * proxy.
 *
 * Lines are handed out in place, inside an 8 KB buffer and terminated by a
 * NUL, without copying; a line stays valid until the next call.  A line
 * longer than the buffer comes out in pieces marked as overflow, and a CR LF
 * pair is never split between two pieces.  Without force_allow_io a call
 * receives at most once, so that a select loop never blocks on a connection
 * that has no complete line yet.
 * Refuses: nothing; it owns neither the stream nor the socket. */
#ifndef POP3ZOD_BUFFEREDTCPSTREAM_H
#define POP3ZOD_BUFFEREDTCPSTREAM_H

#include "LineBuffer.h"

namespace zod {
class TCPStream;
}  // namespace zod

namespace pop3zod {

class BufferedTCPStream {
public:
    /* BufferedTCPStream - an empty buffer over stream (not owned). */
    explicit BufferedTCPStream(zod::TCPStream *stream);
    BufferedTCPStream(const BufferedTCPStream &) = delete;
    BufferedTCPStream &operator=(const BufferedTCPStream &) = delete;

    /* GetLine - the next line (or over-long piece) in line and its length
     * with its LF; -1 when none can be given: with io_would_block set, no
     * complete line is buffered yet; clear, the connection ended. */
    int GetLine(char *&line, bool force_allow_io, bool &io_would_block, bool &overflow);
    /* GetSocket - the descriptor of the connection. */
    int GetSocket();

    /* Capacity - the most bytes held (and the longest piece). */
    static constexpr int Capacity = LineBuffer::Capacity;

private:
    zod::TCPStream *mStream;
    LineBuffer mLines;
};

}  // namespace pop3zod

#endif
