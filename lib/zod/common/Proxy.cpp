/* Proxy - start-up of a protocol proxy: the process object, daemon and
 * watchdog, identity switch and descriptor limit.
 *
 * Why the launcher waits for a verdict: a daemon that forks and exits at
 * once reports success even when its configuration is broken; here the
 * launcher exits only after the worker has said "OK" (sockets open,
 * children forked) or why it failed, so scripts and people see failures.
 * Why the watchdog pauses after a short-lived worker: a worker that cannot
 * start (a port still held, a table being edited) would otherwise be
 * forked again at full speed for as long as the condition lasts. */
#include "Proxy.h"

#include "CoreEvents.h"
#include "FWExceptions.h"
#include "IJOXHeaderString.h"
#include "MTSafe.h"
#include "NetAddr.h"
#include "ProxyMonitor.h"
#include "PthreadAPI.h"
#include "Rule.h"
#include "StartupReport.h"
#include "logging.h"
#include "getlocation.h"
#include "pidfile.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using evrep::Reporter;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

Proxy *Proxy::ProxyInstance = nullptr;

/* Proxy::StartMonitor - create the monitor and run its loop. */
int Proxy::StartMonitor()
{
    try {
        monitor = std::make_unique<ProxyMonitor>();
        monitor->StartServiceLoop();
    } catch (ZOD_FWException &) {
        return -1;
    }
    return 0;
}

/* Proxy::CreateNewConnection - none: only a protocol's proxy serves. */
Connection *Proxy::CreateNewConnection(SERVICE_TYPE)
{
    return nullptr;
}
int Proxy::RestartPauseSeconds = 1;
int Proxy::RestartQuickSeconds = 5;

namespace {

/* format256 - a message cut to the 256-byte buffer the texts fit in. */
std::string format256(const char *fmt, const char *text)
{
    char buf[256];
    snprintf(buf, sizeof buf, fmt, text);
    return buf;
}

/* monotonic_seconds - seconds on the monotonic clock. */
long monotonic_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

/* to_dev_null - standard descriptors on /dev/null (kept if it cannot open). */
void to_dev_null()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2)
        close(fd);
}

/* user_name - the login name of uid, for initgroups; empty if none. */
std::string user_name(uid_t uid, gid_t &primary)
{
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res)
        return {};
    primary = res->pw_gid;
    return res->pw_name ? res->pw_name : "";
}

}  // namespace

Proxy::Proxy() : safeUtil(nullptr)
{
    ProxyInstance = this;
    StartupReport::Capture();
    EnsureMTSafeKey();
    safeUtil = new MTSafe();
    PthreadSetSpecific(MTSafeKey, safeUtil);
    // The log sees the framework (proxy name, table, the thread's
    // connection) unless the program installed a view of its own.
    if (!LogCommon::HasEnvironment())
        LogCommon::SetEnvironment(MakeFrameworkLogEnvironment());
    CreateLogObject();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    int rc = SetFdLimit(MaxFdsPerProcess);
    if (rc != 0 && ErrorMode)
        RaiseMgmtEvent(EVENT_SYS_SYSCALL_FAIL, GW_WARNING, AUD_MAINT, Reason_Unknown, "Proxy::Proxy",
                       {{EPROP_ATTRIBUTE, "SetFdLimit"},
                        {EPROP_ERROR_CODE, rc},
                        {EPROP_COUNT, static_cast<int>(MaxFdsPerProcess)}});
}

Proxy::~Proxy()
{
    DestroyLogObject();
    if (MTSafe::Bound() == safeUtil)
        PthreadSetSpecific(MTSafeKey, nullptr);
    delete safeUtil;
    safeUtil = nullptr;
    if (ProxyInstance == this)
        ProxyInstance = nullptr;
    ShutdownWideCODECLibrary();
}

/* Proxy::SetProxyName - base name of the path up to its first ".". */
void Proxy::SetProxyName(std::string &path)
{
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.find('.');
    ProxyName = dot == std::string::npos ? base : base.substr(0, dot);
}

/* Proxy::ProxyInit - no protocol start-up here. */
int Proxy::ProxyInit()
{
    return 0;
}

