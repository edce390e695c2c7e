/* BufferedZOZUStream - line reader over an agent's returned content (see
 * the header). */
#include "BufferedZOZUStream.h"

#include "ZOZUConn.h"

using zod::ZOZUConn;

namespace pop3zod {

/* BufferedZOZUStream::BufferedZOZUStream - nothing buffered yet. */
BufferedZOZUStream::BufferedZOZUStream(ZOZUConn *agent) : mStream(agent) {}

/* BufferedZOZUStream::GetLine - hand out the next line or piece. */
int BufferedZOZUStream::GetLine(char *&line, bool &Overflow)
{
    for (;;) {
        if (int length = mLines.Next(line, Overflow))
            return length;
        int got = mStream
                      ? mStream->ReadRetData(reinterpret_cast<unsigned char *>(mLines.Space()), mLines.Room())
                      : 0;
        if (got < 0)
            return -1;
        if (got == 0) {
            // The content ends without a line end: hand out what is left as
            // a last piece rather than drop it.
            return mLines.Rest(line);
        }
        mLines.Added(got);
    }
}

}  // namespace pop3zod
