/* daemon - start-up, standard settings and the listening daemon (see
 * fwall/daemon.h).
 *
 * Signal handlers only set flags and write one byte to the process's
 * self-pipe (a listener busy serving also closes its listening socket on
 * SIGHUP); the daemon and its listeners wait with poll on that pipe (and
 * the listening socket), so a signal can never be lost between a check and
 * a wait.  Each listener makes a pipe of its own after the fork, and is
 * sent SIGHUP by the kernel when its daemon dies. */
#include "fwall/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Reporter.h"
#include "Sockets.h"
#include "fwall/access.h"
#include "fwall/log.h"
#include "getlocation.h"
#include "pidfile.h"

using evrep::DetailMode;
using evrep::ErrorMode;
using evrep::ReridPreferredSocket;

namespace fwall {

char proxy_name[PROXY_PATH_MAX];
cfgrec *proxy_confp = nullptr;
cfgrec *policy_confp = nullptr;
cfgrec *confp = nullptr;
cfgrec *cfg = nullptr;
char proxy_directory[PROXY_PATH_MAX];
char proxy_tmpdirectory[PROXY_PATH_MAX] = "/tmp";
int proxy_rungid = -1;
int proxy_runuid = -1;
int proxy_timeout = 7200;
int proxy_child_limit = 0;
int proxy_accept_count = 1;
int proxy_listen_queue = 100;
int proxy_child_nice = 3;
struct sockaddr_in proxy_bind;
char proxy_hostname[65];
const char *gPortName = nullptr;
struct stat lastStat;
int new_init_flag = 0;
int listenSock = 0;
volatile sig_atomic_t do_shutdown = 0;
volatile sig_atomic_t proxy_child_count = 0;
int patchlevel = 0;

namespace {

bool g_started = false;  // start-up done: bad settings no longer end the program
volatile sig_atomic_t g_statRequest = 0;
// A listener serving a connection itself (child-limit 1) lets go of the
// listening socket as soon as a shutdown comes, so that a daemon started
// after it can take the port while the connection in hand finishes.
volatile sig_atomic_t g_dropListenerOnShutdown = 0;
int g_wake[2] = {-1, -1};  // self-pipe of this process
std::string g_pidPath;     // the daemon's pid file, removed at its end

/* Settings - the standard settings of one reading of the section. */
struct Settings {
    std::string directory;
    std::string tmpDirectory = "/tmp";
    int gid = -1;
    int uid = -1;
    int timeout = 7200;
    int childLimit = 0;
    int acceptCount = 1;
    int listenQueue = 100;
    int childNice = 3;
    struct in_addr bind {};
};

/* wake - the signal-safe part of every handler. */
void wake(char what)
{
    int saved = errno;
    if (g_wake[1] >= 0) {
        ssize_t n = write(g_wake[1], &what, 1);
        (void)n;
    }
    errno = saved;
}

void sig_finish(int)
{
    if (g_dropListenerOnShutdown && listenSock > 0) {
        g_dropListenerOnShutdown = 0;
        close(listenSock);
        listenSock = 0;
    }
    do_shutdown = 1;
    wake('h');
}

void stat_signal(int)
{
    g_statRequest = 1;
    wake('u');
}

void child_signal(int)
{
    wake('c');
}

/* install - handler for sig without SA_RESTART, so waits are interrupted. */
void install(int sig, void (*handler)(int))
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

/* open_wake - a fresh self-pipe for this process, handlers installed. */
void open_wake()
{
    if (g_wake[0] >= 0) {
        close(g_wake[0]);
        close(g_wake[1]);
    }
    if (pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        LogEvent(EVNT_SYS_SYSCALL_FAIL, 0, "syserr: pipe: %m");
        std::exit(1);
    }
    install(SIGHUP, sig_finish);
    install(SIGUSR1, stat_signal);
    install(SIGCHLD, child_signal);
}

/* close_wake - a serving process keeps none of the daemon's signal set-up;
 * one that is also the listener (child-limit 1) keeps SIGHUP as a flag, so
 * that a shutdown lets the connection in hand finish, and gives up the
 * listening socket at once. */
void close_wake(bool listenerServes = false)
{
    if (!listenerServes) {
        signal(SIGHUP, SIG_DFL);
    } else {
        g_dropListenerOnShutdown = 1;
        if (do_shutdown)
            raise(SIGHUP);  // it came before the connection was taken
    }
    signal(SIGUSR1, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    if (g_wake[0] >= 0) {
        close(g_wake[0]);
        close(g_wake[1]);
        g_wake[0] = g_wake[1] = -1;
    }
}

/* end_with_daemon - a listener is shut down (SIGHUP) when the daemon that
 * forked it dies, even by SIGKILL, instead of living on as an orphan on the
 * daemon's port; a daemon already gone before this call flags the
 * shutdown at once. */
void end_with_daemon(pid_t daemon)
{
    if (prctl(PR_SET_PDEATHSIG, SIGHUP) != 0)
        LogEvent(EVNT_SYS_SYSCALL_FAIL, 0, "syserr: prctl: %m");
    if (getppid() != daemon)
        do_shutdown = 1;
}

/* drain_wake - empty the self-pipe. */
void drain_wake()
{
    char buf[64];
    while (g_wake[0] >= 0 && read(g_wake[0], buf, sizeof buf) > 0) {
    }
}

/* wait_wake - sleep until a signal arrives or ms pass (-1: no limit). */
void wait_wake(int ms)
{
    struct pollfd p = {g_wake[0], POLLIN, 0};
    poll(&p, 1, ms);
}

/* log_stat - the answer to SIGUSR1. */
void log_stat()
{
    if (g_statRequest) {
        g_statRequest = 0;
        LogEvent(EVNT_SVC_INFO, 0, "%d of %d copies currently active", static_cast<int>(proxy_child_count),
                 proxy_child_limit);
    }
}

/* parse_int - text as a whole decimal number within lo..hi. */
bool parse_int(const char *text, long lo, long hi, int &out)
{
    if (!text || !*text)
        return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    out = static_cast<int>(v);
    return true;
}

/* read_settings - the standard settings of list into s; false after the
 * first malformed one, which is logged with its line. */
bool read_settings(cfgrec *list, Settings &s)
{
    struct Number {
        const char *key;
        const char *missing;
        long lo, hi;
        int *value;
    } numbers[] = {
        {"timeout", "cfgerr: timeout needs an argument, line %d", 1, 31536000, &s.timeout},
        {"child-limit", "cfgerr: child-limit needs an argument, line %d", -1, 1000000, &s.childLimit},
        {"accept-count", "cfgerr: accept-count needs an argument, line %d", 1, 1000, &s.acceptCount},
        {"listen-queue", "cfgerr: listen-queue needs an argument, line %d", 1, 65535, &s.listenQueue},
        {"child-nice", "cfgerr: child-nice needs an argument, line %d", -20, 39, &s.childNice},
    };
    cfgrec *r;
    if ((r = cfg_get("directory", list))) {
        if (r->argc != 1 || std::strlen(r->argv[0]) > PROXY_PATH_MAX - 1) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: directory requires a pathname, line %d", r->ln);
            return false;
        }
        s.directory = r->argv[0];
    }
    if ((r = cfg_get("tmp-directory", list))) {
        if (r->argc != 1 || std::strlen(r->argv[0]) > PROXY_PATH_MAX - 1) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: tmp-directory requires a pathname, line %d",
                     r->ln);
            return false;
        }
        s.tmpDirectory = r->argv[0];
    }
    if ((r = cfg_get("groupid", list))) {
        if (r->argc != 1) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: groupid must have one parameter, line %d", r->ln);
            return false;
        }
        s.gid = mapgid(r->argv[0]);
        if (s.gid < 0) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: cannot map %s to gid", r->argv[0]);
            return false;
        }
    }
    if ((r = cfg_get("userid", list))) {
        if (r->argc != 1) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: userid must have one parameter, line %d", r->ln);
            return false;
        }
        s.uid = mapuid(r->argv[0]);
        if (s.uid < 0) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: cannot map %s to uid", r->argv[0]);
            return false;
        }
    }
    for (const Number &n : numbers) {
        if (!(r = cfg_get(n.key, list)))
            continue;
        if (r->argc != 1) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, n.missing, r->ln);
            return false;
        }
        if (!parse_int(r->argv[0], n.lo, n.hi, *n.value)) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: bad value %s for %s (%ld to %ld), line %d",
                     r->argv[0], n.key, n.lo, n.hi, r->ln);
            return false;
        }
    }
    if ((r = cfg_get("bind-address", list))) {
        if (r->argc != 1) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: bind-address needs an argument, line %d", r->ln);
            return false;
        }
        if (inet_pton(AF_INET, r->argv[0], &s.bind) != 1) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: bad value %s for bind-address, line %d",
                     r->argv[0], r->ln);
            return false;
        }
    }
    return true;
}

