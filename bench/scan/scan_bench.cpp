// scan_bench - what scanning through the engine agent costs.
//
// In one process, over the same bytes: MB/s and microseconds per object of
// QdaConn (pull mode, 16 KiB chunks, as a proxy feeds it) beside a plain
// libclamav scan of memory with the same signatures and options.  Then, with
// hyperfine, whole runs of this program in scan-only mode beside clamscan
// over the same files (engine start-up included on both sides).
//
//   scan_bench            build a corpus, run everything, print ratios
//   scan_bench --scan F.. scan files through QdaConn and exit (hyperfine)
#include <clamav.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QdaConn.h"
#include "Reporter.h"
#include "Rule.h"
#include "getlocation.h"
#include "zozu/logging.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using zod::ConnConfig;
using zod::DONT_USE;
using zod::E_ZOZU_AGT_QDA;
using zod::E_ZOZU_CB_DATAREQ;
using zod::E_ZOZU_HTTP;
using zod::LibConfig;
using zod::NOCRLF;
using zod::Rule;
using zod::UNSPECIFIED;
using zod::USE_ORIG;
using zod::ZOZU_CALLBACK_CONTEXT;
using zod::ZOZU_CALLBACK_FN;
using zod::ZOZU_CALLBACK_TAG_T;
using zod::ZOZUConn;

namespace fs = std::filesystem;

// Hands out no reporter instance, and the line below gives RVSendLog an empty body, so the agent
// in this program has no reporter object to use and its log events go nowhere.
AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}
void zozu::RVSendLog(EVENT_T, const char *, ...) {}

