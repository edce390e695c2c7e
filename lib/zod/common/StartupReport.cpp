/* StartupReport - the start-up verdict on a pipe. */
#include "StartupReport.h"

#include "FWExceptions.h"

#include <cerrno>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace zod {

namespace {

// -1 means no verdict is pending; Ready, Failed and Abandon reset it after closing.
int g_fd = -1;
std::string g_note;
std::string g_last;
// The sink that was installed before Capture; every line is passed on to it.
FWExceptionLogSinkFn g_next = nullptr;

/* capture_sink - remember the line, then pass it on. */
void capture_sink(int priority, const char *line)
{
    // A failed copy, e.g. out of memory, is dropped so the sink never throws into the code that is
    // logging.
    try {
        g_last = line;
    } catch (...) {
    }
    if (g_next)
        g_next(priority, line);
}

/* write_all - the whole buffer, retrying short writes and EINTR. */
void write_all(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t n = text.size();
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        // A zero-byte write or any error other than EINTR drops the rest of the text without
        // reporting it.
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

void StartupReport::Capture()
{
    // The check keeps a second Capture from storing capture_sink in g_next, which would make the
    // sink call itself without end.
    if (FWExceptionLogSink != capture_sink) {
        g_next = FWExceptionLogSink;
        FWExceptionLogSink = capture_sink;
    }
}

void StartupReport::Begin(int fd)
{
    g_fd = fd;
}

bool StartupReport::Pending()
{
    return g_fd >= 0;
}

void StartupReport::Note(const std::string &why)
{
    g_note = why;
}

std::string StartupReport::Reason()
{
    // An explicit note wins over the last exception line, which wins over the fixed text.
    if (!g_note.empty())
        return g_note;
    if (!g_last.empty())
        return g_last;
    return "start-up failed";
}

void StartupReport::Write(int fd, bool ok, const std::string &why)
{
    std::string line = ok ? std::string("OK") : "FAIL " + why;
    // Await stops at the first newline, so "FAIL a\nb" would arrive as "FAIL a"; line breaks
    // become spaces instead.
    for (char &c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    write_all(fd, line + "\n");
}

void StartupReport::Ready()
{
    if (g_fd < 0)
        return;
    Write(g_fd, true, "");
    // g_fd is reset after closing, so only the first of Ready or Failed sends a verdict.
    close(g_fd);
    g_fd = -1;
}

void StartupReport::Failed()
{
    if (g_fd < 0)
        return;
    Write(g_fd, false, Reason());
    close(g_fd);
    g_fd = -1;
}

void StartupReport::Abandon()
{
    if (g_fd >= 0)
        close(g_fd);
    g_fd = -1;
}

bool StartupReport::Await(int fd, std::string &why)
{
    std::string line;
    char c;
    for (;;) {
        // The pipe is read one byte at a time so nothing past the newline is consumed.
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || c == '\n')
            break;
        // Bytes past 4096 are dropped but still read, up to the newline.
        if (line.size() < 4096)
            line.push_back(c);
    }
    if (line == "OK")
        return true;
    // An empty line, as after Abandon or an exit with no verdict, gets the fixed reason.
    if (line.compare(0, 5, "FAIL ") == 0)
        why = line.substr(5);
    else
        why = "the proxy ended during start-up";
    return false;
}

}  // namespace zod
