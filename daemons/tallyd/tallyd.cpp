/* tallyd - the appliance's local log daemon.
 *
 * Receives fixed-size DaemonMsg records as datagrams on an AF_UNIX socket
 * and hands each to the processors of its rules file (CSV lines, mails).
 * SIGHUP reloads the rules (files are reopened) when the next record
 * arrives; SIGTERM ends the daemon once the records already waiting in its
 * socket are written.  Signal handlers only set flags and
 * wake the loop through a pipe; all work happens in the loop.
 * Refuses: datagrams that are not exactly one record (a short one would
 * carry stale fields); they are dropped, counted and reported.  Refuses
 * to start (status 1) while its pid file names a running tallyd. */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "daemon.h"
#include "pidfile.h"
#include "processors.h"

namespace tallyd {
namespace {

volatile sig_atomic_t g_reload = 0;
volatile sig_atomic_t g_stop = 0;
// The most records taken from the socket after a stop was asked for.
constexpr int kDrainAtStop = 100000;
int g_wake[2] = {-1, -1};

/* on_hup - mark the rules for reloading. */
void on_hup(int)
{
    g_reload = 1;
}

/* on_stop - end the loop; the pipe wakes it from its wait. */
void on_stop(int sig)
{
    int saved = errno;
    g_stop = sig;
    if (g_wake[1] >= 0) {
        char c = 1;
        ssize_t ignored = write(g_wake[1], &c, 1);
        (void)ignored;
    }
    errno = saved;
}

/* handle - install a handler without SA_RESTART-less surprises. */
void handle(int sig, void (*fn)(int))
{
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

/* initialize - (re)load the rules and send the status record through them. */
void initialize(CLogList &list, bool &first, int debug)
{
    if (debug)
        std::printf("init\n");
    list.load();
    DaemonMsg status = first ? tallyd_record(EVNT_LOG_STARTING, "tallyd: start")
                             : tallyd_record(EVNT_LOG_RESTARTING, "tallyd: restart");
    list.process(&status);
    if (!first && debug)
        std::printf("tallyd: restarted\n");
    first = false;
    g_reload = 0;
}

/* logerror - an error record of the daemon's own through its processors. */
void logerror(CLogList &list, const std::string &text, EVENT_T event, int err)
{
    std::string line = "tallyd: " + text;
    if (err)
        line += std::string(": ") + std::strerror(err);
    DaemonMsg m = tallyd_record(event, line);
    list.process(&m);
}

/* detach - into the background: stdio on /dev/null, fork, new session.
 * The parent writes the child's pid into a claimed pid file before it
 * exits, so whoever started the daemon finds the file when it returns. */
bool detach(logclient::PidFile *pidFile)
{
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2)
            close(fd);
    }
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid > 0) {
        // A pid file that cannot be written is skipped, as at any start.
        if (pidFile)
            pidFile->write(pid);
        _exit(0);
    }
    if (pidFile)
        pidFile->release();
    setsid();
    return true;
}

}  // namespace
}  // namespace tallyd

