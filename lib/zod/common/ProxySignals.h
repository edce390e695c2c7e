/* ProxySignals - the process-wide signal handling of a proxy tree.
 *
 * Handlers do only what is safe inside a signal: set a flag, write to a
 * descriptor, kill the calling process.  A crash (SIGSEGV) writes the stack
 * to standard error with backtrace_symbols_fd and ends the crashing process
 * alone, with the signal's own status, so that its parent (the monitor or
 * the watchdog) replaces it; the exit alarm likewise ends only a process
 * whose own exit hangs, never its process group. */
#ifndef ZOD_PROXYSIGNALS_H
#define ZOD_PROXYSIGNALS_H

namespace zod {

/* sigsegv_handler - write the stack, then die of the same signal. */
extern "C" void sigsegv_handler(int sig);
/* sigfinish_handler - SIGHUP: set ServiceLoop::shutdown. */
extern "C" void sigfinish_handler(int sig);
/* shutdown_signal - SIGALRM of the exit hook: kill the calling process. */
extern "C" void shutdown_signal(int sig);
/* setupshutdown - arm the one-second alarm of an exiting process. */
extern "C" void setupshutdown();
/* zod_dump_stack - the current stack to syslog as "DUMP Trace %d : %s". */
void zod_dump_stack();
/* InstallSegvHandler - sigsegv_handler for SIGSEGV (stack walker loaded
 * beforehand, so the handler itself loads nothing). */
void InstallSegvHandler();
/* RegisterExitHook - setupshutdown with atexit, once per process image. */
void RegisterExitHook();

}  // namespace zod

#endif
