/* segv - the fatal-signal stack trace (see fwall/segv.h).
 *
 * The handler allocates and calls syslog, which is not async-signal-safe:
 * after SIGSEGV or SIGABRT the process is ending anyway, and SIGUSR2 is an
 * operator's explicit request, taken with that known risk. */
#include "fwall/segv.h"

#include <execinfo.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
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

void segv_handler(int signal)
{
    const char *name = signal == SIGSEGV ? "SEGV" : signal == SIGABRT ? "ABORT" : signal == SIGUSR2 ? "USR2"
                                                                                                   : "SIG (unknown)";
    {
        PrintToSyslog scope(name, segv_process_name);
        printStackTrace(25, nullptr, scope);
    }
    if (signal != SIGUSR2)
        _exit(signal);
}

void install_segv_handler()
{
    for (int sig : {SIGSEGV, SIGABRT, SIGUSR2}) {
        struct sigaction sa {};
        sigaction(sig, nullptr, &sa);
        sa.sa_handler = segv_handler;
        sigaction(sig, &sa, nullptr);
    }
}

}  // namespace fwall
