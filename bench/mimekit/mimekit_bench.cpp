/* mimekit_bench - the MIME kit beside Python's email package (compat32)
 * and GMime, in one run, on two generated messages:
 *   1. about 20 MB: a text part and a base64 attachment;
 *   2. a multipart message of 200 small parts.
 * Each is parsed, and (from a fresh parse) its Subject changed and the
 * message assembled.  Every path runs a warm-up round and then several
 * rounds, interleaved; the
 * median MB/s and the spread (min..max) are printed with the kit's ratio
 * to each peer.  GMime is left out when libgmime-3.0 was not found.
 *
 * Usage: mimekit_bench [rounds]   (default 5) */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "mimekit/mimekit.h"

#ifdef MIMEKIT_BENCH_GMIME
#include <gmime/gmime.h>
#endif

using namespace mimekit;

namespace {

// Seconds on the steady clock; only differences between two calls are meaningful.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* bigMessage - headers, a text part and a base64 attachment of ~20 MB. */
std::string bigMessage()
{
    // A fixed seed makes the attachment the same bytes in every run.
    std::mt19937 rng(26);
    // 15 MiB of random bytes. Base64 turns each 3 bytes into 4 characters, so this gives about 21
    // MB of text, plus any line breaks.
    std::string raw(15 * 1024 * 1024, '\0');
    for (char &c : raw)
        c = static_cast<char>(rng());
    DwString b64;
    DwEncodeBase64(DwString(raw), b64);
    std::string m = "From: a@example.com\nTo: b@example.com\nSubject: big\nMIME-Version: 1.0\n"
                    "Content-Type: multipart/mixed; boundary=\"=_bench_big\"\n\n"
                    "--=_bench_big\nContent-Type: text/plain; charset=us-ascii\n\nSee the attachment.\n"
                    "--=_bench_big\nContent-Type: application/octet-stream; name=\"data.bin\"\n"
                    "Content-Transfer-Encoding: base64\n"
                    "Content-Disposition: attachment; filename=\"data.bin\"\n\n";
    m += b64.str();
    m += "--=_bench_big--\n";
    return m;
}

/* manyParts - a multipart message of 200 small parts. */
std::string manyParts()
{
    // A fixed seed, so part sizes and contents repeat from run to run.
    std::mt19937 rng(200);
    std::string m = "From: a@example.com\nTo: b@example.com\nSubject: many\nMIME-Version: 1.0\n"
                    "Content-Type: multipart/mixed; boundary=\"=_bench_many\"\n\n";
    for (int i = 0; i < 200; ++i) {
        m += "--=_bench_many\n";
        // Odd parts carry 1500 to 3499 random bytes in base64 (rng() % 2000 is 0..1999). Even
        // parts carry 30 text lines. That makes 100 parts of each kind.
        if (i % 2) {
            std::string raw(1500 + rng() % 2000, '\0');
            for (char &c : raw)
                c = static_cast<char>(rng());
            DwString b64;
            DwEncodeBase64(DwString(raw), b64);
            m += "Content-Type: application/octet-stream; name=\"f" + std::to_string(i) +
                 ".bin\"\nContent-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"f" +
                 std::to_string(i) + ".bin\"\n\n" + b64.str();
        } else {
            m += "Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n\n";
            for (int l = 0; l < 30; ++l)
                m += "Line " + std::to_string(l) + " of part " + std::to_string(i) +
                     " with some words in it.\n";
        }
    }
    m += "--=_bench_many--\n";
    return m;
}

// One row per library, holding one throughput per counted round for each operation.
struct Row {
    std::string name;
    std::vector<double> parse, assemble;  // MB/s per round
};

// Parses the text twice. The second message is parsed fresh so that the subject change and the
// assembly are timed on their own, apart from the first parse.
void kit(const std::string &text, Row &row)
{
    double mb = text.size() / 1e6;
    DwString s(text);
    double t0 = now();
    DwMessage msg(s);
    msg.Parse();
    // The parse time also covers building the message from the string.
    double t1 = now();
    DwMessage msg2(s);
    msg2.Parse();
    double t2 = now();
    msg2.Headers().Subject().FromString("changed");
    msg2.Assemble();
    double t3 = now();
    // An output under half the input means assembly lost content, so the run aborts rather than
    // report its speed.
    if (msg2.AsString().size() < text.size() / 2)
        abort();
    // MB here means 10^6 bytes, the same unit used for the Python and GMime rows.
    row.parse.push_back(mb / (t1 - t0));
    row.assemble.push_back(mb / (t3 - t2));
}

#ifdef MIMEKIT_BENCH_GMIME
// Mirrors kit: one timed parse, then on a second parse a timed subject change plus a write of the
// whole message to a memory stream.
void gmime(const std::string &text, Row &row)
{
    double mb = text.size() / 1e6;
    auto parse = [&]() {
        GMimeStream *stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
        GMimeParser *parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage *msg = g_mime_parser_construct_message(parser, nullptr);
        g_object_unref(parser);
        g_object_unref(stream);
        return msg;
    };
    double t0 = now();
    GMimeMessage *m1 = parse();
    double t1 = now();
    GMimeMessage *m2 = parse();
    double t2 = now();
    g_mime_message_set_subject(m2, "changed", nullptr);
    GMimeStream *out = g_mime_stream_mem_new();
    g_mime_object_write_to_stream(GMIME_OBJECT(m2), nullptr, out);
    double t3 = now();
    // Applies the same half-size check as the kit before any result is recorded.
    if (g_mime_stream_length(out) < static_cast<gint64>(text.size() / 2))
        abort();
    g_object_unref(out);
    g_object_unref(m1);
    g_object_unref(m2);
    row.parse.push_back(mb / (t1 - t0));
    row.assemble.push_back(mb / (t3 - t2));
}
#endif

// The script reads the message file and prints its parse and assemble times in seconds. A failed
// start, missing numbers, a nonzero exit or a time of zero or less ends the program.
void python(const std::string &path, size_t bytes, Row &row)
{
    std::string cmd = "/usr/bin/python3 " MIMEKIT_BENCH_PY " " + path;
    FILE *p = popen(cmd.c_str(), "r");
    double tp = 0, ta = 0;
    if (!p || fscanf(p, "%lf %lf", &tp, &ta) != 2 || pclose(p) != 0 || tp <= 0 || ta <= 0) {
        fprintf(stderr, "python run failed\n");
        exit(1);
    }
    row.parse.push_back(bytes / 1e6 / tp);
    row.assemble.push_back(bytes / 1e6 / ta);
}

// Takes the middle value of an odd count. With an even count it takes the upper middle value,
// index 2 of 4.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The kit row must come first. Each other row also prints the kit's median divided by its own, so
// a value above 1 means the kit is faster.
void print(const char *what, const std::vector<Row> &rows, std::vector<double> Row::*field)
{
    const Row &kitRow = rows[0];
    for (const Row &r : rows) {
        const auto &v = r.*field;
        double med = median(v);
        printf("  %-9s %-8s %10.1f MB/s  (%.1f..%.1f)", what, r.name.c_str(), med,
               *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
        // Compares addresses so that the kit row is not compared with itself.
        if (&r != &kitRow)
            printf("  kit/%s = %.2f", r.name.c_str(), median(kitRow.*field) / med);
        printf("\n");
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // A missing, non-numeric or negative count becomes at least 1 round.
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    if (rounds < 1)
        rounds = 1;
    struct Input {
        const char *label;
        std::string text;
        std::string path;
    } inputs[] = {{"20 MB message with a base64 attachment", bigMessage(), ""},
                  {"200-part message", manyParts(), ""}};
    // mkdtemp replaces the trailing XXXXXX in place, so the array must stay writable.
    char dir[] = "/tmp/mimekit_benchXXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    int n = 0;
    for (Input &in : inputs) {
        // Python reads the message from disk, so each input is written out before any round runs.
        in.path = std::string(dir) + "/msg" + std::to_string(n++) + ".eml";
        FILE *f = fopen(in.path.c_str(), "wb");
        // A failed open, a short write or a failed close stops the program before any timing
        // starts.
        if (!f || fwrite(in.text.data(), 1, in.text.size(), f) != in.text.size() || fclose(f) != 0) {
            perror("write");
            return 1;
        }
    }
#ifdef MIMEKIT_BENCH_GMIME
    g_mime_init();
#endif
    for (Input &in : inputs) {
        // The order is fixed: kit at index 0, Python at 1 and GMime at 2. The calls below and
        // print both rely on these indices.
        std::vector<Row> rows{{"kit", {}, {}}, {"python", {}, {}}};
#ifdef MIMEKIT_BENCH_GMIME
        rows.push_back({"gmime", {}, {}});
#endif
        // One round first, not counted: it pays for the first touch of the
        // output buffers and Python's imports.
        for (int r = -1; r < rounds; ++r) {
            // Round -1 is the warm-up. Clearing at round 0 leaves exactly `rounds` values in each
            // vector.
            if (r == 0)
                for (Row &row : rows)
                    row.parse.clear(), row.assemble.clear();
            // Each round runs every library in turn, so machine drift during the run affects all
            // of them alike.
            kit(in.text, rows[0]);
            python(in.path, in.text.size(), rows[1]);
#ifdef MIMEKIT_BENCH_GMIME
            gmime(in.text, rows[2]);
#endif
        }
        printf("%s (%.1f MB), median of %d rounds (min..max):\n", in.label, in.text.size() / 1e6, rounds);
        print("parse", rows, &Row::parse);
        print("assemble", rows, &Row::assemble);
#ifndef MIMEKIT_BENCH_GMIME
        printf("  (GMime not measured: libgmime-3.0 was not found at build time)\n");
#endif
        fflush(stdout);
    }
    // The files are removed before the directory, because rmdir only removes an empty directory.
    for (Input &in : inputs)
        unlink(in.path.c_str());
    rmdir(dir);
    return 0;
}
