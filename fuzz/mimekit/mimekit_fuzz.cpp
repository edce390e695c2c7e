/* mimekit_fuzz - feeds any bytes to the MIME kit: the message is parsed,
 * every node of it rebuilt (which must give back the same bytes), every
 * leaf decoded, and the coders run on the input as it is.
 *
 * Run: mimekit_fuzz fuzz/mimekit/corpus */
#include <cstdint>
#include <cstdlib>

#include "mimekit/mimekit.h"

using namespace mimekit;

namespace {

/* walk - mark every entity, header block and body modified and decode the
 * leaves, down to a bounded depth.  Fields are read, not marked: a field
 * rebuilt on its own is guarded (NUL and bare CR dropped or continued). */
void walk(DwEntity &e, int depth)
{
    if (depth > 80)
        return;
    DwHeaders &h = e.Headers();
    for (int i = 0; i < h.NumFields(); ++i)
        (void)h.FieldAt(i).FieldBodyStr();
    h.SetModified();
    e.Body().SetModified();
    if (h.HasContentType()) {
        DwMediaType &mt = h.ContentType();
        (void)mt.Name();
        (void)mt.Boundary();
        for (int i = 0; i < mt.NumParameters(); ++i)
            (void)mt.ParameterAt(i).Value();
    }
    if (h.HasContentDisposition())
        (void)h.ContentDisposition().Filename();
    if (h.HasTo())
        for (int i = 0; i < h.To().NumAddresses(); ++i)
            (void)h.To().AddressAt(i).AsString();
    if (e.Body().Message()) {
        walk(*e.Body().Message(), depth + 1);
    } else if (e.Body().NumBodyParts() > 0) {
        for (int i = 0; i < e.Body().NumBodyParts(); ++i)
            walk(e.Body().BodyPartAt(i), depth + 1);
    } else {
        DwString out;
        DwDecodeBase64(e.Body().AsString(), out);
        DwDecodeQuotedPrintable(e.Body().AsString(), out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    DwString text(reinterpret_cast<const char *>(data), size);
    DwMessage msg(text);
    msg.Parse();
    walk(msg, 0);
    msg.Assemble();
    if (msg.AsString() != text)
        abort();  // rebuilding unchanged pieces must give back the same bytes

    DwUuencode uu;
    uu.SetAsciiChars(text);
    uu.Decode();
    DwBinhex hqx;
    hqx.SetBinhexChars(text);
    hqx.Decode();
    DwAppleFile apple;
    apple.SetPackedChars(text);
    apple.Decode();
    DwString round;
    DwEncodeQuotedPrintable(text, round);
    DwString back;
    if (DwDecodeQuotedPrintable(round, back) != 0 || back != text)
        abort();
    DwEncodeBase64(text, round);
    if (DwDecodeBase64(round, back) != 0 || back != text)
        abort();
    return 0;
}
