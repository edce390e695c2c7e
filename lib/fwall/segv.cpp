/* segv - the fatal-signal stack trace (see fwall/segv.h).
 *
 * The handler uses only async-signal-safe calls, since SIGUSR2 returns to
 * the interrupted code, which may have been inside malloc or syslog: the
 * frames go into a stack array (the unwinder is loaded when the handler is
 * installed, so backtrace does not allocate), their descriptions are
 * written by backtrace_symbols_fd into a pipe made for the occasion and
 * read back, and every line is sent as one datagram to /dev/log, formatted
 * by hand.  PrintToSyslog and printStackTrace remain for callers outside a
 * handler. */
#include "fwall/segv.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace fwall {

const char *segv_process_name = "cvrex-stack";

const char *const PrintToSyslog::m_header = "---------- Start of stack trace ---------------";
const char *const PrintToSyslog::m_footer = "---------------- End of stack trace -----------------";

PrintToSyslog::PrintToSyslog(const char *signalName, const char *identity)
{
    openlog(identity, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_ERR, "[%s] %s", signalName, m_header);
}

PrintToSyslog::~PrintToSyslog()
{
    syslog(LOG_ERR, "%s", m_footer);
    closelog();
}

void PrintToSyslog::operator()(const char *line)
{
    syslog(LOG_ERR, "%s", line);
}

void printStackTrace(int depth, const char *, StackTraceFunctor &functor)
{
    void **frames = static_cast<void **>(std::malloc(sizeof(void *) * static_cast<size_t>(depth)));
    if (!frames) {
        functor("No memory for stack trace");
        return;
    }
    int n = backtrace(frames, depth);
    char **symbols = backtrace_symbols(frames, n);
    if (!symbols) {
        functor("No symbols available");
    } else {
        for (int i = 0; i < n; i++)
            functor(symbols[i]);
        std::free(symbols);
    }
    std::free(frames);
}

namespace {

/* append - copy text into buf at pos, within size; the new position. */
size_t append(char *buf, size_t pos, size_t size, const char *text)
{
    while (*text && pos < size)
        buf[pos++] = *text++;
    return pos;
}

/* log_line - one syslog datagram "<27>identity[pid]: text" (daemon, err). */
void log_line(int sock, const char *text, size_t length)
{
    char buf[1024];
    size_t pos = append(buf, 0, sizeof buf, "<27>");
    pos = append(buf, pos, sizeof buf, segv_process_name ? segv_process_name : "");
    char digits[16];
    int n = 0;
    for (long pid = getpid(); pid > 0 && n < 15; pid /= 10)
        digits[n++] = static_cast<char>('0' + pid % 10);
    pos = append(buf, pos, sizeof buf, "[");
    while (n > 0 && pos < sizeof buf)
        buf[pos++] = digits[--n];
    pos = append(buf, pos, sizeof buf, "]: ");
    for (size_t i = 0; i < length && pos < sizeof buf; i++)
        buf[pos++] = text[i];
    if (sock >= 0)
        send(sock, buf, pos, MSG_NOSIGNAL);
}

void log_text(int sock, const char *text)
{
    log_line(sock, text, std::strlen(text));
}

/* open_log - a datagram socket connected to /dev/log, or -1. */
int open_log()
{
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, "/dev/log", sizeof "/dev/log");
    if (connect(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

}  // namespace

void segv_handler(int signal)
{
    int saved = errno;
    const char *name = signal == SIGSEGV   ? "SEGV"
                       : signal == SIGABRT ? "ABORT"
                       : signal == SIGUSR2 ? "USR2"
                                           : "SIG (unknown)";
    int sock = open_log();
    char head[128];
    size_t pos = append(head, 0, sizeof head - 1, "[");
    pos = append(head, pos, sizeof head - 1, name);
    pos = append(head, pos, sizeof head - 1, "] ");
    pos = append(head, pos, sizeof head - 1, PrintToSyslog::m_header);
    log_line(sock, head, pos);

    void *frames[25];
    int n = backtrace(frames, 25);
    int p[2];
    if (n <= 0 || pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        log_text(sock, "No symbols available");
    } else {
        backtrace_symbols_fd(frames, n, p[1]);
        close(p[1]);
        char buf[8192];
        size_t have = 0;
        ssize_t got;
        while (have < sizeof buf && (got = read(p[0], buf + have, sizeof buf - have)) > 0)
            have += static_cast<size_t>(got);
        close(p[0]);
        size_t start = 0;
        for (size_t i = 0; i < have; i++) {
            if (buf[i] == '\n') {
                log_line(sock, buf + start, i - start);
                start = i + 1;
            }
        }
        if (start < have)
            log_line(sock, buf + start, have - start);
    }
    log_text(sock, PrintToSyslog::m_footer);
    if (sock >= 0)
        close(sock);
    if (signal != SIGUSR2)
        _exit(signal);
    errno = saved;
}

void install_segv_handler()
{
    // The first backtrace loads the unwinder, which allocates: do it here,
    // so that the handler's own call does not.
    void *warm[1];
    backtrace(warm, 1);
    for (int sig : {SIGSEGV, SIGABRT, SIGUSR2}) {
        struct sigaction sa {};
        sigaction(sig, nullptr, &sa);
        sa.sa_handler = segv_handler;
        sigaction(sig, &sa, nullptr);
    }
}

}  // namespace fwall
