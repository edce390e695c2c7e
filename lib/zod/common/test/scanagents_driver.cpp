// scanagents_driver - scans files through QdaConn the way a proxy does, in
// pull mode: set-up, then ScanData with the callback feeding 4 KiB chunks
// and a final 0-byte chunk.  A test tool, not part of the appliance.
//
//   scanagents_driver [--repair] [--out DIR] [--max-scan-mem KIB]
//                     [--scan-files LEVEL] [--repeat N] FILE...
//
// Prints one line per file: "FILE: CLEAN", "FILE: FOUND name",
// "FILE: REPAIRED name" (the repaired bytes go to DIR/basename) or
// "FILE: ERROR code".  The installation tree comes from TARVENS.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QdaConn.h"
#include "scanagents_support.h"

using zod::DONT_USE;
using zod::E_ZOZU_AGT_QDA;
using zod::E_ZOZU_CB_DATAREQ;
using zod::E_ZOZU_FTP;
using zod::NOCRLF;
using zod::OKAY_MODIFIED;
using zod::UNSPECIFIED;
using zod::USE_ORIG;
using zod::ZOZU_CALLBACK_CONTEXT;
using zod::ZOZU_CALLBACK_FN;
using zod::ZOZU_CALLBACK_TAG_T;
using zod::ZOZUConn;

namespace {

struct Feed {
    ZOZUConn *agent;
    std::string content;
    size_t pos = 0;
};

/* feed - the proxy's callback: one 4 KiB chunk per data request. */
int feed(void *context, ZOZU_CALLBACK_TAG_T tag, int)
{
    auto *f = static_cast<Feed *>(context);
    if (tag != E_ZOZU_CB_DATAREQ)
        return 0;
    size_t n = std::min<size_t>(4096, f->content.size() - f->pos);
    unsigned char *data = n ? reinterpret_cast<unsigned char *>(f->content.data() + f->pos) : nullptr;
    f->pos += n;
    return f->agent->InputData(data, static_cast<int>(n), UNSPECIFIED, NOCRLF) == 0 ? 0 : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    MapConfig cfg;
    cfg.values["scan-files"] = {"comp-standard"};
    cfg.values["badcontent-handling"] = {"reject"};
    std::string outDir;
    int repeat = 1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--repair")
            cfg.values["badcontent-handling"] = {"repair"};
        else if (a == "--out" && i + 1 < argc)
            outDir = argv[++i];
        else if (a == "--max-scan-mem" && i + 1 < argc)
            cfg.values["max-scan-mem"] = {argv[++i]};
        else if (a == "--scan-files" && i + 1 < argc)
            cfg.values["scan-files"] = {argv[++i]};
        else if (a == "--repeat" && i + 1 < argc)
            repeat = std::max(1, atoi(argv[++i]));
        else
            files.push_back(a);
    }
    std::unique_ptr<ZOZUConn> agent(ZOZUConn::InitScanner(E_ZOZU_AGT_QDA, &cfg));
    if (!agent || agent->IsEnabled() != 0) {
        fprintf(stderr, "scanagents_driver: the engine agent could not be initialised\n");
        return 2;
    }
    Feed f{agent.get(), "", 0};
    agent->SetValue(reinterpret_cast<void *>(&feed), ZOZU_CALLBACK_FN);
    agent->SetValue(&f, ZOZU_CALLBACK_CONTEXT);
    int status = 0;
    for (int round = 0; round < repeat; ++round) {
        for (const auto &file : files) {
            if (!ReadFile(file, f.content)) {
                printf("%s: ERROR unreadable\n", file.c_str());
                status = 1;
                continue;
            }
            f.pos = 0;
            std::string path = file;
            if (agent->SetUpScan(path.data(), E_ZOZU_FTP, nullptr) != 0) {
                printf("%s: ERROR set-up\n", file.c_str());
                return 1;
            }
            int r = agent->ScanData();
            const char *name = agent->GetStatusString() ? agent->GetStatusString() : "";
            if (round + 1 < repeat)
                continue;
            if (r == USE_ORIG) {
                printf("%s: CLEAN\n", file.c_str());
            } else if (r == DONT_USE) {
                printf("%s: FOUND %s\n", file.c_str(), name);
            } else if (r == OKAY_MODIFIED) {
                printf("%s: REPAIRED %s\n", file.c_str(), name);
                if (!outDir.empty()) {
                    std::string back;
                    if (DrainRetData(agent.get(), back) < 0)
                        status = 1;
                    std::ofstream out(outDir + "/" + file.substr(file.rfind('/') + 1), std::ios::binary);
                    out << back;
                }
            } else {
                printf("%s: ERROR %d\n", file.c_str(), r);
                status = 1;
            }
        }
    }
    agent->Shutdown();
    return status;
}