/* copy_path - a setting's path into one of the fixed path buffers; an
 * absolute path lies below the installation directory. */
void copy_path(char *out, const std::string &path)
{
    char *full = !path.empty() && path[0] == '/' ? getlocation(path.c_str()) : nullptr;
    std::snprintf(out, PROXY_PATH_MAX, "%s", full ? full : path.c_str());
    std::free(full);
}

/* same_file_state - whether the table is as it was when last read. */
bool same_file_state(const struct stat &a, const struct stat &b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ino == b.st_ino && a.st_size == b.st_size;
}

/* put_client - the connection on descriptors 0 and 1, /dev/null on 2, so
 * that nothing written to standard error reaches the client. */
void put_client(int fd)
{
    if (setsid() < 0 && errno != EPERM)
        LogEvent(EVNT_SYS_SYSCALL_FAIL, 0, "syserr: setsid: %m");
    int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(fd, 0);
    dup2(fd, 1);
    if (nul >= 0) {
        dup2(nul, 2);
        if (nul > 2)
            close(nul);
    }
    if (fd > 2)
        close(fd);
}

/* null_stdio - /dev/null on descriptors 0, 1 and 2. */
void null_stdio()
{
    int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nul < 0)
        return;
    for (int fd = 0; fd < 3; fd++)
        if (fd != nul)
            dup2(nul, fd);
    if (nul > 2)
        close(nul);
}

