/* IJOXStreamTransport - the interface's own block copy. */
#include "IJOXStreamTransport.h"

namespace joxsdk {

/* CopyData - copy the source from its start over this stream from its start;
 * an empty source leaves this stream untouched, a short write fails. */
bool IJOXStreamTransport::CopyData(IJOXStreamTransport &source)
{
    if (CanSeekTell())
        seek(0);
    if (source.CanSeekTell())
        source.seek(0);
    unsigned char block[1024];
    long got = source.read(block, sizeof block);
    if (got <= 0)
        return false;
    while (got > 0) {
        if (write(block, got) < got)
            return false;
        got = source.read(block, sizeof block);
    }
    seteof();
    SetRecommendedBase(source.GetRecommendedBase());
    return true;
}

}  // namespace joxsdk
