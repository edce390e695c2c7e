// fuzz_rfc2047 - any bytes as an attachment name: the encoded-word decoder
// and the clean file name made from it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dududid/rfc2047.h"
#include "dududid/unmime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string name(reinterpret_cast<const char *>(data), size);
    dududid::CRFC2047 dec;
    char *charset = nullptr;
    dec.Decode(name.c_str(), &charset, static_cast<int>(name.size()));
    free(charset);
    char *clean = nullptr, *cs = nullptr, *decoded = nullptr;
    int n = dududid::unmimeGetCleanFname(name.c_str(), &clean, &cs, &decoded, static_cast<int>(size % 4));
    if (clean && (static_cast<int>(strlen(clean)) != n || strchr(clean, '/')))
        __builtin_trap();
    free(clean);
    free(cs);
    free(decoded);
    return 0;
}
