/* url_fuzz - the URL of a request line and the target of a CONNECT.
 * Input: byte 0 picks a transparent client (bit 0); the rest is the URL. */
#include <cstddef>
#include <cstdint>
#include <string>

#include "URL.h"

using httpzod::URL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool transparent = data[0] & 1;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    URL url;
    int prefix = 0;
    url.Parse(text, "<>\"", prefix, transparent);
    URL target;
    target.ParseSSL(text);
    URL::Unesc(text);
    return 0;
}
