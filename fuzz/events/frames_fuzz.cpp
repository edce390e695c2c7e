/* frames_fuzz - the event frames and their archive encoding.
 *
 * The input is received as frames, in pieces whose sizes the input's
 * first byte chooses, exactly as the dispatcher assembles them; the data of
 * each finished frame, and the whole input, are decoded as an event and as
 * a filter.  Whatever decodes must encode to bytes that decode, and settle
 * on one encoding. */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Archive.h"
#include "EventArchive.h"
#include "GWEvent.h"
#include "Transfer.h"

using evrep::CMemArchive;
using evrep::CTransfer;
using evrep::GW_EVENT;
using evrep::GW_FILTER;

namespace {

/* decode - T from bytes; false when they do not decode. */
template <class T>
bool decode(const char *data, unsigned size, T &out)
{
    CMemArchive in(data, size);
    in >> out;
    return !in.Failed();
}

/* round_trip - decode T from data; when it decodes, its encoding decodes,
 * and from then on decoding and encoding again gives the same bytes.  (The
 * first encoding may differ from the input, and from the next one: an empty
 * text leaves a field's default in place, and a text stops at a NUL.) */
template <class T>
void round_trip(const char *data, unsigned size)
{
    T first;
    if (!decode(data, size, first))
        return;
    CMemArchive once;
    once << first;
    T second;
    if (!decode(once.GetBuffer(), once.Size(), second))
        std::abort();  // our own encoding must decode
    CMemArchive twice;
    twice << second;
    T third;
    if (!decode(twice.GetBuffer(), twice.Size(), third))
        std::abort();
    CMemArchive thrice;
    thrice << third;
    if (twice.Size() != thrice.Size() ||
        std::memcmp(twice.GetBuffer(), thrice.GetBuffer(), twice.Size()) != 0)
        std::abort();
}

/* receive - assemble the frames of data, back to back, in pieces of at
 * most step bytes, with one transfer recycled from frame to frame as the
 * dispatcher's reading thread does: each frame's data must be exactly its
 * bytes of the input, whatever the frames before it held. */
void receive(const uint8_t *data, size_t size, unsigned step)
{
    CTransfer t;
    size_t pos = 0;
    for (int frame = 0; frame < 8 && pos < size; ++frame) {
        if (frame > 0)
            t.Recycle(nullptr);
        const size_t start = pos;
        while (CMemArchive *buf = t.GetReadBuffer()) {
            unsigned want = buf->BytesLeftToRead();
            while (want > 0 && pos < size) {
                unsigned n =
                    static_cast<unsigned>(std::min<size_t>({size_t{want}, size_t{step}, size - pos}));
                std::memcpy(buf->CurrentWritePtr(), data + pos, n);
                buf->Received(n);
                pos += n;
                want = buf->BytesLeftToRead();
            }
            if (want > 0)
                return;  // the input ended inside the frame
            if (t.Transition() == CTransfer::FINISHED)
                break;
        }
        if (t.State() != CTransfer::FINISHED || !t.Header().IsValid())
            return;
        if (CMemArchive *d = t.Data()) {
            const size_t at = start + sizeof(evrep::CSendHeader);
            if (d->Size() != static_cast<unsigned>(t.Header().m_lSize) ||
                (d->Size() && std::memcmp(d->GetBuffer(), data + at, d->Size()) != 0))
                std::abort();  // a recycled transfer must hold this frame's bytes only
            round_trip<GW_EVENT>(d->GetBuffer(), d->Size());
            round_trip<GW_FILTER>(d->GetBuffer(), d->Size());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    unsigned step = data[0] % 64 + 1;
    receive(data + 1, size - 1, step);
    round_trip<GW_EVENT>(reinterpret_cast<const char *>(data + 1), static_cast<unsigned>(size - 1));
    round_trip<GW_FILTER>(reinterpret_cast<const char *>(data + 1), static_cast<unsigned>(size - 1));
    return 0;
}
