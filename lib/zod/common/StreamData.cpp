/* StreamData - whole-buffer writes and line reads (see StreamData.h). */
#include "StreamData.h"

#include <cerrno>
#include <cstdint>

#include "CoreEvents.h"
#include "DataBuffer.h"
#include "IOStream.h"

using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

/* SendAllData - loop over partial and interrupted writes. */
int SendAllData(IOStreamCommon *stream, const char *data, unsigned int len)
{
    // A zero length returns success before the arguments are checked, so a null stream or data
    // with len 0 still gives 0.
    if (len == 0)
        return 0;
    if (!stream || !data)
        return -1;
    unsigned int done = 0;
    while (done < len) {
        unsigned int wrote = 0;
        int rc = stream->SendData(const_cast<char *>(data) + done, len - done, &wrote, 0);
        // An interrupted write moved nothing, so it is retried with done unchanged.
        if (rc == EINTR)
            continue;
        // A call that reports success but writes zero bytes is treated as failure, so the loop
        // cannot spin forever.
        if (rc != 0 || wrote == 0) {
            if (ErrorMode)
                RaiseMgmtEvent(EVENT_SVC_INFO, GW_WARNING, AUD_MAINT, Reason_WriteError, "SendAllData",
                               {EventProp(EPROP_COUNT, len), EventProp(EPROP_ERROR_CODE, rc)});
            return -1;
        }
        // For example, with len 10 and a first write of 6, the next call sends data+6 with length
        // 4.
        done += wrote;
    }
    return 0;
}

/* GetLine - one byte per read, so nothing beyond the line is consumed. */
int GetLine(IOStreamCommon *stream, DataBuffer *buf)
{
    if (!stream || !buf || !buf->GetBuffer() || buf->NumBytesAllocated() == 0)
        return -1;
    char *block = buf->GetBuffer();
    // One byte is kept for the NUL: an 8-byte buffer holds at most 7 characters.
    const uint32_t limit = buf->NumBytesAllocated() - 1;
    buf->SetNumBytesInUse(0);
    uint32_t used = 0;
    block[0] = '\0';
    for (;;) {
        if (used >= limit) {
            block[used] = '\0';
            buf->SetNumBytesInUse(used);
            return -1;
        }
        unsigned int count = 0;
        int rc = stream->RecvData(block + used, 1, &count, 0);
        if (rc == EINTR)
            continue;
        if (rc != 0 || count == 0) {
            block[used] = '\0';
            buf->SetNumBytesInUse(used);
            // A read of zero bytes with code 0 means the peer closed, and gives -2.
            return rc != 0 ? rc : -2;
        }
        ++used;
        block[used] = '\0';
        buf->SetNumBytesInUse(used);
        // This test runs before the newline test, so a line whose '\n' lands in the last free byte
        // still returns -1.
        if (used >= limit)
            return -1;
        if (block[used - 1] == '\n')
            return 0;
    }
}

}  // namespace zod
