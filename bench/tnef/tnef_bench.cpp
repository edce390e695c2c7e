/* tnef_bench - MB/s of the TNEF plug-in against Debian's tnef on one file.
 *
 * The file (about 5 MB: 20 attachments and a 1 MB compressed RTF body) is
 * made by our generator.  Rows, run interleaved several times each:
 *   plug-in, clean    - the file through a scan policy (loader, TNEF
 *                       container, every part to the test scanner), in process;
 *   plug-in, rebuild  - the same with one attachment replaced by a warning
 *                       text, so that the stream is rebuilt and written back;
 *   tnef -C           - Debian's tnef extracting every attachment and the
 *                       body into a directory (a process per run).
 * Prints median and spread of each row and the ratios of the medians. */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "JOXRulebook.h"
#include "JOXScanPolicy.h"
#include "support/MemoryStream.h"

namespace fs = std::filesystem;

using rulebook::JOXRulebook;
using rulebook::JOXScanPolicy;

namespace {

/* seconds - wall time of one call. */
double seconds(const std::function<void()>& fn)
{
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/* run - a program with arguments, its output discarded; true on status 0.
 * posix_spawn, not fork: a fork would leave this process's heap
 * copy-on-write and charge the next in-process row for the page faults. */
bool run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return failed == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Row {
    const char* name;
    std::function<bool()> once;
    std::vector<double> times;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main()
{
    char pattern[] = "/tmp/tnef_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    fs::path dir = pattern;
    fs::path file = dir / "bench.tnef";
    if (!run({"/usr/bin/python3", BENCH_GENERATOR, "bench", file.string(), "5"})) {
        std::fprintf(stderr, "tnef_bench: the generator failed\n");
        return 1;
    }
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double megabytes = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);

    fs::path plugins = dir / "plugins";
    fs::create_directory(plugins);
    fs::copy_file(BENCH_TNEF_PATH, plugins / "EFMTtnef.so");
    fs::copy_file(BENCH_DEFAULT_PATH, plugins / "EFMTdefault.so");
    fs::copy_file(BENCH_ACTOR_PATH, plugins / "EFMTactor.so");
    fs::copy_file(BENCH_SCANNER_PATH, plugins / "ESCANtest.so");
    fs::copy_file(BENCH_RULEBOOK_TEXTS, plugins / "rulebook_eng.xml");
    fs::copy_file(BENCH_TNEF_TEXTS, plugins / "tnef_eng.xml");
    std::ofstream(dir / "clean.xml") << "<Policy name=\"c\" maxdepth=\"8\"><TestScanner>"
                                        "<Word text=\"needle-not-present\" name=\"N\" action=\"log\"/>"
                                        "</TestScanner></Policy>";
    std::ofstream(dir / "replace.xml") << "<Policy name=\"r\" maxdepth=\"8\"><TestScanner>"
                                          "<Word text=\"marker-virus\" name=\"M\" action=\"replace\"/>"
                                          "</TestScanner></Policy>";
    setenv("JOX_LANG", "en", 1);
    std::wstring wdir = plugins.wstring();
    JOXRulebook* loader = JOXRulebook::Create(wdir.c_str());
    auto* clean = reinterpret_cast<JOXScanPolicy*>(loader->CreateScanPolicy());
    auto* replace = reinterpret_cast<JOXScanPolicy*>(loader->CreateScanPolicy());
    if (loader->LoadedOK()->IsError() || !clean->LoadXMLFromFile((dir / "clean.xml").c_str()) ||
        !replace->LoadXMLFromFile((dir / "replace.xml").c_str())) {
        std::fprintf(stderr, "tnef_bench: the loader or a policy did not load\n");
        return 1;
    }
    auto through = [&bytes](JOXScanPolicy* policy, bool rebuilt) {
        MemoryStream message(bytes, IJOXStreamTransport::RB_BINARY);
        bool ok = policy->SetInputStream(message, "JOXTNEFMsg") && policy->Scan();
        policy->ReleaseStream();
        return ok && (message.Bytes() != bytes) == rebuilt;
    };
    fs::path out = dir / "out";
    std::vector<Row> rows = {
        {"plug-in, clean", [&] { return through(clean, false); }, {}},
        {"plug-in, rebuild", [&] { return through(replace, true); }, {}},
        {"tnef -C", [&] {
             fs::remove_all(out);
             fs::create_directory(out);
             return run({"tnef", "-C", out.string(), "--save-body=body", file.string()});
         }, {}},
    };
    const int kRuns = 15;
    for (int i = 0; i < kRuns; ++i) {
        for (Row& row : rows) {
            bool ok = true;
            row.times.push_back(seconds([&] { ok = row.once(); }));
            if (!ok) {
                std::fprintf(stderr, "tnef_bench: %s failed\n", row.name);
                return 1;
            }
        }
    }
    std::printf("input: %.2f MB, 20 attachments, 1 MB of RTF compressed; %d interleaved runs each\n", megabytes,
                kRuns);
    std::printf("%-18s %10s %10s %10s\n", "path", "MB/s med", "MB/s min", "MB/s max");
    for (const Row& row : rows) {
        auto [fast, slow] = std::minmax_element(row.times.begin(), row.times.end());
        std::printf("%-18s %10.1f %10.1f %10.1f\n", row.name, megabytes / median(row.times), megabytes / *slow,
                    megabytes / *fast);
    }
    double peer = median(rows[2].times);
    std::printf("ratio plug-in clean / tnef (throughput): %.2f\n", peer / median(rows[0].times));
    std::printf("ratio plug-in rebuild / tnef (throughput): %.2f\n", peer / median(rows[1].times));
    clean->Release();
    replace->Release();
    loader->Release();
    fs::remove_all(dir);
    return 0;
}
