/* dududid_bench - what decomposing and rebuilding mail costs.
 *
 * For a message with one 25 MB base64 attachment and a message of 250
 * base64 parts: MB/s of decomposition into part files and of the rebuild
 * (decomposition and then one part replaced by a notice, into /dev/null,
 * timed together), beside munpack unpacking
 * the same file and beside a plain copy of the file (the floor of a
 * rebuild).  Then peak memory (maximum resident set) of a decomposition
 * against message size, beside munpack's: it must stay flat as the message
 * grows.  Every run is a child process measured with wait4, interleaved,
 * seven times; medians and spreads are printed.
 *   dududid_bench [runs]   (default 7) */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Reporter.h"
#include "dududid/mimemsg.h"
#include "internal.h"
#include "zozu/logging.h"

using evrep::AbstractReporter;
using evrep::Reporter;

AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}
void zozu::RVSendLog(EVENT_T, const char *, ...) {}

namespace {

namespace fs = std::filesystem;
using namespace dududid;

std::string g_dir;

struct Sample {
    double seconds;
    long maxRssKb;
};

/* measured - run fn in a child process; its wall time and peak memory. */
Sample measured(const std::function<int()> &fn)
{
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "dududid_bench: a measured run failed (status %d)\n", status);
        exit(1);
    }
    return {s, ru.ru_maxrss};
}

/* base64Lines - data in base64, 76 characters a line. */
std::string base64Lines(const std::string &data)
{
    std::string enc = base64Encode(reinterpret_cast<const unsigned char *>(data.data()), data.size());
    std::string out;
    out.reserve(enc.size() + enc.size() / 76 + 1);
    for (size_t i = 0; i < enc.size(); i += 76)
        out.append(enc, i, 76).push_back('\n');
    return out;
}

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng());
    return s;
}

/* writeMessage - a multipart message with `parts` attachments of `each` bytes. */
void writeMessage(const std::string &path, int parts, size_t each)
{
    std::ofstream f(path, std::ios::binary);
    f << "From: bench@example.org\nSubject: bench\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"bench-boundary\"\n\n"
         "--bench-boundary\nContent-Type: text/plain\nContent-Transfer-Encoding: 7bit\n\nSee attached.\n";
    std::string block = base64Lines(randomBytes(each, 7));
    for (int i = 0; i < parts; i++)
        f << "\n--bench-boundary\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
             "Content-Disposition: attachment; filename=\"file"
          << i << ".bin\"\n\n"
          << block;
    f << "\n--bench-boundary--\n";
}

/* makeMessage - a multipart message with `parts` attachments of `each`
 * bytes; written by a child, so that the measuring process stays small
 * (a child's peak memory counts the pages it was forked with). */
std::string makeMessage(const std::string &path, int parts, size_t each)
{
    measured([&] {
        writeMessage(path, parts, each);
        return 0;
    });
    return path;
}

/* decompose - decompose (and optionally rebuild) path in this process. */
int decompose(const std::string &path, bool rebuild)
{
    std::string dest = g_dir + "/dest-" + std::to_string(getpid());
    if (mkdir(dest.c_str(), 0700) != 0)
        return 1;
    FILE *in = fopen(path.c_str(), "r");
    if (!in)
        return 1;
    unMimeCmd cmd{};
    cmd.destDir = dest.data();
    mimeMsg msg = nullptr;
    int r = unmimeFromStream(in, &cmd, &msg);
    if (r != eOkay || !msg)
        return 1;
    if (rebuild) {
        std::string f = msg->parts[msg->numParts - 1].fileName;
        MimeCleanStruct plan{f.data(), EInfected, nullptr, nullptr};
        parseCleanPlan(msg, &plan);
        FILE *out = fopen("/dev/null", "w");
        r = cleanMessageIntoStream(msg, nullptr, "bench", out);
        fclose(out);
        if (r != eReplacements)
            return 1;
    }
    unmimeClose(&msg);
    fclose(in);
    return 0;
}

