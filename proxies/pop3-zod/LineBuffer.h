/* LineBuffer - the line cutting both buffered streams of the POP3 proxy
 * share.
 *
 * Lines end at LF and are handed out in place, terminated by a NUL that
 * borrows the next byte's place until the next call.  A line longer than
 * Capacity comes out in pieces marked as overflow; a CR at the end of a
 * piece is kept for the next one, so that CR LF stays together.
 * Refuses: nothing; input goes in at Space() and is counted by Added(). */
#ifndef POP3ZOD_LINEBUFFER_H
#define POP3ZOD_LINEBUFFER_H

namespace pop3zod {

class LineBuffer {
public:
    static constexpr int Capacity = 8191;

    LineBuffer() { mBuffer[0] = '\0'; }
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;

    /* Next - a line or piece in line and its length; 0 when more input is
     * needed (Room() is then at least 1). */
    int Next(char *&line, bool &overflow);
    /* Rest - what is buffered without a line end, as a last piece; 0 when
     * nothing is. */
    int Rest(char *&line);
    /* Space, Room, Added - where input goes, how much fits, how much came. */
    char *Space() { return mBuffer + mCount; }
    int Room() const { return Capacity - mCount; }
    void Added(int n) { mCount += n; }

private:
    char mBuffer[Capacity + 1];
    char mOffsetChar = 0;
    int mOffset = 0;  // start of the next line
    int mCount = 0;   // bytes buffered
    int mFrom = 0;    // where the search for LF goes on
};

}  // namespace pop3zod

#endif
