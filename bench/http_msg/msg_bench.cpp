/* msg_bench - the HTTP message layer beside direct baselines, in one run:
 *   1. reading and parsing a browser-sized request block (rewritten to
 *      origin form) against copying the same bytes and splitting them into
 *      lines with memchr;
 *   2. the same for a reply block;
 *   3. a buffer from the pool and back against malloc and free of the same
 *      size, on 1 and 4 threads.
 * Prints operations per second and the ratio to the baseline.
 *
 * Usage: http_msg_bench [operations]   (default 200000) */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "HTTPConnContext.h"
#include "HTTPHeader.h"
#include "IOStream.h"
#include "Reporter.h"
#include "benchlib.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using httpzod::HTTPConnContext;
using httpzod::HTTPReplyHeader;
using httpzod::HTTPRequestHeader;

using zod::DataBuffer;
using zod::headerPool;
using zod::IOStreamCommon;

// Defines the Reporter factory to return null, so the benchmark makes no reporter object of its
// own.
AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {

/* OneShot - a stream that hands out one block per read. */
class OneShot : public IOStreamCommon {
public:
    // The block that reads hand out; it must be set before the first read.
    const std::string *text = nullptr;
    // Offset of the next unread byte; parseBlocks resets it to 0 before each header.
    size_t at = 0;
    int RecvDataNoTimeout(char *b, unsigned n, unsigned *r) override { return RecvData(b, n, r, 0); }
    // Copies at most n bytes from the current offset and advances it. Past the end it returns 0
    // bytes with status 0. For a 700-byte block read with n = 512, the reads give 512, then 188,
    // then 0.
    int RecvData(char *b, unsigned n, unsigned *r, int) override
    {
        size_t left = text->size() - at;
        *r = static_cast<unsigned>(left < n ? left : n);
        std::memcpy(b, text->data() + at, *r);
        at += *r;
        return 0;
    }
    // Asynchronous reads and sends are refused with -1; the header reads here use only the plain
    // calls.
    int AsyncRecvData(char *, unsigned, unsigned *, int, void *) override { return -1; }
    // Sends report all n bytes as written and discard them.
    int SendDataNoTimeout(char *, unsigned n, unsigned *w) override { return *w = n, 0; }
    int SendData(char *, unsigned n, unsigned *w, int) override { return *w = n, 0; }
    int AsyncSendData(char *, unsigned, unsigned *, int, void *) override { return -1; }
};

// The ratio is ours over baseline, so a value above 1 means our path ran faster.
void report(const char *what, double ours, double base)
{
    std::printf("%-44s %12.0f/s  baseline %12.0f/s  ratio %.2f\n", what, ours, base, ours / base);
}

// Each loop stores into this volatile, so the compiler cannot drop the work whose result is never
// otherwise used.
volatile size_t g_sink;

/* splitLines - the direct path: copy and index the lines. */
void splitLines(const std::string &text, long ops)
{
    // The vector lives outside the loop so its capacity is reused, and each round pays only for
    // the copy and the indexing.
    std::vector<std::pair<size_t, size_t>> lines;
    for (long i = 0; i < ops; ++i) {
        std::string copy(text);
        lines.clear();
        size_t at = 0;
        while (at < copy.size()) {
            const void *lf = std::memchr(copy.data() + at, '\n', copy.size() - at);
            // A line's end includes its newline. A final line with no newline runs to the end of
            // the copy.
            size_t end = lf ? static_cast<const char *>(lf) - copy.data() + 1 : copy.size();
            lines.emplace_back(at, end - at);
            at = end;
        }
        g_sink = lines.size();
    }
}

template <class H>
void parseBlocks(const std::string &text, long ops)
{
    HTTPConnContext ctx(nullptr);
    OneShot src;
    src.text = &text;
    for (long i = 0; i < ops; ++i) {
        // Without this reset, every round after the first would read an empty stream.
        src.at = 0;
        H h(&ctx);
        h.SetSrcStream(&src);
        // A failed read aborts the run, so no rate is printed for a parse that did not happen.
        if (h.ReadHeaders() != 0)
            std::abort();
        g_sink = h.GetHeaderLines().size();
    }
}

void poolRounds(int threads, long ops)
{
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([ops, threads] {
            // Integer division splits the work. With 200000 operations on 4 threads, each thread
            // runs 50000; with 10 operations on 4 threads, each runs 2, so only 8 in total.
            for (long i = 0; i < ops / threads; ++i) {
                DataBuffer *b = headerPool.GetBufferFromPool();
                // Writes one byte so the buffer is actually touched, matching the baseline's
                // write.
                b->GetBuffer()[0] = 'x';
                headerPool.ReturnBufferToPool(b);
            }
        });
    for (auto &t : ts)
        t.join();
}

void mallocRounds(int threads, long ops)
{
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([ops, threads] {
            for (long i = 0; i < ops / threads; ++i) {
                // 1024 bytes, the same as the pool's buffer size set in main, so both paths hand
                // out equal-sized blocks.
                char *b = static_cast<char *>(std::calloc(1024, 1));
                b[0] = 'x';
                // Storing the pointer keeps the allocation and the free from being optimised away.
                g_sink = reinterpret_cast<size_t>(b);
                std::free(b);
            }
        });
    for (auto &t : ts)
        t.join();
}

}  // namespace

int main(int argc, char **argv)
{
    long ops = argc > 1 ? std::atol(argv[1]) : 200000;
    // The pool is sized before any thread takes from it. Its buffer size matches the calloc size
    // in mallocRounds.
    headerPool.SetBufferSize(1024);
    headerPool.SetBatchSize(5);
    const std::string request =
        "GET http://www.example.com/images/logo.png?size=large HTTP/1.1\r\n"
        "Host: www.example.com\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:102.0) Gecko/20100101 Firefox/102.0\r\n"
        "Accept: image/avif,image/webp,*/*\r\n"
        "Accept-Language: en-GB,en;q=0.5\r\n"
        "Accept-Encoding: gzip, deflate\r\n"
        "Referer: http://www.example.com/\r\n"
        "Proxy-Connection: keep-alive\r\n"
        "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark\r\n\r\n";
    const std::string reply = "HTTP/1.1 200 OK\r\n"
                              "Date: Thu, 17 Dec 2026 01:00:00 GMT\r\n"
                              "Server: Apache\r\n"
                              "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n"
                              "ETag: \"5e2-5f8c\"\r\n"
                              "Accept-Ranges: bytes\r\n"
                              "Content-Length: 1506\r\n"
                              "Cache-Control: max-age=3600\r\n"
                              "Content-Type: image/png\r\n\r\n";
    report("request block: read+parse+rewrite vs split",
           rate(ops, [&](long n) { parseBlocks<HTTPRequestHeader>(request, n); }),
           rate(ops, [&](long n) { splitLines(request, n); }));
    report("reply block: read+parse vs split",
           rate(ops, [&](long n) { parseBlocks<HTTPReplyHeader>(reply, n); }),
           rate(ops, [&](long n) { splitLines(reply, n); }));
    // The same operation count is split over 1 and then 4 threads, so each rate is the total
    // throughput of all threads together.
    for (int threads : {1, 4}) {
        char what[64];
        std::snprintf(what, sizeof what, "pool get+return vs calloc+free, %d thr", threads);
        report(what, rate(ops, [&](long n) { poolRounds(threads, n); }),
               rate(ops, [&](long n) { mallocRounds(threads, n); }));
    }
    return 0;
}