/* finish_daemon - the daemon's end: stop the listeners, drop the pid file. */
[[noreturn]] void finish_daemon(const std::vector<pid_t> &listeners)
{
    for (pid_t p : listeners)
        kill(p, SIGHUP);
    if (listenSock > 0)
        close(listenSock);
    if (!g_pidPath.empty())
        logclient::remove_pid_file(g_pidPath);
    std::exit(0);
}

/* set_identity - groups, then group, then user, each checked. */
void set_identity()
{
    if (proxy_rungid < 0 && proxy_runuid < 0)
        return;
    gid_t gid = static_cast<gid_t>(proxy_rungid);
    const struct passwd *pw = proxy_runuid >= 0 ? getpwuid(static_cast<uid_t>(proxy_runuid)) : nullptr;
    if (proxy_rungid < 0)
        gid = pw ? pw->pw_gid : getegid();  // a user alone also takes its own group
    bool already = (proxy_runuid < 0 || geteuid() == static_cast<uid_t>(proxy_runuid)) && getegid() == gid;
    if (already && geteuid() != 0)
        return;  // nothing to change, and no right to change the groups
    int rc = pw ? initgroups(pw->pw_name, gid) : setgroups(1, &gid);
    if (rc != 0) {
        LogEvent(EVNT_SYS_SYSCALL_FAIL, 0, "syserr: cannot set groups for gid %d: %m", static_cast<int>(gid));
        std::exit(1);
    }
    if (setgid(gid) != 0) {
        LogEvent(EVNT_SYS_SYSCALL_FAIL, 0, "syserr: cannot setgid %d: %m", static_cast<int>(gid));
        std::exit(1);
    }
    if (proxy_runuid >= 0 && setuid(static_cast<uid_t>(proxy_runuid)) != 0) {
        LogEvent(EVNT_SYS_SYSCALL_FAIL, 0, "syserr: cannot setuid %d: %m", proxy_runuid);
        std::exit(1);
    }
}

