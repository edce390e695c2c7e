/* mimeplugin_bench - the MIME plug-in through a scan policy, per message
 * shape: messages/s, MB/s and the process's peak memory, beside munpack
 * unpacking the same file.
 *
 * Shapes: a 20 KB text message; a 2 MB and a 20 MB base64 attachment; a
 * message of 200 small parts.  Rows, run interleaved:
 *   clean    - the message through a policy with EFMTmime, the default
 *              format plug-in (header texts) and the test actor (parts),
 *              every piece to the test scanner; unchanged;
 *   rebuild  - the same with the test actor replacing one part by a
 *              warning, so the message is rebuilt and written out;
 *   munpack  - Debian's munpack unpacking the file (a process per run).
 * Each shape runs in its own process (the binary runs itself with the
 * shape's name), so that the peak memory printed is that shape's. */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "formatpluginbench.h"
#include "support/MemoryStream.h"

namespace fs = std::filesystem;
using formatbench::median;
using formatbench::Row;
using formatbench::run;
using rulebook::JOXScanPolicy;

namespace {

/* Base64 - lines of 76 characters. */
std::string Base64(const std::string &data)
{
    static const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t line = 0;
    for (size_t i = 0; i < data.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size())
            v |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (i + 2 < data.size())
            v |= static_cast<unsigned char>(data[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < data.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < data.size() ? digits[v & 63] : '=';
        if ((line += 4) >= 76) {
            out += "\n";
            line = 0;
        }
    }
    return out + "\n";
}

std::string Header(const std::string &type)
{
    return "From: Sender <s@example.org>\nTo: r@example.org\nSubject: bench\nDate: Thu, 17 Dec 2026 06:00:00 "
           "+0000\n"
           "MIME-Version: 1.0\nContent-Type: " +
           type + "\n\n";
}

std::string Text(size_t bytes)
{
    std::string line = "The quick brown fox jumps over the lazy dog, and some more words follow here.\n";
    std::string out;
    while (out.size() < bytes)
        out += line;
    return out;
}

std::string Binary(size_t bytes)
{
    std::string out(bytes, '\0');
    unsigned v = 12345;
    for (char &c : out) {
        v = v * 1103515245u + 12345u;
        c = static_cast<char>(v >> 16);
    }
    return out;
}

/* Shape - the message of one shape; the marked part carries the word that
 * the rebuild row replaces. */
std::string Shape(const std::string &name)
{
    const std::string mixed = "multipart/mixed; boundary=\"B\"";
    if (name == "text20k")
        return Header("text/plain; charset=us-ascii") + Text(20 * 1024 - 200) + "marker-virus\n";
    if (name == "att2m" || name == "att20m") {
        size_t size = (name == "att2m" ? 2 : 20) * 1024 * 1024;
        return Header(mixed) + "--B\nContent-Type: text/plain\n\nsee attached, marker-virus\n" +
               "--B\nContent-Type: application/octet-stream; name=\"data.bin\"\nContent-Transfer-Encoding: "
               "base64\n\n" +
               Base64(Binary(size)) + "--B--\n";
    }
    std::string out = Header(mixed);
    for (int i = 0; i < 200; ++i)
        out += "--B\nContent-Type: text/plain; name=\"part" + std::to_string(i) + ".txt\"\n\n" + Text(2000) +
               (i == 100 ? "marker-virus\n" : "");
    return out + "--B--\n";
}

int RunShape(const std::string &name, const char *self)
{
    (void)self;
    char pattern[] = "/tmp/mimeplugin_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    fs::path dir = pattern;
    std::string bytes = Shape(name);
    fs::path file = dir / "bench.eml";
    std::ofstream(file, std::ios::binary) << bytes;
    double megabytes = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);

    // One loader per process: the test actor takes the parts (it runs the
    // scanners over them as the default format object does, and answers the
    // replacement of the rebuild row); header texts go to the default one.
    formatbench::Policies policies;
    if (!policies.Open(dir, {{BENCH_MIME_PATH, "EFMTmime.so"},
                             {BENCH_DEFAULT_PATH, "EFMTdefault.so"},
                             {BENCH_SCANNER_PATH, "ESCANtest.so"},
                             {BENCH_ACTOR_PATH, "EFMTactor.so"},
                             {BENCH_RULEBOOK_TEXTS, "rulebook_eng.xml"},
                             {BENCH_MIME_TEXTS, "mimemsg_eng.xml"}})) {
        std::fprintf(stderr, "mimeplugin_bench: the loader or a policy did not load\n");
        return 1;
    }
    auto through = [&bytes](JOXScanPolicy *policy, bool rebuilt) {
        MemoryStream message(bytes);
        MemoryStream output;
        bool ok = policy->SetInputStream(message, "JOXMIMEMsg");
        policy->SetOutputStream(output);
        ok = ok && policy->Scan();
        policy->ReleaseStream();
        return ok && (output.size() > 0) == rebuilt;
    };
    fs::path out = dir / "out";
    std::vector<Row> rows = {
        {"clean", [&] { return through(policies.clean, false); }, {}},
        {"rebuild", [&] { return through(policies.replace, true); }, {}},
        {"munpack",
         [&] {
             fs::remove_all(out);
             fs::create_directory(out);
             return run({"munpack", "-q", "-t", "-C", out.string(), file.string()});
         },
         {}},
    };
    int runs = megabytes > 10 ? 5 : 15;
    if (!formatbench::interleave(rows, runs, "mimeplugin_bench: " + name))
        return 1;
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    for (const Row &row : rows) {
        double m = median(row.times);
        std::printf("%-8s %8.2f MB  %-8s %10.1f msg/s %9.1f MB/s", name.c_str(), megabytes, row.name, 1.0 / m,
                    megabytes / m);
        if (&row == &rows[2])
            std::printf("   peak RSS of the in-process rows %.1f MB\n", usage.ru_maxrss / 1024.0);
        else
            std::printf("   x%.2f munpack\n", median(rows[2].times) / m);
    }
    fs::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        return RunShape(argv[1], argv[0]);
    std::printf("median of interleaved runs; ratios are throughput against munpack of the same file\n");
    for (const char *shape : {"text20k", "att2m", "att20m", "parts200"})
        if (!run({argv[0], shape}, false))
            return 1;
    return 0;
}
