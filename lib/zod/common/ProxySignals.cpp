/* ProxySignals - crash, stop and exit-alarm handlers of the proxy tree.
 *
 * Why the crash handler does not sleep and kill the group: a crash in one
 * service child must not take the watchdog and every sibling with it; the
 * parent of the crashed process replaces it.  Why only write(2) and
 * backtrace_symbols_fd: syslog, malloc and stdio are not safe in a signal
 * handler and may deadlock on the lock the crashed code held. */
#include "ProxySignals.h"

#include "ServiceLoop.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <syslog.h>
#include <unistd.h>

namespace zod {

namespace {

constexpr int MAX_FRAMES = 25;

/* write_text - a constant text to standard error, safely in a handler. */
void write_text(const char *text)
{
    size_t n = strlen(text);
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, text, n);
        if (w <= 0)
            return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

extern "C" void sigsegv_handler(int sig)
{
    write_text("SEGV Recieved\n");
    void *frames[MAX_FRAMES];
    int n = backtrace(frames, MAX_FRAMES);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    /* Die of the same signal: the default action ends this process only. */
    signal(sig, SIG_DFL);
    raise(sig);
}

extern "C" void sigfinish_handler(int)
{
    ServiceLoop::shutdown = 1;
}

extern "C" void shutdown_signal(int)
{
    kill(getpid(), SIGKILL);
}

extern "C" void setupshutdown()
{
    signal(SIGALRM, shutdown_signal);
    alarm(1);
}

/* zod_dump_stack - not a handler: syslog is fine here. */
void zod_dump_stack()
{
    void *frames[MAX_FRAMES];
    int n = backtrace(frames, MAX_FRAMES);
    char **names = backtrace_symbols(frames, n);
    if (!names)
        return;
    for (int i = 0; i < n; ++i)
        if (names[i])
            syslog(LOG_DAEMON | LOG_CRIT, "DUMP Trace %d : %s", i, names[i]);
    free(names);
}

/* InstallSegvHandler - load the unwinder now; install the handler. */
void InstallSegvHandler()
{
    void *warm[2];
    (void)backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_handler = sigsegv_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGSEGV, &sa, nullptr);
}

/* RegisterExitHook - children inherit the registration through fork. */
void RegisterExitHook()
{
    static bool registered = false;
    if (!registered) {
        registered = true;
        atexit(setupshutdown);
    }
}

}  // namespace zod