/* copyFile - read the file and write it to /dev/null in 64 KiB blocks. */
int copyFile(const std::string &path)
{
    int in = open(path.c_str(), O_RDONLY), out = open("/dev/null", O_WRONLY);
    char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, n) != n)
            return 1;
    close(in);
    close(out);
    return n < 0;
}

/* munpack - munpack's unpacking of the file into a fresh directory. */
int munpack(const std::string &path)
{
    std::string dir = g_dir + "/munpack-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("munpack", "munpack", "-q", "-C", dir.c_str(), path.c_str(), static_cast<char *>(nullptr));
    _exit(127);
}

struct Stat {
    double median, spread;
};

Stat stat(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    double med = v[v.size() / 2];
    return {med, med > 0 ? (v.back() - v.front()) / med * 100 : 0};
}

void cleanup()
{
    for (auto &e : fs::directory_iterator(g_dir))
        if (e.is_directory())
            fs::remove_all(e.path());
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 7;
    if (runs < 1)
        runs = 7;
    char tmpl[] = "/tmp/dududid-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    g_dir = tmpl;
    bool haveMunpack = system("command -v munpack >/dev/null 2>&1") == 0;
    if (!haveMunpack)
        printf("munpack is not installed: its column is skipped\n");

    struct Case {
        const char *label;
        std::string path;
    } cases[] = {
        {"one 25 MB base64 attachment", makeMessage(g_dir + "/big.eml", 1, 25u << 20)},
        {"250 parts (249 of 20 KB)", makeMessage(g_dir + "/many.eml", 249, 20u << 10)},
    };
    printf("%-30s %12s %12s %12s %12s %10s %10s\n", "message", "decompose", "dec+rebuild", "munpack", "copy",
           "dec/munp", "dec+reb/copy");
    for (const auto &c : cases) {
        double mb = fs::file_size(c.path) / 1e6;
        std::vector<double> dec, reb, mun, cpy;
        for (int i = 0; i < runs; i++) {
            dec.push_back(mb / measured([&] { return decompose(c.path, false); }).seconds);
            reb.push_back(mb / measured([&] { return decompose(c.path, true); }).seconds);
            if (haveMunpack)
                mun.push_back(mb / measured([&] { return munpack(c.path); }).seconds);
            cpy.push_back(mb / measured([&] { return copyFile(c.path); }).seconds);
            cleanup();
        }
        Stat d = stat(dec), r = stat(reb), m = haveMunpack ? stat(mun) : Stat{0, 0}, k = stat(cpy);
        printf("%-30s %7.1f MB/s %7.1f MB/s %7.1f MB/s %7.1f MB/s %9.2fx %9.2fx\n", c.label, d.median,
               r.median, m.median, k.median, m.median > 0 ? d.median / m.median : 0, r.median / k.median);
        printf("%-30s %9.0f %% %10.0f %% %10.0f %% %10.0f %%   (spread: max-min over median)\n", "", d.spread,
               r.spread, m.spread, k.spread);
    }

    printf("\npeak memory (max RSS) of one decomposition against message size\n");
    printf("%-12s %14s %14s\n", "message", "decompose", "munpack");
    for (size_t size : {5u << 20, 25u << 20, 100u << 20}) {
        std::string path = makeMessage(g_dir + "/mem.eml", 1, size);
        std::vector<double> ours, theirs;
        for (int i = 0; i < 3; i++) {
            ours.push_back(measured([&] { return decompose(path, true); }).maxRssKb);
            if (haveMunpack)
                theirs.push_back(measured([&] { return munpack(path); }).maxRssKb);
            cleanup();
        }
        printf("%6.0f MB    %10.0f KiB %10.0f KiB\n", fs::file_size(path) / 1e6, stat(ours).median,
               haveMunpack ? stat(theirs).median : 0.0);
    }
    fs::remove_all(g_dir);
    return 0;
}
