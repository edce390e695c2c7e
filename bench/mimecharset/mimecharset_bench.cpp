/* mimecharset_bench - decode speed of the MIME charset decoders beside
 * Python's codecs on the same bytes.
 *
 * Python writes the inputs (1 MB each of Shift_JIS, ISO-2022-JP and
 * windows-1251 text, and a header of 100 encoded words in four charsets);
 * each round times our decoding (a composite decoder per body, as the
 * plug-in makes one per part, with the Shift-JIS table held as a message
 * object holds it) and then Python's, interleaved.  Each side takes the
 * fastest of several decodes per round; the rounds give the median and the
 * spread of MB/s, and the ratio of the medians. */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "MIMEHeaderDecoder.h"
#include "MIMEProtocolJapanese.h"

using namespace mimecharset;

namespace {

const int kRounds = 7;

struct Input {
    const char *label;
    const char *file;
    const char *pyKind;
    const char *contentType;  // null for a header value
    int reps;
};

const Input kInputs[] = {
    {"Shift_JIS body 1 MB", "sjis.bin", "cp932", "text/plain; charset=Shift_JIS", 5},
    {"ISO-2022-JP body 1 MB", "jis.bin", "iso2022_jp", "text/plain; charset=ISO-2022-JP", 5},
    {"windows-1251 body 1 MB", "cp1251.bin", "cp1251", "text/plain; charset=windows-1251", 5},
    {"header, 100 encoded words", "header.txt", "header", nullptr, 200},
};

/* Run - a command's standard output. */
std::string Run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    if (pclose(p) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return out;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* Ours - fastest of reps decodes, in seconds. */
double Ours(const Input &input, const std::string &data)
{
    double best = 1e9;
    std::string entity;
    if (input.contentType != nullptr)
        entity = std::string("Content-Type: ") + input.contentType + "\nContent-Transfer-Encoding: 8bit\n\n" +
                 data;
    mimekit::DwBodyPart part{mimekit::DwString(entity.data(), entity.size())};
    part.Parse();
    size_t produced = 0;
    for (int i = 0; i < input.reps; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (input.contentType != nullptr) {
            CCompositeMessageDecoder decoder(true);
            decoder.SetMessage(part);
            if (!decoder.CanDecodeASCII() && decoder.CanDecodeUnicode()) {
                decoder.DecodeBodyUnicode();
                produced = decoder.Size();
            }
        } else {
            CMIMEProtocolHeaderDecoder decoder(data.c_str(), "");
            decoder.DecodeHeaderString();
            produced = decoder.DecodedLength();
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
    }
    if (produced == 0) {
        std::fprintf(stderr, "%s: nothing decoded\n", input.label);
        std::exit(1);
    }
    return best;
}

struct Stats {
    double median, low, high;
};

Stats Summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main()
{
    char dirTemplate[] = "/tmp/mimecharset_bench.XXXXXX";
    const char *dir = mkdtemp(dirTemplate);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string py = std::string("/usr/bin/python3 ") + BENCH_PYCODECS;
    Run(py + " gen " + dir);
    ConstructSJISTable();  // held as a message object holds it

    std::printf("%-28s %22s %22s %8s\n", "input", "ours MB/s (min-max)", "python MB/s (min-max)", "ratio");
    for (const Input &input : kInputs) {
        const std::string path = std::string(dir) + "/" + input.file;
        const std::string data = ReadFile(path);
        const double mb = static_cast<double>(data.size()) / (1 << 20);
        std::vector<double> ours, python;
        for (int round = 0; round < kRounds; ++round) {
            ours.push_back(mb / Ours(input, data));
            std::ostringstream cmd;
            cmd << py << " time " << path << " " << input.pyKind << " " << input.reps;
            python.push_back(mb / std::stod(Run(cmd.str())));
        }
        Stats o = Summarise(ours), p = Summarise(python);
        char a[64], b[64];
        std::snprintf(a, sizeof a, "%.1f (%.1f-%.1f)", o.median, o.low, o.high);
        std::snprintf(b, sizeof b, "%.1f (%.1f-%.1f)", p.median, p.low, p.high);
        std::printf("%-28s %22s %22s %7.2fx\n", input.label, a, b, o.median / p.median);
        std::remove(path.c_str());
    }
    DestroySJISTable();
    rmdir(dir);
    return 0;
}
