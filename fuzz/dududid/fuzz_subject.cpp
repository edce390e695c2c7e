// fuzz_subject - any bytes as a Subject for the split-posting parser.
#include <cstdint>
#include <string>

#include "dududid/unmime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string subject(reinterpret_cast<const char *>(data), size);
    char *name = nullptr;
    int part = 0, total = 0;
    if (dududid::parseSubject(subject.data(), &name, &part, &total) == 0 && (part < 0 || part > total))
        __builtin_trap();
    return 0;
}
