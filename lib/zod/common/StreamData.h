/* StreamData - whole-buffer writes and line reads over a framework stream,
 * for every protocol's relay: a write of a whole buffer that rides over
 * partial and interrupted writes, and a line read that consumes nothing
 * beyond the line.
 *
 * Promises: a failed write is reported as a warning event with the length
 * and the stream's code only, never the bytes (they may hold credentials).
 * Refuses: a line longer than the buffer (the line is cut, -1). */
#ifndef ZOD_STREAMDATA_H
#define ZOD_STREAMDATA_H

namespace zod {

class DataBuffer;
class IOStreamCommon;

/* SendAllData - send all len bytes, retrying partial and interrupted
 * writes; 0, or -1 on another error or a write that moved nothing. */
int SendAllData(IOStreamCommon *stream, const char *data, unsigned int len);
/* GetLine - read one line byte by byte into buf (NUL-terminated): 0, -1
 * bad arguments or the line filled the buffer, -2 peer closed, else the
 * stream's code. */
int GetLine(IOStreamCommon *stream, DataBuffer *buf);

}  // namespace zod

#endif
