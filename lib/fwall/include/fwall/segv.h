/* segv - the fatal-signal stack trace of the mail-side daemons.
 *
 * install_segv_handler makes SIGSEGV, SIGABRT and SIGUSR2 write a framed
 * stack trace of the process to syslog (facility daemon, level err) under
 * the identity segv_process_name.  After SIGSEGV or SIGABRT the process
 * ends with the signal's number as its exit status; after SIGUSR2 it goes
 * on, so an operator can ask a running daemon where it is.
 *
 * Promises: only the handler of each signal changes; the mask and flags a
 * program set before stay.  When memory or symbols are missing the trace
 * says so in one line between the same header and footer. */
#ifndef FWALL_SEGV_H
#define FWALL_SEGV_H

namespace fwall {

/* segv_process_name - the syslog identity of the trace. */
extern const char *segv_process_name;

/* StackTraceFunctor - receives a stack trace one line at a time. */
class StackTraceFunctor {
public:
    virtual ~StackTraceFunctor() = default;
    virtual void operator()(const char *line) = 0;
};

/* PrintToSyslog - a scope object: header on creation, lines, footer and
 * closelog at its end. */
class PrintToSyslog : public StackTraceFunctor {
public:
    PrintToSyslog(const char *signalName, const char *identity);
    ~PrintToSyslog() override;
    PrintToSyslog(const PrintToSyslog &) = delete;
    PrintToSyslog &operator=(const PrintToSyslog &) = delete;
    void operator()(const char *line) override;

    static const char *const m_header;
    static const char *const m_footer;
};

/* printStackTrace - up to depth frame descriptions to functor; text unused. */
void printStackTrace(int depth, const char *text, StackTraceFunctor &functor);
/* segv_handler - the handler of the three signals. */
void segv_handler(int signal);
/* install_segv_handler - make segv_handler the handler of SIGSEGV, SIGABRT, SIGUSR2. */
void install_segv_handler();

}  // namespace fwall

#endif
