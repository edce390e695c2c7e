/* tallyd_bench - records a second into tallyd's CSV output from 1 and 8
 * senders, beside socat receiving the same datagrams into a file (the
 * floor: a receiver that does nothing but write), in one run.
 *   tallyd_bench [records-per-run]          (default 20000) */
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
#include <vector>

#include "DaemonMsg.h"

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

long lines_of(const std::string &p)
{
    std::ifstream in(p);
    long n = 0;
    std::string l;
    while (std::getline(in, l))
        n++;
    return n;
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
    pid_t pid = spawn({TALLYD_PATH, "-d", "-f", rules, "-s", sock, "-p", g_dir + "/pid", "-m",
                       "true"});
    if (!wait_path(sock) || !wait_path(out)) {
        std::fprintf(stderr, "tallyd did not start\n");
        std::exit(1);
    }
    auto start = Clock::now();
    send_all(sock, senders, total);
    while (lines_of(out) < total + 1)
        usleep(1000);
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

}  // namespace

int main(int argc, char **argv)
{
    int total = argc > 1 ? std::atoi(argv[1]) : 20000;
    setenv("TARVENS", "/", 1);  // the CSV path below is absolute as given
    char tmpl[] = "/tmp/tallyd-bench-XXXXXX";
    g_dir = mkdtemp(tmpl);
    std::printf("%-8s %14s %14s %13s\n", "senders", "tallyd rec/s", "socat rec/s", "tallyd/socat");
    for (int senders : {1, 8}) {
        double t = run_tallyd(senders, total);
        double f = run_socat(senders, total);
        std::printf("%-8d %14.0f %14.0f %13.2f\n", senders, total / t, total / f, f / t);
    }
    std::string cleanup = "rm -rf " + g_dir;
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
