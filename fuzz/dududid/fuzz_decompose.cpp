// fuzz_decompose - any bytes as a mail message: decompose them with small
// limits and denied lists, mark every part infected or repaired in turn,
// and rebuild into /dev/null.  Afterwards nothing may be left of the
// destination directory: every part file and collection directory is gone.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "dududid/mimemsg.h"

using namespace dududid;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string root = [] {
        char tmpl[] = "/tmp/fuzz-dududid-XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    static unsigned long run = 0;
    std::string dest = root + "/d" + std::to_string(run++);
    if (mkdir(dest.c_str(), 0700) != 0)
        return 0;
    FILE *in = tmpfile();
    FILE *out = fopen("/dev/null", "w");
    if (!in || !out || fwrite(data, 1, size, in) != size || fseek(in, 0, SEEK_SET) != 0) {
        if (in)
            fclose(in);
        if (out)
            fclose(out);
        rmdir(dest.c_str());
        return 0;
    }
    char ext[] = "exe";
    char *argv[] = {ext, nullptr};
    cfgrec exts{};
    exts.argc = 1;
    exts.argv = argv;
    unMimeCmd cmd{};
    cmd.destDir = dest.data();
    cmd.maxAttachmentSize = 4096;
    cmd.maxAttachmentCount = 20;
    cmd.deniedAttachExts = &exts;
    cmd.useAlternative = size & 1;
    mimeMsg msg = nullptr;
    unmimeFromStream(in, &cmd, &msg);
    if (msg) {
        for (int k = 0; k < msg->numParts; k++) {
            if (!msg->parts[k].fileName)
                continue;
            std::string name = msg->parts[k].fileName;
            MimeCleanStruct plan{name.data(), k % 2 ? ERepair : EInfected, nullptr, nullptr};
            parseCleanPlan(msg, &plan);
        }
        cleanMessageIntoStream(msg, nullptr, "fuzz", out);
        unmimeClose(&msg);
    } else {
        rmdir(dest.c_str());
    }
    fclose(out);
    fclose(in);
    if (access(dest.c_str(), F_OK) == 0)
        __builtin_trap();
    return 0;
}