/* Proxy::Start - options, then foreground or daemon. */
int Proxy::Start(int argc, char **argv)
{
    for (int i = 0; i < argc; ++i)
        ProxyArgs.push_back(argv[i] ? argv[i] : "");
    if (ProcessArgs() != 0) {
        StartupReport::Note("bad command line");
        return -1;
    }
    int rc = DebugMode ? ProxyMain(argc, argv) : StartAsService(argc, argv);
    // In the foreground the administrator sees why on the terminal too, as
    // the launcher of a daemon prints it.
    if (DebugMode && rc != 0)
        fprintf(stderr, "%s: start-up failed: %s\n", ProxyName.c_str(), StartupReport::Reason().c_str());
    if (StartupReport::Pending())
        StartupReport::Failed();
    return rc;
}

/* Proxy::StartAsService - launcher, watchdog, worker.  The launcher claims
 * "/var/run/<name>.pid" first, so that a second copy started by mistake
 * says which one runs instead of failing on the port; the file names the
 * watchdog and is written once the first worker reports ready.  The
 * watchdog keeps the default end on SIGTERM (stop.sh signals every process
 * of the proxy), so the file stays behind as a stale one, which the next
 * start replaces. */
int Proxy::StartAsService(int argc, char **argv)
{
    DestroyLogObject();
    const char *prog = argc > 0 && argv && argv[0] ? argv[0] : "proxy";
    auto pidFile =
        std::make_unique<logclient::PidFile>(logclient::location("/var/run/" + ProxyName + ".pid"));
    switch (pidFile->claim()) {
    case logclient::PidFile::Claim::Claimed:
        break;
    case logclient::PidFile::Claim::Failed:
        // No pid file directory (a private test tree): go on without one.
        if (pidFile->error() != ENOENT)
            fprintf(stderr, "%s\n", pidFile->refusal(ProxyName).c_str());
        pidFile.reset();
        break;
    default:
        fprintf(stderr, "%s\n", pidFile->refusal(ProxyName).c_str());
        StartupReport::Note(pidFile->refusal(ProxyName));
        return -1;
    }
    int report[2];
    if (pipe(report) != 0) {
        syslog(LOG_NOTICE, "Fatal error in %s: Fork failed in StartAsService.\n", prog);
        StartupReport::Note(std::string("cannot create a pipe: ") + strerror(errno));
        return -1;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        syslog(LOG_NOTICE, "Fatal error in %s: Fork failed in StartAsService.\n", prog);
        StartupReport::Note(std::string("fork failed: ") + strerror(err));
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid > 0) {
        /* The launcher: wait for the verdict and end with it. */
        close(report[1]);
        std::string why;
        bool ok = StartupReport::Await(report[0], why);
        close(report[0]);
        if (pidFile) {
            if (ok)
                pidFile->write(pid);
            else
                pidFile->abandon();
        }
        if (!ok)
            fprintf(stderr, "%s: start-up failed: %s\n", ProxyName.c_str(), why.c_str());
        exit(ok ? 0 : 1);
    }
    if (pidFile)
        pidFile->release();
    close(report[0]);
    setsid();
    to_dev_null();
    return RunWatchdog(argc, argv, report[1]);
}

/* Proxy::RunWatchdog - one worker at a time; the first one's verdict goes
 * to the launcher, and a first start that fails ends the watchdog too. */
int Proxy::RunWatchdog(int argc, char **argv, int reportFd)
{
    bool first = true;
    auto wait_worker = [](pid_t w) {
        while (waitpid(w, nullptr, 0) < 0 && errno == EINTR) {
        }
    };
    for (;;) {
        int verdict[2] = {-1, -1};
        if (first && pipe(verdict) != 0)
            verdict[0] = verdict[1] = -1;
        long started = monotonic_seconds();
        pid_t w = fork();
        if (w <= 0) {
            /* The worker, or the watchdog itself when it cannot fork. */
            if (first) {
                if (verdict[0] >= 0)
                    close(verdict[0]);
                if (w == 0 && verdict[1] >= 0) {
                    close(reportFd);
                    StartupReport::Begin(verdict[1]);
                } else {
                    if (verdict[1] >= 0)
                        close(verdict[1]);
                    StartupReport::Begin(reportFd);
                }
            }
            return BecomeWorker(argc, argv);
        }
        signal(SIGCHLD, SIG_DFL);
        if (first) {
            first = false;
            bool ok = true;
            if (verdict[0] >= 0) {
                close(verdict[1]);
                std::string why;
                ok = StartupReport::Await(verdict[0], why);
                close(verdict[0]);
                StartupReport::Write(reportFd, ok, why);
            }
            close(reportFd);
            if (!ok) {
                wait_worker(w);
                _exit(1);
            }
        }
        wait_worker(w);
        if (monotonic_seconds() - started < RestartQuickSeconds)
            sleep(static_cast<unsigned>(RestartPauseSeconds));
    }
}

