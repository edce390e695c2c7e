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
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formatpluginbench.h"
#include "support/MemoryStream.h"

using joxsdk::IJOXStreamTransport;

namespace fs = std::filesystem;
using formatbench::median;
using formatbench::Row;
using formatbench::run;
using rulebook::JOXScanPolicy;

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

    formatbench::Policies policies;
    if (!policies.Open(dir, {{BENCH_TNEF_PATH, "EFMTtnef.so"},
                             {BENCH_DEFAULT_PATH, "EFMTdefault.so"},
                             {BENCH_ACTOR_PATH, "EFMTactor.so"},
                             {BENCH_SCANNER_PATH, "ESCANtest.so"},
                             {BENCH_RULEBOOK_TEXTS, "rulebook_eng.xml"},
                             {BENCH_TNEF_TEXTS, "tnef_eng.xml"}})) {
        std::fprintf(stderr, "tnef_bench: the loader or a policy did not load\n");
        return 1;
    }
    auto through = [&bytes](JOXScanPolicy *policy, bool rebuilt) {
        MemoryStream message(bytes, IJOXStreamTransport::RB_BINARY);
        bool ok = policy->SetInputStream(message, "JOXTNEFMsg") && policy->Scan();
        policy->ReleaseStream();
        return ok && (message.Bytes() != bytes) == rebuilt;
    };
    fs::path out = dir / "out";
    std::vector<Row> rows = {
        {"plug-in, clean", [&] { return through(policies.clean, false); }, {}},
        {"plug-in, rebuild", [&] { return through(policies.replace, true); }, {}},
        {"tnef -C",
         [&] {
             fs::remove_all(out);
             fs::create_directory(out);
             return run({"tnef", "-C", out.string(), "--save-body=body", file.string()});
         },
         {}},
    };
    const int kRuns = 15;
    if (!formatbench::interleave(rows, kRuns, "tnef_bench:"))
        return 1;
    std::printf("input: %.2f MB, 20 attachments, 1 MB of RTF compressed; %d interleaved runs each\n",
                megabytes, kRuns);
    std::printf("%-18s %10s %10s %10s\n", "path", "MB/s med", "MB/s min", "MB/s max");
    for (const Row &row : rows) {
        auto [fast, slow] = std::minmax_element(row.times.begin(), row.times.end());
        std::printf("%-18s %10.1f %10.1f %10.1f\n", row.name, megabytes / median(row.times),
                    megabytes / *slow, megabytes / *fast);
    }
    double peer = median(rows[2].times);
    std::printf("ratio plug-in clean / tnef (throughput): %.2f\n", peer / median(rows[0].times));
    std::printf("ratio plug-in rebuild / tnef (throughput): %.2f\n", peer / median(rows[1].times));
    fs::remove_all(dir);
    return 0;
}
