/* http_header_fuzz - request and reply header blocks as the proxy reads
 * them from a client or a server.
 *
 * Input: byte 0 picks request or reply (bit 0) and a transparent client
 * (bit 1), byte 1 a split point; the rest is what the peer sends.  Each
 * block is read whole and in two reads split at that point; requests and
 * replies must parse the same either way. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "HTTPConnContext.h"
#include "HTTPHeader.h"
#include "http_msg_support.h"

using zod::DataBuffer;

using httpzod::HTTPConnContext;
using httpzod::HTTPReplyHeader;
using httpzod::HTTPRequestHeader;
using httpzod::HTTPSettings;

namespace {

struct Outcome {
    int rc = 0;
    std::vector<std::string> lines;
    uint32_t cursor = 0;
    std::string parsed;
    int version = -1;
    std::string sent;
};

/* read_block - read a header block from the pieces; what came of it. */
template <class H>
Outcome read_block(const std::vector<std::string> &pieces, bool transparent)
{
    auto settings = std::make_shared<HTTPSettings>();
    settings->isTransparent = transparent;
    HTTPConnContext ctx(nullptr, settings);
    ctx.request.DestHost = transparent ? "10.1.2.3" : "";
    ScriptStream src, dest;
    for (const std::string &p : pieces)
        if (!p.empty())
            src.chunks.push_back(p);
    H header(&ctx);
    header.SetSrcStream(&src);
    header.SetDestStream(&dest);
    Outcome o;
    o.rc = header.ReadHeaders();
    for (size_t i = 0; i < header.GetHeaderLines().size(); ++i)
        o.lines.push_back(header.GetLineText(i));
    DataBuffer *b = header.GetDataBuf();
    o.cursor = b->GetParseOffset();
    o.parsed.assign(b->GetBuffer(), o.cursor <= b->NumBytesInUse() ? o.cursor : b->NumBytesInUse());
    o.version = header.GetProtoVersion();
    o.sent = dest.sent;
    return o;
}

bool same(const Outcome &a, const Outcome &b)
{
    return a.rc == b.rc && a.lines == b.lines && a.cursor == b.cursor && a.parsed == b.parsed &&
           a.version == b.version && a.sent == b.sent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    bool reply = data[0] & 1;
    bool transparent = data[0] & 2;
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    size_t cut = text.empty() ? 0 : data[1] % text.size();
    std::vector<std::string> split = {text.substr(0, cut), text.substr(cut)};
    if (reply) {
        if (!same(read_block<HTTPReplyHeader>({text}, transparent),
                  read_block<HTTPReplyHeader>(split, transparent)))
            std::abort();
        return 0;
    }
    if (!same(read_block<HTTPRequestHeader>({text}, transparent),
              read_block<HTTPRequestHeader>(split, transparent)))
        std::abort();
    return 0;
}