int main(int argc, char **argv)
{
    using namespace tallyd;
    TallydOptions options;
    if (!parse_options(argc, argv, options)) {
        std::fputs(tallyd_usage().c_str(), stdout);
        return 1;
    }
    // Claimed before anything else, so that a second copy neither writes
    // a start record nor takes the running daemon's socket over.
    logclient::PidFile pidFile(options.pidFile);
    bool ownPidFile = false;
    switch (pidFile.claim()) {
    case logclient::PidFile::Claim::Claimed:
        ownPidFile = true;
        break;
    case logclient::PidFile::Claim::Failed:
        // Without a pid file the daemon still serves, as it always did.
        std::fprintf(stderr, "tallyd: %s; going on without one\n", pidFile.refusal("tallyd").c_str());
        break;
    default:
        std::fprintf(stderr, "tallyd: %s\n", pidFile.refusal("tallyd").c_str());
        return 1;
    }
    CLogList list;
    list.setConfigFile(options.rulesFile);
    list.setMailer(options.mailer.empty() ? default_mailer() : options.mailer);
    if (options.debug)
        std::printf("Mailer Command Line = \"%s\"\n", list.getMailer().c_str());

    bool first = true;
    initialize(list, first, options.debug);

    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) < 0) {
        std::fprintf(stderr, "tallyd: cannot make the wake-up pipe: %s\n", std::strerror(errno));
        pidFile.abandon();
        return 1;
    }
    handle(SIGHUP, on_hup);
    handle(SIGTERM, on_stop);
    if (options.debug) {
        handle(SIGINT, on_stop);
        handle(SIGQUIT, on_stop);
    } else {
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
    }
    signal(SIGPIPE, SIG_IGN);

    gid_t gid = static_cast<gid_t>(-1);
    if (!options.group.empty()) {
        struct group *g = getgrnam(options.group.c_str());
        if (!g) {
            std::fprintf(stderr, "tallyd: unknown group %s\n", options.group.c_str());
            logerror(list, "unknown group " + options.group, EVNT_SYS_SYSCALL_FAIL, 0);
            pidFile.abandon();
            return 1;
        }
        gid = g->gr_gid;
    }

    int sock = open_tally_socket(options.socketPath, gid);
    if (sock < 0) {
        int err = errno;
        logerror(list, "cannot create " + options.socketPath, EVNT_SYS_SYSCALL_FAIL, err);
        std::fprintf(stderr, "tallyd: cannot create %s: %s\n", options.socketPath.c_str(),
                     std::strerror(err));
        if (options.debug)
            std::printf("cannot create %s (%d)\n", options.socketPath.c_str(), err);
        pidFile.abandon();
        return 1;
    }

    openlog("tallyd", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    if (options.debug) {
        std::printf("tallyd: Starting...\n");
        setvbuf(stdout, nullptr, _IOLBF, 0);
    } else if (!detach(ownPidFile ? &pidFile : nullptr)) {
        std::fprintf(stderr, "tallyd: cannot detach: %s\n", std::strerror(errno));
        unlink(options.socketPath.c_str());
        pidFile.abandon();
        return 1;
    }
    if (ownPidFile && options.debug && !pidFile.write(getpid()))
        logerror(list, "cannot write " + options.pidFile, EVNT_SYS_SYSCALL_FAIL, pidFile.error());

    // One byte more than a record, so that an oversized datagram shows.
    char buffer[DAEMONMSG_SIZE + 1];
    // Drops are reported at most once a second, each report counting every
    // drop since the one before; what is left is reported a second later
    // or at the end, so that no drop goes unreported.
    unsigned long long unreported = 0;
    time_t lastReport = 0;
    auto report_drops = [&](time_t now) {
        if (unreported == 0)
            return;
        logerror(list, "dropped " + std::to_string(unreported) + " malformed datagram(s)",
                 EVNT_LOG_MESSAGESLOST, 0);
        unreported = 0;
        lastReport = now;
    };
    // take_one - read one datagram if one waits and hand it on; false when
    // none was waiting.
    auto take_one = [&]() -> bool {
        ssize_t got = recv(sock, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT);
        if (got < 0) {
            int err = errno;  // logging may change errno
            if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK)
                logerror(list, "recvfrom unix", EVNT_SYS_SYSCALL_FAIL, err);
            return err == EINTR;
        }
        if (got == static_cast<ssize_t>(DAEMONMSG_SIZE)) {
            DaemonMsg record;
            std::memcpy(&record, buffer, sizeof record);
            list.process(&record);
            return true;
        }
        unreported++;
        if (options.debug)
            std::printf("tallyd: dropped a datagram of %zd bytes\n", got);
        time_t now = std::time(nullptr);
        if (now != lastReport)
            report_drops(now);
        return true;
    };
    while (!g_stop) {
        struct pollfd fds[2] = {{sock, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
        int n = poll(fds, 2, unreported ? 1000 : -1);
        if (unreported && std::time(nullptr) != lastReport)
            report_drops(std::time(nullptr));
        if (n < 0) {
            if (errno != EINTR)
                logerror(list, "select", EVNT_SYS_SYSCALL_FAIL, errno);
            continue;
        }
        if (g_stop)
            break;
        if (fds[1].revents & POLLIN) {
            char drain[16];
            while (read(g_wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        // A reload happens when the next record arrives, so that the
        // restart record is the first line of the reopened files.
        if (g_reload)
            initialize(list, first, options.debug);
        take_one();
    }
    // Records already in the socket were given to us before the stop:
    // they are written, not dropped with the socket.  Bounded, so that a
    // sender that never pauses cannot hold the stop off.
    for (int left = kDrainAtStop; left > 0 && take_one(); --left) {
    }
    report_drops(std::time(nullptr));

    if (options.debug) {
        std::printf("tallyd: exiting on signal %d\n", static_cast<int>(g_stop));
        std::printf("die\n");
    }
    close(sock);
    unlink(options.socketPath.c_str());
    logclient::remove_pid_file(options.pidFile);
    return 0;
}