/* Proxy::BecomeWorker - children reaped by the system; own log object. */
int Proxy::BecomeWorker(int argc, char **argv)
{
    signal(SIGCHLD, SIG_IGN);
    CreateLogObject();
    return ProxyMain(argc, argv);
}

/* Proxy::MapUID - a number, or a user's id; -1 when unknown. */
int Proxy::MapUID(std::string name)
{
    if (!name.empty() && IsAllDigits(name))
        return atoi(name.c_str());
    struct passwd *pw = MTSafe::Current()->SAFE_getpwnam(name.c_str());
    return pw ? static_cast<int>(pw->pw_uid) : -1;
}

/* Proxy::MapGID - a number, or a group's id; -1 when unknown. */
int Proxy::MapGID(std::string name)
{
    if (!name.empty() && IsAllDigits(name))
        return atoi(name.c_str());
    struct group *gr = MTSafe::Current()->SAFE_getgrnam(name.c_str());
    return gr ? static_cast<int>(gr->gr_gid) : -1;
}

namespace {

/* Identity - the group and user the rules ask for (-1: none). */
struct Identity {
    bool hasG = false, hasU = false;
    int gid = -1, uid = -1;
    std::string gval, uval;
    int gline = 0, uline = 0;
};

/* resolve_identity - read and check "groupid" and "userid"; report a
 * "directory" rule; throws the rules' configuration errors. */
Identity resolve_identity(ProxyConfig *cfg, bool report)
{
    Identity id;
    Rule grule, urule, drule;
    id.hasG = cfg->GetProxyRule("groupid", grule);
    id.hasU = cfg->GetProxyRule("userid", urule);
    if (id.hasG) {
        id.gline = grule.GetLineNum();
        if (grule.GetValues().size() != 1)
            throw ZOD_ConfigException(-1, "'groupid' needs one argument", id.gline);
        id.gval = grule.GetValues()[0];
        id.gid = Proxy::MapGID(id.gval);
        if (id.gid < 0)
            throw ZOD_ConfigException(0, format256("Unable to switch to groupID(%s)", id.gval.c_str()),
                                      id.gline);
    }
    if (id.hasU) {
        id.uline = urule.GetLineNum();
        if (urule.GetValues().size() != 1)
            throw ZOD_ConfigException(-1, "'userid' needs one argument", id.uline);
        id.uval = urule.GetValues()[0];
        id.uid = Proxy::MapUID(id.uval);
        if (id.uid < 0)
            throw ZOD_ConfigException(-1, format256("userid (%s) is invalid", id.uval.c_str()), id.uline);
    }
    if (report && cfg->GetProxyRule("directory", drule) && ErrorMode)
        RaiseMgmtEvent(EVENT_CONFIG_BADCONFIG, GW_WARNING, AUD_MAINT, Reason_Incompatible,
                       "Proxy::SetUidAndGid",
                       {{EPROP_ATTRIBUTE, "directory"}, {EPROP_LINE_NUMBER, drule.GetLineNum()}});
    return id;
}

/* uid_message - "Unable to switch to userID=%d". */
std::string uid_message(int uid)
{
    char msg[256];
    snprintf(msg, sizeof msg, "Unable to switch to userID=%d", uid);
    return msg;
}

}  // namespace

/* Proxy::SetUidAndGid - supplementary groups, group, user; each checked.
 * A root process keeps root's supplementary groups and group 0 through
 * setuid unless they are dropped first, so they are. */