namespace {

// BenchConfig - the agent's settings from a map.
class BenchConfig : public LibConfig {
public:
    // pOrigConfig is made non-null by pointing it at a static byte; it is not a real ConnConfig.
    BenchConfig()
    {
        static char sentinel;
        pOrigConfig = reinterpret_cast<ConnConfig *>(&sentinel);
    }
    // FindRule reads the agent's settings from here, each key with its full list of values.
    std::map<std::string, std::vector<std::string>> values = {
        {"scan-files", {"comp-standard"}}, {"badcontent-handling", {"reject"}}, {"max-scan-mem", {"51200"}}};

protected:
    // An absent key gives false; a present one sets the rule's attribute to the key and replaces
    // its values with the whole stored list.
    bool FindRule(const std::string &key, Rule &out) override
    {
        auto it = values.find(key);
        if (it == values.end())
            return false;
        std::string k = key;
        out.SetAttribute(k);
        out.GetValues() = it->second;
        return true;
    }
};

// Shared by qda_scan and feed: the agent to push into, the borrowed object being scanned, and how
// many of its bytes have gone in so far.
struct Feed {
    ZOZUConn *agent;
    const std::string *content;
    size_t pos;
};

// Answers only data requests, each with the next slice of at most 16384 bytes. A 40000-byte object
// goes in as 16384, 16384 and 7232 bytes; once pos reaches the end, a null pointer with length 0
// is passed. A nonzero InputData result becomes -1.
int feed(void *context, ZOZU_CALLBACK_TAG_T tag, int)
{
    auto *f = static_cast<Feed *>(context);
    if (tag != E_ZOZU_CB_DATAREQ)
        return 0;
    // pos is never advanced past size, so this subtraction cannot wrap.
    size_t n = std::min<size_t>(16384, f->content->size() - f->pos);
    auto *data =
        n ? reinterpret_cast<unsigned char *>(const_cast<char *>(f->content->data() + f->pos)) : nullptr;
    f->pos += n;
    return f->agent->InputData(data, static_cast<int>(n), UNSPECIFIED, NOCRLF) == 0 ? 0 : -1;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Tree - a private installation tree with the project's signatures.
fs::path make_tree()
{
    // mkdtemp fills in the X's in place; the tree holds etc/dat as a link to the signatures and an
    // empty tmp. TARVENS is pointed at the root before the location is reset.
    char tmpl[] = "/tmp/scan-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        exit(1);
    fs::path root = tmpl;
    fs::create_directories(root / "usr/local/etc");
    fs::create_directory_symlink(SCAN_BENCH_DAT, root / "usr/local/etc/dat");
    fs::create_directories(root / "tmp");
    setenv("TARVENS", root.c_str(), 1);
    logclient::reset_location_for_tests();
    return root;
}

// cfg's address goes to the agent, so cfg must outlive it; a null agent or a nonzero IsEnabled
// ends the process.
std::unique_ptr<ZOZUConn> make_agent(BenchConfig &cfg)
{
    std::unique_ptr<ZOZUConn> a(ZOZUConn::InitScanner(E_ZOZU_AGT_QDA, &cfg));
    if (!a || a->IsEnabled() != 0) {
        fprintf(stderr, "scan_bench: the engine agent could not be initialised\n");
        exit(1);
    }
    return a;
}

// qda_scan - every object once through the agent; false on a scan failure.
bool qda_scan(ZOZUConn *a, const std::vector<std::string> &objects)
{
    // The callback and its context are registered once; f is reused, reset per object. A scan
    // counts as done when ScanData returns USE_ORIG or DONT_USE, whatever the verdict; the first
    // other result stops the loop.
    Feed f{a, nullptr, 0};
    a->SetValue(reinterpret_cast<void *>(&feed), ZOZU_CALLBACK_FN);
    a->SetValue(&f, ZOZU_CALLBACK_CONTEXT);
    char path[] = "http://bench/object.bin";
    for (const auto &o : objects) {
        f.content = &o;
        f.pos = 0;
        if (a->SetUpScan(path, E_ZOZU_HTTP, nullptr) != 0)
            return false;
        int r = a->ScanData();
        if (r != USE_ORIG && r != DONT_USE)
            return false;
    }
    return true;
}

// Direct - libclamav alone, loaded with the same signatures and options.
struct Direct {
    cl_engine *engine = nullptr;
    Direct()
    {
        // Any failure to create, load or compile the engine ends the process.
        cl_init(CL_INIT_DEFAULT);
        engine = cl_engine_new();
        unsigned sigs = 0;
        if (engine)
            cl_engine_set_num(engine, CL_ENGINE_DISABLE_CACHE, 1);  // as libquenda: every scan does the work
        if (!engine || cl_load(SCAN_BENCH_DAT, engine, &sigs, CL_DB_STDOPT) != CL_SUCCESS ||
            cl_engine_compile(engine) != CL_SUCCESS)
            exit(1);
    }
    ~Direct() { cl_engine_free(engine); }
    // Empty objects are skipped here, unlike the agent path; the scan result and any match name
    // are discarded.
    void scan(const std::vector<std::string> &objects)
    {
        cl_scan_options o{};
        o.general = CL_SCAN_GENERAL_ALLMATCHES;
        o.parse = ~0u & ~static_cast<unsigned>(CL_SCAN_PARSE_MAIL);
        for (const auto &obj : objects) {
            if (obj.empty())
                continue;
            cl_fmap_t *map = cl_fmap_open_memory(obj.data(), obj.size());
            const char *name = nullptr;
            unsigned long scanned = 0;
            cl_scanmap_callback(map, "object.bin", &name, &scanned, engine, &o, nullptr);
            cl_fmap_close(map);
        }
    }
};

// For 4 objects of 8 MiB over 3 rounds in 2 s: 100663296 bytes give 50.3 MB/s, and 12 objects give
// 166667 us each.
struct Result {
    double seconds;
    size_t bytes, objects;
    double mbps() const { return bytes / seconds / 1e6; }
    double usPerObject() const { return seconds * 1e6 / objects; }
};

// The byte total is taken once; the first call is untimed, then rounds calls are timed together
// and the totals scaled by rounds.
template <class F>
Result measure(const std::vector<std::string> &objects, int rounds, F scan)
{
    size_t bytes = 0;
    for (auto &o : objects)
        bytes += o.size();
    scan();  // warm up (clean-file cache, page cache)
    auto t = Clock::now();
    for (int i = 0; i < rounds; ++i)
        scan();
    return {seconds_since(t), bytes * rounds, objects.size() * rounds};
}

// The same seed always yields the same bytes, so agent and direct scan identical content; each
// byte is the low 8 bits of one generator output.
std::vector<std::string> make_objects(size_t count, size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::string> out(count, std::string(size, '\0'));
    for (auto &o : out)
        for (auto &c : o)
            c = static_cast<char>(rng() & 0xff);
    return out;
}

// Files start at argv[2], after "--scan". A file that cannot be read becomes an empty object. The
// agent is shut down and freed before its tree is removed.
int scan_files(int argc, char **argv)
{
    fs::path root = make_tree();
    BenchConfig cfg;
    auto a = make_agent(cfg);
    std::vector<std::string> objects;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        objects.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool ok = qda_scan(a.get(), objects);
    a->Shutdown();
    a.reset();
    fs::remove_all(root);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == "--scan")
        return scan_files(argc, argv);

    fs::path root = make_tree();
    BenchConfig cfg;
    auto agent = make_agent(cfg);
    Direct direct;

    // Sizes: 8u << 20 is 8388608 bytes, 64u << 10 is 65536.
    struct Load {
        const char *label;
        std::vector<std::string> objects;
        int rounds;
    } loads[] = {
        {"large (4 x 8 MiB, past the memory cache)", make_objects(4, 8u << 20, 1), 3},
        {"medium (200 x 64 KiB)", make_objects(200, 64u << 10, 2), 3},
        {"small (5000 x 200 B)", make_objects(5000, 200, 3), 3},
    };
    printf("%-44s %12s %12s %12s %12s %8s\n", "load", "agent MB/s", "direct MB/s", "agent us/obj",
           "direct us/obj", "ratio");
    for (auto &l : loads) {
        // qda_scan's result is ignored while timing.
        Result q = measure(l.objects, l.rounds, [&] { qda_scan(agent.get(), l.objects); });
        Result d = measure(l.objects, l.rounds, [&] { direct.scan(l.objects); });
        // The ratio compares total seconds over the same bytes: above 1 means the agent took
        // longer.
        printf("%-44s %12.1f %12.1f %12.1f %12.1f %8.2f\n", l.label, q.mbps(), d.mbps(), q.usPerObject(),
               d.usPerObject(), q.seconds / d.seconds);
    }
    printf("(ratio: agent time / direct libclamav time over the same bytes)\n\n");
    // The agent is shut down and freed here, but root stays, since the hyperfine files are written
    // under it.
    agent->Shutdown();
    agent.reset();

    // Whole runs against clamscan, engine start-up included on both sides.
    fs::path files = root / "files";
    fs::create_directories(files);
    std::vector<std::string> names;
    auto corpus = make_objects(40, 256u << 10, 4);
    for (size_t i = 0; i < corpus.size(); ++i) {
        fs::path p = files / ("f" + std::to_string(i) + ".bin");
        std::ofstream(p, std::ios::binary) << corpus[i];
        names.push_back(p.string());
    }
    std::string list;
    for (auto &n : names)
        list += " " + n;
    // readlink does not add a terminator; a failure (-1) leaves an empty path.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    // hyperfine runs each command without a shell (-N), so the single quotes only group each
    // command for hyperfine; the file names come from the mkdtemp root and "f<i>.bin".
    std::string cmd = "hyperfine --warmup 1 --runs 5 --style basic -N"
                      " -n quenda-agent '" +
                      std::string(self) + " --scan" + list +
                      "'"
                      " -n clamscan 'clamscan --no-summary --quiet -d " SCAN_BENCH_DAT +
                      list + "'";
    printf("hyperfine: 40 files of 256 KiB, agent program vs clamscan\n");
    fflush(stdout);
    int rc = system(cmd.c_str());
    fs::remove_all(root);
    // Status 0 whenever hyperfine exited normally, whatever its exit code; 1 only when it ended
    // otherwise.
    return WIFEXITED(rc) ? 0 : 1;
}