/* InternalDoChrootGidUid - directory (and root), then identity. */
int InternalDoChrootGidUid(bool root)
{
    if (*proxy_directory) {
        if (chdir("/") != 0 || chdir(proxy_directory) != 0) {
            LogEvent(EVNT_SYS_SYSCALL_FAIL, 0, "syserr: chdir %s: %m", proxy_directory);
            std::exit(1);
        }
        if (root) {
            if (chroot(proxy_directory) != 0) {
                LogEvent(EVNT_SYS_SYSCALL_FAIL, 0, "syserr: chroot %s: %m", proxy_directory);
                std::exit(1);
            }
            if (chdir("/") != 0) {
                LogEvent(EVNT_SYS_SYSCALL_FAIL, 0, "syserr: chdir %s: %m", "/");
                std::exit(1);
            }
        }
    }
    set_identity();
    return 0;
}

/* listener - one listener process; returns in a serving process. */
int listener()
{
    open_wake();
    proxy_child_count = 0;
    for (;;) {
        if (do_shutdown)
            std::exit(0);
        drain_wake();
        log_stat();
        countDead(0);
        if (proxy_child_limit > 1 && proxy_child_count >= proxy_child_limit) {
            countDead(1);
            continue;
        }
        struct pollfd p[2] = {{listenSock, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                if (DetailMode)
                    LogEvent(EVNT_CONN_ACCEPT_FAILED, 0, "Select interrupted, %m");
                countDead(0);
            }
            continue;
        }
        if (!(p[0].revents & POLLIN))
            continue;
        int fd = accept4(listenSock, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;  // another listener took it
        if (proxy_child_limit == 1) {
            proxy_check_reload();
            close_wake(true);
            put_client(fd);
            return listenSock;
        }
        proxy_child_count = proxy_child_count + 1;
        if (proxy_child_limit <= 0 || proxy_child_count <= proxy_child_limit) {
            proxy_check_reload();
            pid_t pid = fork();
            if (pid == 0) {
                close_wake();
                if (proxy_child_nice != 0 &&
                    setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) + proxy_child_nice) != 0)
                    LogEvent(EVNT_SYS_SYSCALL_FAIL, 0, "syserr: cannot lower priority: %m");
                close(listenSock);
                listenSock = 0;
                put_client(fd);
                return 0;
            }
            if (pid < 0) {
                if (ErrorMode)
                    LogEvent(EVNT_SYS_FORK_FAILED, 0, "Fork failed, %m");
                proxy_child_count = proxy_child_count - 1;
            } else if (DetailMode) {
                LogEvent(EVNT_SVC_INFO, 0, "child %d started: %d children b", static_cast<int>(pid),
                         static_cast<int>(proxy_child_count));
            }
            close(fd);
        } else {
            if (ErrorMode)
                LogEvent(EVNT_DENIED, 0, "denying use of proxy: too many active children (limit %d)",
                         proxy_child_limit);
            close(fd);
            proxy_child_count = proxy_child_count - 1;
        }
    }
}