void Proxy::SetUidAndGid()
{
    ConfigHold hold;
    if (!hold.get())
        return;
    Identity id = resolve_identity(hold.get(), true);
    int gid = id.gid;
    const int line = id.hasG ? id.gline : id.uline;
    if ((id.hasG || id.hasU) && geteuid() == 0) {
        gid_t base = id.hasG ? static_cast<gid_t>(gid) : getgid();
        int rc;
        if (id.hasU) {
            gid_t primary = base;
            std::string name = user_name(static_cast<uid_t>(id.uid), primary);
            if (!id.hasG)
                base = primary;
            rc = name.empty() ? setgroups(1, &base) : initgroups(name.c_str(), base);
        } else {
            rc = setgroups(1, &base);
        }
        if (rc != 0)
            throw ZOD_ConfigException(rc, "Unable to drop supplementary groups", line);
        if (!id.hasG) {
            /* a user without a group rule takes the user's own group */
            gid = static_cast<int>(base);
        }
    }
    if (gid >= 0) {
        int rc = setgid(static_cast<gid_t>(gid));
        if (rc != 0) {
            const std::string &v = id.hasG ? id.gval : id.uval;
            throw ZOD_ConfigException(rc, format256("Unable to switch to groupID(%s)", v.c_str()), line);
        }
    }
    if (id.hasU) {
        int rc = setuid(static_cast<uid_t>(id.uid));
        if (rc != 0)
            throw ZOD_ConfigException(rc, uid_message(id.uid), id.uline);
    }
}

/* Proxy::CheckUidAndGid - only root may take another identity. */
void Proxy::CheckUidAndGid()
{
    ConfigHold hold;
    if (!hold.get())
        return;
    Identity id = resolve_identity(hold.get(), false);
    if (geteuid() == 0)
        return;
    if (id.hasG && static_cast<gid_t>(id.gid) != getgid() && static_cast<gid_t>(id.gid) != getegid())
        throw ZOD_ConfigException(-1, format256("Unable to switch to groupID(%s)", id.gval.c_str()),
                                  id.gline);
    if (id.hasU && static_cast<uid_t>(id.uid) != getuid() && static_cast<uid_t>(id.uid) != geteuid())
        throw ZOD_ConfigException(-1, uid_message(id.uid), id.uline);
}

/* SetFdLimit - raise the soft and hard limits that are below n. */
int SetFdLimit(int n)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return -1;
    const rlim_t want = static_cast<rlim_t>(n);
    if (want <= rl.rlim_cur && want <= rl.rlim_max)
        return 0;
    if (rl.rlim_cur < want)
        rl.rlim_cur = want;
    if (rl.rlim_max < want)
        rl.rlim_max = want;
    return setrlimit(RLIMIT_NOFILE, &rl);
}

/* The version banner of every protocol program. */
static const char kProxyVersion[] = "Brackwell r310 Appliance (R) V2.5 / BW_5_5_HF_Linux_20020722_1630";

/* RunProxy - banner, subsystem name, one proxy, its exit status. */
int RunProxy(const char *subsystem, const std::function<std::unique_ptr<Proxy>()> &make, int argc,
             char **argv)
{
    ver_str = kProxyVersion;
    strncpy(Reporter::c_szSubSystemName, subsystem, sizeof Reporter::c_szSubSystemName - 1);
    strncpy(Reporter::c_szSubSystemVersion, ver_str, sizeof Reporter::c_szSubSystemVersion - 1);
    std::unique_ptr<Proxy> proxy = make();
    const int rc = proxy->Start(argc, argv);
    return rc == 0 ? 0 : 1;
}

}  // namespace zod

extern "C" int ProxyStart(int argc, char **argv)
{
    return zod::Proxy::ProxyInstance ? zod::Proxy::ProxyInstance->ProxyMain(argc, argv) : -1;
}

extern "C" int ProxyStop()
{
    if (!zod::Proxy::ProxyInstance)
        return -1;
    zod::Proxy::ProxyInstance->Shutdown();
    return 0;
}

extern "C" int ProxyUpdateConfig()
{
    return zod::Proxy::ProxyInstance ? zod::Proxy::ProxyInstance->ConfigUpdate() : -1;
}
