// Shared fixture of the engine-agent tests: a private installation tree
// with the project's signatures, settings in a map, and a proxy callback
// that feeds content in 4 KiB chunks and a final 0-byte chunk.
#ifndef SCANAGENTS_QDA_FIXTURE_H
#define SCANAGENTS_QDA_FIXTURE_H

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "QdaConn.h"
#include "getlocation.h"
#include "scanagents_support.h"

namespace qdatest {

namespace fs = std::filesystem;

inline const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
inline const std::string kRepairable = "QUENDA-TEST-REPAIRABLE-MARKER-V1";
inline const std::string kRepaired = "QUENDA-TEST-MARKER-WAS-REPAIRED!";
inline const std::string kLocked = "QUENDA-TEST-LOCKED-MARKER-V1";

// make_tree - an installation tree whose DAT directory holds our signatures;
// TARVENS points at it.  Returns the root.
inline fs::path make_tree()
{
    char tmpl[] = "/tmp/scanagents-XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    fs::path root = tmpl;
    fs::create_directories(root / "usr/local/etc");
    const char *src = std::getenv("TARVENS_SOURCE_DIR");
    fs::create_directory_symlink(fs::path(src ? src : ".") / "sample/usr/local/etc/dat",
                                 root / "usr/local/etc/dat");
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "quarantine");
    setenv("TARVENS", root.c_str(), 1);
    logclient::reset_location_for_tests();
    return root;
}

// Feeder - the proxy's side of one scan.
struct Feeder {
    zod::ZOZUConn *agent = nullptr;
    std::string content;
    size_t pos = 0;
    size_t chunk = 4096;
    int dataRequests = 0, timers = 0;
    int failAfterRequests = -1;  // answer -1 to the n-th data request
    int badBlockAt = -1;         // give the n-th block with a bad data type
    std::function<void(Feeder &)> onRequest;

    static int Callback(void *context, zod::ZOZU_CALLBACK_TAG_T tag, int)
    {
        auto *f = static_cast<Feeder *>(context);
        if (tag == zod::E_ZOZU_CB_TIMER) {
            ++f->timers;
            return 0;
        }
        ++f->dataRequests;
        if (f->failAfterRequests >= 0 && f->dataRequests > f->failAfterRequests)
            return -1;
        if (f->onRequest)
            f->onRequest(*f);
        size_t n = std::min(f->chunk, f->content.size() - f->pos);
        unsigned char *data = n ? reinterpret_cast<unsigned char *>(f->content.data() + f->pos) : nullptr;
        f->pos += n;
        zod::DATA_TYPE_T type =
            f->dataRequests == f->badBlockAt ? static_cast<zod::DATA_TYPE_T>(4) : zod::UNSPECIFIED;
        return f->agent->InputData(data, static_cast<int>(n), type, zod::NOCRLF) == 0 ? 0 : -1;
    }
    void Attach(zod::ZOZUConn *a)
    {
        agent = a;
        a->SetValue(reinterpret_cast<void *>(&Feeder::Callback), zod::ZOZU_CALLBACK_FN);
        a->SetValue(this, zod::ZOZU_CALLBACK_CONTEXT);
    }
};

// read_back - everything ReadRetData gives.
inline std::string read_back(zod::ZOZUConn *a)
{
    std::string out;
    return DrainRetData(a, out, 3000) < 0 ? "<read error>" : out;
}

// count_files - entries of dir whose name starts with prefix.
inline size_t count_files(const fs::path &dir, const std::string &prefix,
                          std::vector<fs::path> *found = nullptr)
{
    size_t n = 0;
    for (auto &e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind(prefix, 0) == 0) {
            ++n;
            if (found)
                found->push_back(e.path());
        }
    }
    return n;
}

}  // namespace qdatest

#endif