/* start_up - the routine behind proxy_init and proxy_init_no_daemon. */
int start_up(int &argc, char **&argv, bool daemon)
{
    new_init_flag = 1;
    cfgrec *init = cfg_read("init-proxy");
    if (init == CFG_FAILED) {
        syslog(LOG_NOTICE, "Unable to read zazazed-table.  Exiting.\n");
        std::exit(1);
    }
    if (!servContext)
        servContext = InitServiceContextG();
    if (!connContext)
        connContext = InitConnectionContextG();
    SetProxyName(servContext, "init-proxy");
    proxy_confp = init;
    SetProxyConfList(servContext, init);
    G_OpenLog("init-proxy", servContext, LOG_PID | LOG_NDELAY, LOG_DAEMON);

    std::memset(&proxy_bind, 0, sizeof proxy_bind);
    proxy_bind.sin_family = AF_INET;
    if (!argv || argc < 1 || !argv[0]) {
        LogEvent(EVNT_CONFIG_ARGERROR, 0, "cfgerr: init_proxy called with bad arguments");
        std::exit(1);
    }
    const char *base = std::strrchr(argv[0], '/');
    std::snprintf(proxy_name, PROXY_PATH_MAX, "%.4094s", base ? base + 1 : argv[0]);
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "-version") == 0) {
        std::printf("%-12.12s %s / %d\n", proxy_name, PROXY_VERSION_TEXT, patchlevel);
        std::exit(0);
    }
    if (i < argc && (std::strcmp(argv[i], "-as") == 0 || std::strcmp(argv[i], "-runas") == 0)) {
        if (i + 1 >= argc) {
            LogEvent(EVNT_CONFIG_ARGERROR, 0, "cfgerr: -as missing argument");
            std::exit(1);
        }
        const char *name = argv[i + 1];
        std::string full = name[0] == '-' ? std::string(proxy_name) + name : std::string(name);
        std::snprintf(proxy_name, PROXY_PATH_MAX, "%.4094s", full.c_str());
        i += 2;
    }
    SetProxyName(servContext, proxy_name);
    policy_name[0] = '\0';
    if (stat(cfg_pfile(), &lastStat) != 0)
        std::memset(&lastStat, 0, sizeof lastStat);
    if (load_config() != 0)
        std::exit(1);
    if (cfg_bldCFGlist() < 0)
        std::exit(1);
    G_OpenLog(proxy_name, servContext, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    g_started = true;

    while (i < argc) {
        if (std::strcmp(argv[i], "-daemon") == 0 || std::strcmp(argv[i], "-port") == 0) {
            if (i + 1 >= argc) {
                LogEvent(EVNT_CONFIG_ARGERROR, 0, "cfgerr: -daemon needs port info");
                std::exit(1);
            }
            gPortName = argv[i + 1];
            i += 2;
            if (daemon && do_daemon(gPortName) < 0) {
                LogEvent(EVNT_SYS_FORK_FAILED, 0, "Fork failed: %m");
                std::exit(1);
            }
            continue;
        }
        if (std::strcmp(argv[i], "-service") == 0) {
            if (i + 1 >= argc) {
                LogEvent(EVNT_CONFIG_ARGERROR, 0, "cfgerr: -service needs an argument");
                std::exit(1);
            }
            i += 2;
            continue;
        }
        break;
    }
    argc -= i;
    argv += i;
    return 0;
}

}  // namespace

int proxy_init(int &argc, char **&argv)
{
    return start_up(argc, argv, true);
}

int proxy_init_no_daemon(int &argc, char **&argv)
{
    return start_up(argc, argv, false);
}

int load_config()
{
    cfgrec *list = cfg_read(proxy_name);
    if (!cfg_usable(list)) {
        LogEvent(EVNT_CONFIG_NODATA, 0, "cfgerr: failed to get config entries for %s", proxy_name);
        return 1;
    }
    Settings s;
    if (!read_settings(list, s)) {
        // At start-up a malformed setting ends the program; a running
        // daemon keeps the settings it has and tries the next edit.
        if (!g_started)
            std::exit(1);
        cfg_free(list);
        return 1;
    }
    detach_policy();
    cfgrec *old = proxy_confp;
    proxy_confp = list;
    SetProxyConfList(servContext, list);
    policy_confp = list;
    confp = nullptr;
    cfg = nullptr;
    permit_confp = nullptr;
    if (old != list)
        cfg_free(old);

    copy_path(proxy_directory, s.directory);
    copy_path(proxy_tmpdirectory, s.tmpDirectory);
    proxy_rungid = s.gid;
    proxy_runuid = s.uid;
    proxy_timeout = s.timeout;
    proxy_child_limit = s.childLimit;
    proxy_accept_count = s.acceptCount;
    proxy_listen_queue = s.listenQueue;
    proxy_child_nice = s.childNice;
    proxy_bind.sin_family = AF_INET;
    proxy_bind.sin_addr = s.bind;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::snprintf(proxy_hostname, sizeof proxy_hostname, "%.64s", host);
    return 0;
}

void proxy_check_reload()
{
    if (!new_init_flag)
        return;
    struct stat now;
    if (stat(cfg_pfile(), &now) != 0 || same_file_state(now, lastStat))
        return;
    if (load_config() != 0) {
        LogEvent(EVNT_CONFIG_BADCONFIG, 0, "Error reading proxy configuration file for update.");
        return;
    }
    if (cfg_bldCFGlist() < 0) {
        LogEvent(EVNT_CONFIG_BADCONFIG, 0, "Error building data structures for policies.");
        return;
    }
    lastStat = now;
}

char *proxy_pid_path(int port)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s.%d.pid", "/var/run/proxy", port);
    return getlocation(name);
}

