/* tallyd_bench - records a second into tallyd's CSV output from 1 and 8
 * senders, beside socat receiving the same datagrams into a file (the
 * floor: a receiver that does nothing but write) and rsyslogd taking them
 * on a unix socket into a file (the target tallyd is to reach), in one run.
 *   tallyd_bench [records-per-run]          (default 20000)
 * The rsyslog column is skipped when rsyslogd is not installed. */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DaemonMsg.h"

using logclient::daemonmsg_settext;
using logclient::daemonmsg_template;

namespace {

using Clock = std::chrono::steady_clock;

std::string g_dir;

/* spawn - start a program; its pid. */
pid_t spawn(const std::vector<std::string> &args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

bool wait_path(const std::string &p)
{
    for (int i = 0; i < 500; i++) {
        if (access(p.c_str(), F_OK) == 0)
            return true;
        usleep(10000);
    }
    return false;
}

off_t size_of(const std::string &p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_size : 0;
}

/* LineCounter - the lines of a growing file, read only once each: the
 * waiting reader rereading the whole file would take the CPU the receiver
 * under test needs. */
class LineCounter {
public:
    explicit LineCounter(std::string path) : m_path(std::move(path)) {}
    ~LineCounter()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    LineCounter(const LineCounter &) = delete;
    LineCounter &operator=(const LineCounter &) = delete;

    /* count - the lines written so far. */
    long count()
    {
        if (m_fd < 0)
            m_fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            return 0;
        char buf[1 << 16];
        ssize_t n;
        while ((n = read(m_fd, buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; i++)
                m_lines += buf[i] == '\n';
        return m_lines;
    }

private:
    std::string m_path;
    int m_fd = -1;
    long m_lines = 0;
};

/* wait_lines - until the file holds at least want lines. */
void wait_lines(const std::string &path, long want)
{
    LineCounter lines(path);
    while (lines.count() < want)
        usleep(1000);
}

/* send_all - total records from senders threads, blocking sends. */
void send_all(const std::string &path, int senders, int total)
{
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; s++) {
        threads.emplace_back([&, s] {
            int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
            struct sockaddr_un a {};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            DaemonMsg m = daemonmsg_template();
            m.eventType = EVNT_CONN_OK;
            m.priority = 1029;
            daemonmsg_settext(m.eventSrc, "bench");
            daemonmsg_settext(m.srcAddr, "10.0.0.1");
            for (int i = s; i < total; i += senders) {
                std::snprintf(m.eventInfo, sizeof m.eventInfo, "record %d, from sender %d", i, s);
                m.eventInfoSize = static_cast<uint32_t>(std::strlen(m.eventInfo));
                while (sendto(fd, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
                    usleep(100);
            }
            close(fd);
        });
    }
    for (auto &t : threads)
        t.join();
}

/* run_tallyd - seconds for total records to become CSV lines. */
double run_tallyd(int senders, int total)
{
    std::string sock = g_dir + "/tally", rules = g_dir + "/rules", out = g_dir + "/out.csv";
    unlink(out.c_str());
    std::ofstream(rules) << "all " << out << "\n";
    pid_t pid = spawn({TALLYD_PATH, "-d", "-f", rules, "-s", sock, "-p", g_dir + "/pid", "-m", "true"});
    if (!wait_path(sock) || !wait_path(out)) {
        std::fprintf(stderr, "tallyd did not start\n");
        std::exit(1);
    }
    auto start = Clock::now();
    send_all(sock, senders, total);
    wait_lines(out, total + 1);  // the records and the start line
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    stop(pid);
    return secs;
}

/* run_socat - seconds for socat to write total datagrams to a file. */
double run_socat(int senders, int total)
{
    std::string sock = g_dir + "/floor", out = g_dir + "/floor.bin";
    unlink(out.c_str());
    unlink(sock.c_str());
    pid_t pid = spawn({"socat", "-u", "UNIX-RECV:" + sock, "CREATE:" + out});
    if (!wait_path(sock)) {
        std::fprintf(stderr, "socat did not start\n");
        std::exit(1);
    }
    auto start = Clock::now();
    send_all(sock, senders, total);
    while (size_of(out) < static_cast<off_t>(total) * DAEMONMSG_SIZE)
        usleep(1000);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    stop(pid);
    return secs;
}

std::string g_rsyslogd;

/* find_rsyslogd - its path, or empty; sbin need not be on the PATH. */
std::string find_rsyslogd()
{
    for (const char *p : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd", "/usr/bin/rsyslogd"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

/* run_rsyslog - seconds for rsyslogd to write total datagrams, each one
 * message, as lines of a file.  Its own configuration: the unix socket
 * input alone (not the system socket), messages as large as a record,
 * no rate limit, every message of that input into one file. */
double run_rsyslog(int senders, int total)
{
    std::string sock = g_dir + "/rs.sock", out = g_dir + "/rs.log", conf = g_dir + "/rs.conf",
                pidfile = g_dir + "/rs.pid";
    unlink(out.c_str());
    unlink(sock.c_str());
    std::ofstream(conf) << "global(maxMessageSize=\"8k\" workDirectory=\"" << g_dir << "\")\n"
                        << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                        << "input(type=\"imuxsock\" Socket=\"" << sock << "\" RateLimit.Interval=\"0\")\n"
                        << "if $inputname == \"imuxsock\" then action(type=\"omfile\" file=\"" << out
                        << "\")\n";
    pid_t pid = spawn({g_rsyslogd, "-n", "-f", conf, "-i", pidfile});
    if (!wait_path(sock)) {
        std::fprintf(stderr, "rsyslogd did not start\n");
        std::exit(1);
    }
    auto start = Clock::now();
    send_all(sock, senders, total);
    wait_lines(out, total);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    stop(pid);
    return secs;
}

}  // namespace

int main(int argc, char **argv)
{
    int total = argc > 1 ? std::atoi(argv[1]) : 20000;
    setenv("TARVENS", "/", 1);  // the CSV path below is absolute as given
    char tmpl[] = "/tmp/tallyd-bench-XXXXXX";
    g_dir = mkdtemp(tmpl);
    g_rsyslogd = find_rsyslogd();
    bool rsyslog = !g_rsyslogd.empty();
    if (!rsyslog)
        std::printf("rsyslogd not found: its columns are skipped\n");
    std::printf("%-8s %14s %14s %13s", "senders", "tallyd rec/s", "socat rec/s", "tallyd/socat");
    if (rsyslog)
        std::printf(" %14s %15s", "rsyslog rec/s", "tallyd/rsyslog");
    std::printf("\n");
    for (int senders : {1, 8}) {
        double t = run_tallyd(senders, total);
        double f = run_socat(senders, total);
        std::printf("%-8d %14.0f %14.0f %13.2f", senders, total / t, total / f, f / t);
        if (rsyslog) {
            double r = run_rsyslog(senders, total);
            std::printf(" %14.0f %15.2f", total / r, r / t);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::string cleanup = "rm -rf " + g_dir;
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
