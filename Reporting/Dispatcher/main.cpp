/* eventdispatchd - the event dispatcher daemon.
 *
 * Usage: eventdispatchd [-f]
 * Loads the channel plug-ins of $BWLIBDIR, listens on the address and port
 * of "ipcserver.cfg" in the installation's configuration directory, and
 * serves until SIGTERM or SIGHUP, after which every channel is shut down
 * once.  Without -f it becomes a daemon (fork, then setsid) once it is
 * ready; a start that fails says why on standard error and exits with a
 * non-zero status.  Signal handlers only set a flag and wake the main loop,
 * which does the shutting down.  A second copy on the same installation
 * refuses to start (status 1) while the pid file
 * "/var/run/eventdispatchd.pid" names a running one. */
#include "DispatcherLog.h"
#include "EventDispatcher.h"
#include "getlocation.h"
#include "pidfile.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace dispatcher {
namespace {

std::atomic<CIPCServer *> g_server{nullptr};
volatile sig_atomic_t g_closeRequested = 0;
volatile sig_atomic_t g_termSeen = 0;
int g_readyFd = -1;
logclient::PidFile *g_pidFile = nullptr;  // claimed until the daemon is ready
std::string g_pidPath;                    // written once the daemon is ready

/* BrokenPipeHandler - nothing: a write to a closed peer then fails instead. */
void BrokenPipeHandler(int) {}

/* HandleClose - SIGHUP/SIGTERM: note the request and wake the main loop. */
void HandleClose(int sig)
{
    g_closeRequested = 1;
    if (sig == SIGTERM)
        g_termSeen = 1;
    if (CIPCServer *s = g_server.load())
        s->wake();
}

/* onWake - on the main loop: the shutdown the signal asked for. */
void onWake()
{
    if (!g_closeRequested)
        return;
    g_closeRequested = 0;
    dlog(kNotice, "shutting down, on request");
    if (ManageablesRegistry *registry = ManageablesRegistry::getInstance())
        registry->shutdown();
    if (g_termSeen)
        signal(SIGTERM, SIG_DFL);
}

/* install - one handler; false when it could not be installed. */
bool install(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(sig, &sa, nullptr) == 0;
}

/* fail - report a failed start (to the waiting parent) and exit non-zero. */
[[noreturn]] void fail(const std::string &why)
{
    dlog(kAlert, "%s", why.c_str());
    if (g_pidFile)
        g_pidFile->abandon();
    std::string line = "eventdispatchd: " + why + "\n";
    if (g_readyFd >= 0) {
        ssize_t rc = write(g_readyFd, line.data(), line.size());
        (void)rc;
    } else {
        std::fputs(line.c_str(), stderr);
    }
    _exit(1);
}

/* daemonize - fork, then setsid in the child; the parent waits until the
 * child says it is ready (exit 0) or why it failed (exit 1). */
void daemonize()
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        std::perror("eventdispatchd: pipe");
        std::exit(1);
    }
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("eventdispatchd: fork");
        std::exit(1);
    }
    if (pid > 0) {
        close(ready[1]);
        std::string said;
        char buf[512];
        ssize_t n;
        while ((n = read(ready[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                said.append(buf, static_cast<size_t>(n));
        if (said == "ready")
            std::exit(0);
        std::fputs(said.empty() ? "eventdispatchd: failed to start\n" : said.c_str(), stderr);
        std::exit(1);
    }
    close(ready[0]);
    g_readyFd = ready[1];
    if (setsid() < 0)
        fail(std::string("setsid failed: ") + std::strerror(errno));
    if (chdir("/") != 0)
        fail(std::string("cannot change to /: ") + std::strerror(errno));
}

/* ready - tell the waiting parent, and let go of the terminal. */
void ready()
{
    if (g_readyFd < 0)
        return;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2)
            close(null);
    }
    ssize_t rc = write(g_readyFd, "ready", 5);
    (void)rc;
    close(g_readyFd);
    g_readyFd = -1;
}

}  // namespace
}  // namespace dispatcher

int main(int argc, char **argv)
{
    using namespace dispatcher;
    bool foreground = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-f") == 0) {
            foreground = true;
        } else {
            std::fprintf(stderr, "usage: eventdispatchd [-f]\n");
            return 2;
        }
    }
    std::setlocale(LC_ALL, "");
    // Frame buffers of a fixed threshold's size and up get pages of their
    // own, which go back to the system when freed; left to itself, malloc
    // raises the threshold after the first such free and keeps later
    // buffers inside a heap that does not shrink.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    openlog("eventdispatchd", LOG_PID | (foreground ? LOG_PERROR : 0), LOG_DAEMON);
    // The pid file is claimed before the port is taken, so that a second
    // copy says what runs instead of failing on the port.
    auto pidFile = std::make_unique<logclient::PidFile>(logclient::location("/var/run/eventdispatchd.pid"));
    switch (pidFile->claim()) {
    case logclient::PidFile::Claim::Claimed:
        g_pidFile = pidFile.get();
        break;
    case logclient::PidFile::Claim::Failed:
        dlog(kCrit, "%s; going on without one", pidFile->refusal("eventdispatchd").c_str());
        if (!foreground)
            std::fprintf(stderr, "eventdispatchd: %s; going on without one\n",
                         pidFile->refusal("eventdispatchd").c_str());
        break;
    default:
        fail(pidFile->refusal("eventdispatchd"));
    }
    if (!foreground)
        daemonize();

    fallback_env_valid = 0;
    if (!install_segv_handler())
        dlog(kCrit, "signal handler for SEGV not installed");
    if (!install(SIGPIPE, BrokenPipeHandler))
        dlog(kCrit, "Could not register the broken pipe handler");
    if (!install(SIGHUP, HandleClose))
        dlog(kCrit, "Could not register the SIGHUP handler");
    if (!install(SIGTERM, HandleClose))
        dlog(kCrit, "Could not register the SIGTERM handler");

    std::unique_ptr<EventDispatcher> ed;
    try {
        ed = std::make_unique<EventDispatcher>();
    } catch (const std::exception &e) {
        fail(std::string("cannot start: ") + e.what());
    } catch (...) {
        fail("cannot start");
    }
    g_server = &ed->server();
    ed->server().setWakeHandler(onWake);
    ed->setup();

    std::string config = logclient::location("/usr/local/etc/ipcserver.cfg");
    ServerSettings settings = ServerSettings::read(config);
    std::string why;
    if (!ed->server().StartListening(settings, why))
        fail("cannot listen on " + settings.server + " port " + std::to_string(settings.port) + ": " + why);

    dlog(kNotice, "started");
    if (g_pidFile) {
        if (pidFile->write(getpid()))
            g_pidPath = pidFile->path();
        else
            dlog(kCrit, "cannot write %s: %s", pidFile->path().c_str(), std::strerror(pidFile->error()));
        g_pidFile = nullptr;
    }
    ready();
    if (g_closeRequested)
        ed->server().wake();  // a signal that came during start-up
    int rc = ed->run();
    g_server = nullptr;
    ed.reset();
    if (!g_pidPath.empty())
        logclient::remove_pid_file(g_pidPath);
    closelog();
    return rc;
}