int do_daemon(const char *port)
{
    int portNumber = str_to_port(port);
    char *pidPath = proxy_pid_path(portNumber);
    if (!pidPath) {
        LogEvent(EVNT_SYS_NOMEMORY, 0, "syserr: out of memory");
        std::exit(1);
    }
    logclient::PidFile pidFile(pidPath);
    if (pidFile.claim() != logclient::PidFile::Claim::Claimed) {
        LogEvent(EVNT_SVC_EXIT_ERROR, 0, "syserr: %s", pidFile.refusal(proxy_name).c_str());
        std::exit(1);
    }
    // Fork first: the child is then no process-group leader and may start
    // its own session, leaving the terminal of whoever started it.
    pid_t pid = fork();
    if (pid < 0) {
        pidFile.abandon();
        std::free(pidPath);
        return -1;
    }
    if (pid > 0) {
        if (!pidFile.write(pid)) {
            errno = pidFile.error();
            LogEvent(EVNT_SYS_SYSCALL_FAIL, 0, "syserr: cannot write pid file %s: %m", pidPath);
        }
        std::exit(0);
    }
    pidFile.release();
    g_pidPath = pidPath;
    std::free(pidPath);
    if (setsid() < 0)
        LogEvent(EVNT_SYS_SYSCALL_FAIL, 0, "syserr: setsid: %m");

    int preferred = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (preferred >= 0)
        ReridPreferredSocket = preferred;
    null_stdio();
    if (DetailMode)
        LogEvent(EVNT_SVC_STARTING, 0, "Starting daemon mode on port %s(%d)", port, portNumber);

    listenSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSock < 0) {
        LogEvent(EVNT_CONN_NO_SOCKET, 0, "Failed to create socket, %m");
        std::exit(1);
    }
    int one = 1;
    setsockopt(listenSock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = proxy_bind;
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(portNumber));
    bool rebound = false;
    open_wake();
    while (bind(listenSock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        LogEvent(EVNT_CONN_BIND_FAILED, 0, "Failed to bind port %d, %m", portNumber);
        if (DetailMode)
            LogEvent(EVNT_SVC_INFO, 0, "sleeping for 2 minutes");
        rebound = true;
        wait_wake(120 * 1000);
        drain_wake();
        if (do_shutdown)
            finish_daemon({});
    }
    if (listen(listenSock, proxy_listen_queue) != 0) {
        LogEvent(EVNT_CONN_LISTEN_FAILED, 0, "Failed to listen, %m");
        std::exit(1);
    }
    do_chdir_gid_uid();
    if (rebound)
        LogEvent(EVNT_CONN_OK, 0, "Now ready on port %d", portNumber);
    fcntl(listenSock, F_SETFL, fcntl(listenSock, F_GETFL) | O_NONBLOCK);

    std::vector<pid_t> listeners;
    const pid_t daemonPid = getpid();
    for (;;) {
        drain_wake();
        int status;
        pid_t done;
        while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
            std::erase(listeners, done);
            if (DetailMode)
                LogEvent(EVNT_SVC_INFO, 0, "listener child %d exited with %d: %d listeners",
                         static_cast<int>(done), status, static_cast<int>(listeners.size()));
        }
        if (do_shutdown)
            finish_daemon(listeners);
        log_stat();
        if (static_cast<int>(listeners.size()) < proxy_accept_count) {
            pid_t child = fork();
            if (child == 0) {
                end_with_daemon(daemonPid);
                g_pidPath.clear();
                return listener();
            }
            if (child < 0) {
                LogEvent(EVNT_SYS_FORK_FAILED, 0, "Fork failed: %m");
                wait_wake(5000);
            } else {
                listeners.push_back(child);
            }
            continue;
        }
        wait_wake(-1);
    }
}

int daemon_again(int listenSocket)
{
    null_stdio();
    // Back to listening: a shutdown from here on leaves the socket to the
    // exit (one that came while serving has closed it already).
    g_dropListenerOnShutdown = 0;
    if (proxy_child_limit != 1 || listenSocket <= 0)
        return 0;
    open_wake();
    int fd = -1;
    while (fd < 0 && !do_shutdown) {
        struct pollfd p[2] = {{listenSocket, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno != EINTR && ErrorMode)
                LogEvent(EVNT_CONN_ACCEPT_FAILED, 0, "Select failed, %m");
            continue;
        }
        drain_wake();
        log_stat();
        if (p[0].revents & POLLIN)
            fd = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0)
        std::exit(0);
    proxy_check_reload();
    close_wake(true);
    put_client(fd);
    return listenSocket;
}

