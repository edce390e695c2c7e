/* BufferedZOZUStream - a line reader over the content that a scanning
 * agent gives back after a scan.
 *
 * Lines are handed out in place as BufferedTCPStream hands them out: NUL-
 * terminated inside an 8 KB buffer, valid until the next call, over-long
 * lines in pieces marked as overflow, a CR LF pair never split.  Content
 * after the last LF is handed out too, as a last piece without LF, so that
 * nothing the agent returned is lost; a read error of the agent is told
 * apart from the end of the content.
 * Refuses: nothing; it does not own the agent. */
#ifndef POP3ZOD_BUFFEREDZOZUSTREAM_H
#define POP3ZOD_BUFFEREDZOZUSTREAM_H

#include "LineBuffer.h"

namespace zod {
class ZOZUConn;
}  // namespace zod

namespace pop3zod {

class BufferedZOZUStream {
public:
    /* BufferedZOZUStream - an empty buffer over agent (not owned). */
    explicit BufferedZOZUStream(zod::ZOZUConn *agent);
    BufferedZOZUStream(const BufferedZOZUStream &) = delete;
    BufferedZOZUStream &operator=(const BufferedZOZUStream &) = delete;

    /* SetStream - read from agent from now on; the buffer is kept. */
    void SetStream(zod::ZOZUConn *agent) { mStream = agent; }
    /* GetLine - the next line or piece in line and its length (with its LF
     * when it has one); 0 when the content has ended, -1 when the agent
     * failed to give it back. */
    int GetLine(char *&line, bool &Overflow);

    static constexpr int Capacity = LineBuffer::Capacity;

private:
    zod::ZOZUConn *mStream;
    LineBuffer mLines;
};

}  // namespace pop3zod

#endif