void countDead(int block)
{
    bool blocking = block && proxy_child_limit > 0 && proxy_child_count >= proxy_child_limit;
    for (;;) {
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            proxy_child_count = proxy_child_count - 1;
            if (DetailMode)
                LogEvent(EVNT_SVC_INFO, 0, "child %d exited with %d: %d children", static_cast<int>(pid),
                         status, static_cast<int>(proxy_child_count));
        }
        if (!blocking || proxy_child_count < proxy_child_limit || do_shutdown)
            return;
        if (pid < 0 && errno == ECHILD) {
            proxy_child_count = 0;  // nothing left to wait for
            return;
        }
        wait_wake(-1);  // SIGCHLD (or SIGHUP) ends the wait
        drain_wake();
    }
}

int daemonize()
{
    signal(SIGHUP, SIG_IGN);
    signal(SIGALRM, SIG_IGN);
    pid_t pid = fork();
    if (pid < 0) {
        LogEvent(EVNT_SYS_FORK_FAILED, 0, "Fork failed: %m");
        std::exit(1);
    }
    if (pid > 0)
        std::exit(0);
    setsid();
    if (DetailMode)
        LogEvent(EVNT_SVC_STARTING, 0, "daemon running");
    return 1;
}

bool isalldigits(const char *text)
{
    for (; text && *text; text++)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

int str_to_port(const char *text)
{
    if (text && *text && isalldigits(text)) {
        int port;
        if (parse_int(text, 1, 65535, port))
            return port;
    } else if (text && *text) {
        struct servent *se = getservbyname(text, "tcp");
        if (se)
            return ntohs(static_cast<uint16_t>(se->s_port));
    }
    LogEvent(EVNT_CONFIG_BADCONFIG, 0, "cfgerr: cannot decode %s as port", text ? text : "(null)");
    std::exit(1);
}

int mapgid(const char *text)
{
    int id;
    if (text && *text && isalldigits(text))
        return parse_int(text, 0, INT_MAX, id) ? id : -1;
    struct group *g = text ? getgrnam(text) : nullptr;
    return g ? static_cast<int>(g->gr_gid) : -1;
}

int mapuid(const char *text)
{
    int id;
    if (text && *text && isalldigits(text))
        return parse_int(text, 0, INT_MAX, id) ? id : -1;
    struct passwd *p = text ? getpwnam(text) : nullptr;
    return p ? static_cast<int>(p->pw_uid) : -1;
}

int do_chdir_gid_uid()
{
    return InternalDoChrootGidUid(false);
}

int do_chroot_gid_uid()
{
    return InternalDoChrootGidUid(true);
}

namespace {

/* time_io - one read or write after waiting for readiness. */
int time_io(int fd, void *buffer, int length, bool reading)
{
    struct pollfd p = {fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    long long limit = static_cast<long long>(proxy_timeout) * 1000;
    int ms = limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
    int rc;
    while ((rc = poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    if (rc == 0) {
        LogEvent(EVNT_CONN_TIMEOUT, 0,
                 reading ? "TimeRead(): Network timeout signal after %d seconds"
                         : "TimeWrite(): Network timeout signal after %d seconds",
                 proxy_timeout);
        errno = ETIMEDOUT;  // a caller's %m names the time-out, not an older error
        return TIME_IO_TIMEOUT;
    }
    if (rc < 0) {
        LogEvent(EVNT_SYS_SYSCALL_FAIL, 0,
                 reading ? "TimeRead(): syserr: select(), %m" : "TimeWrite(): syserr: select(), %m");
        return -1;
    }
    ssize_t n = reading ? read(fd, buffer, static_cast<size_t>(length))
                        : write(fd, buffer, static_cast<size_t>(length));
    return static_cast<int>(n);
}

}  // namespace

int TimeRead(int fd, void *buffer, int length)
{
    return time_io(fd, buffer, length, true);
}

int TimeWrite(int fd, const void *bytes, int length)
{
    return time_io(fd, const_cast<void *>(bytes), length, false);
}

}  // namespace fwall
