// webrelay_bench - requests per second and latency of 1 KiB objects at
// concurrency 1, 32 and 200, and MB/s of one 100 MiB object, through
// webrelay with scanning off and on, through tinyproxy, through squid (with
// caching off; skipped when squid is not installed), and directly to the
// origin (nginx); printed as ratios to the direct path.
//
// Runs as root in a network namespace of its own (loopback only), where
// the client uses 10.9.0.2, since webrelay refuses loopback sources.  Every
// program it starts is stopped before it exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const char *kClient = "10.9.0.2";
std::vector<pid_t> started;

/* free_port - a port nothing listens on now. */
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

/* connect_to - a connection to 127.0.0.1:port from the client address. */
int connect_to(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, kClient, &src.sin_addr);
    bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

/* wait_port - until port accepts, at most 20 s. */
bool wait_port(int port) {
    for (int i = 0; i < 400; ++i) {
        int s = connect_to(port);
        if (s >= 0) {
            close(s);
            return true;
        }
        usleep(50000);
    }
    return false;
}

/* spawn - run argv with env additions; its pid is remembered. */
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        setsid();  // a process group of its own, ended whole at the end
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        for (auto &e : env)
            putenv(e.data());
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    started.push_back(pid);
    return pid;
}

/* fetch - one HTTP/1.0 exchange; bytes of the reply, -1 on failure. */
long fetch(int port, const std::string &request) {
    int s = connect_to(port);
    if (s < 0)
        return -1;
    if (write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(s);
        return -1;
    }
    static thread_local std::vector<char> buf(1 << 16);
    long total = 0;
    ssize_t n;
    bool ok = false;
    while ((n = read(s, buf.data(), buf.size())) > 0) {
        if (total == 0)
            ok = n >= 12 && memcmp(buf.data() + 8, " 200", 4) == 0;  // only a 200 counts
        total += n;
    }
    close(s);
    return n < 0 || !ok ? -1 : total;
}

struct Load {
    double rps = 0, meanMs = 0, p99Ms = 0;
    long errors = 0;
};

/* run_load - c clients for seconds; throughput and latency. */
Load run_load(int port, const std::string &request, int c, double seconds) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> lat(static_cast<size_t>(c));
    std::atomic<long> errors{0};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int i = 0; i < c; ++i)
        threads.emplace_back([&, i] {
            while (!stop) {
                auto t0 = Clock::now();
                if (fetch(port, request) <= 0)
                    ++errors;
                lat[static_cast<size_t>(i)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : threads)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto &v : lat)
        all.insert(all.end(), v.begin(), v.end());
    Load r;
    r.errors = errors;
    if (all.empty())
        return r;
    std::sort(all.begin(), all.end());
    double sum = 0;
    for (double x : all)
        sum += x;
    r.rps = static_cast<double>(all.size()) / elapsed;
    r.meanMs = sum / static_cast<double>(all.size());
    r.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return r;
}

void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

/* start_squid - squid without a cache on a port of its own, its files in
 * dir; -1 when squid is not installed. */
int start_squid(const std::string &dir) {
    const char *squid = "/usr/sbin/squid";
    if (access(squid, X_OK) != 0)
        return -1;
    int port = free_port();
    mkdir(dir.c_str(), 0777);
    chmod(dir.c_str(), 0777);  // squid drops to its own user before opening its log
    write_file(dir + "/squid.conf", "http_port 127.0.0.1:" + std::to_string(port) +
                                        "\npid_filename " + dir + "/squid.pid\ncache_log " + dir +
                                        "/cache.log\ncoredump_dir " + dir +
                                        "\naccess_log none\ncache deny all\ncache_mem 0 MB\n"
                                        "acl bench src 10.9.0.2\nhttp_access allow bench\n"
                                        "http_access deny all\npinger_enable off\nshutdown_lifetime 0 seconds\n"
                                        "max_filedescriptors 4096\n");
    spawn({squid, "-N", "-f", dir + "/squid.conf"});
    return port;
}

/* start_webrelay - a webrelay on a tree of its own; its port. */
int start_webrelay(const std::string &dir, bool scan) {
    int port = free_port();
    std::string etc = dir + "/usr/local/etc";
    system(("mkdir -p " + etc + " " + dir + "/tmp && cp -r " DAT_DIR " " + etc + "/dat").c_str());
    std::string table = "webrelay: bind-port " + std::to_string(port) +
                        "\nwebrelay: permit-hosts 10.9.0.2\nwebrelay: permit-proxy webrelay\n"
                        "webrelay: permit-destination *\nwebrelay: permit-ports *\n"
                        "webrelay: max-connections 200\nwebrelay: timeout 30\n"
                        "webrelay: local-destinations 127.0.0.1\n";  // the origins run on loopback
    if (scan)
        table += "webrelay: scanning-agent default\nwebrelay: agent-type local\n"
                 "webrelay: badcontent-handling reject\nwebrelay: scan-files comp-standard\n"
                 "webrelay: max-scan-mem 51200\nwebrelay: tmp-directory /tmp\n";
    write_file(etc + "/zazazed-table", table);
    // "-debug 1" keeps the monitor and its children in the foreground group.
    spawn({WEBRELAY_PATH, "-debug", "1"}, {"TARVENS=" + dir, std::string("LD_LIBRARY_PATH=") + QUENDA_DIR});
    return port;
}

}  // namespace

int main() {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        printf("webrelay_bench: needs root to make a private network namespace; nothing measured\n");
        return 0;
    }
    if (system("ip link set lo up && ip addr add 10.9.0.2/32 dev lo") != 0)
        return 1;
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/webrelay-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 0755);  // nginx's workers read the files as another user
    std::string www = dir + "/www";
    mkdir(www.c_str(), 0755);
    write_file(www + "/1k", std::string(1024, 'k'));
    {
        std::ofstream big(www + "/big", std::ios::binary);
        std::string block(1 << 20, '\0');
        unsigned x = 12345;
        for (int i = 0; i < 100; ++i) {
            for (auto &ch : block)
                ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    int origin = free_port();
    write_file(dir + "/nginx.conf", "daemon off; worker_processes 2; pid " + dir + "/nginx.pid; error_log " + dir +
                                        "/nginx.err; events { worker_connections 1024; }\n"
                                        "http { access_log off; sendfile on; server { listen 127.0.0.1:" +
                                        std::to_string(origin) + "; root " + www + "; } }\n");
    spawn({"nginx", "-p", dir, "-c", dir + "/nginx.conf"});
    int tiny = free_port();
    write_file(dir + "/tinyproxy.conf", "Port " + std::to_string(tiny) +
                                            "\nListen 127.0.0.1\nTimeout 30\nMaxClients 300\nAllow 10.9.0.2\n"
                                            "LogLevel Error\n");
    spawn({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
    int off = start_webrelay(dir + "/off", false);
    int on = start_webrelay(dir + "/on", true);
    int squid = start_squid(dir + "/squid");

    struct Path {
        const char *name;
        int port;
        bool proxy;
    };
    std::vector<Path> paths = {{"direct", origin, false}, {"webrelay scan off", off, true},
                               {"webrelay scan on", on, true}, {"tinyproxy", tiny, true}};
    if (squid > 0)
        paths.push_back({"squid", squid, true});
    else
        printf("webrelay_bench: squid is not installed (/usr/sbin/squid); measured without it\n");
    bool ready = true;
    for (auto &p : paths)
        ready = ready && wait_port(p.port);
    if (ready) {
        const double seconds = 2.0;
        std::string host = "127.0.0.1:" + std::to_string(origin);
        Load base[3];
        double baseMBs = 0;
        const int conc[] = {1, 32, 200};
        printf("%-18s %5s %10s %8s %9s %9s %7s\n", "path", "conc", "req/s", "ratio", "mean ms", "p99 ms", "errors");
        for (auto &p : paths) {
            std::string target = p.proxy ? "http://" + host : "";
            for (int i = 0; i < 3; ++i) {
                Load l = run_load(p.port, "GET " + target + "/1k HTTP/1.0\r\nHost: " + host + "\r\n\r\n", conc[i],
                                  seconds);
                if (!p.proxy)
                    base[i] = l;
                printf("%-18s %5d %10.0f %8.3f %9.2f %9.2f %7ld\n", p.name, conc[i], l.rps,
                       base[i].rps > 0 ? l.rps / base[i].rps : 0.0, l.meanMs, l.p99Ms, l.errors);
            }
        }
        printf("\n%-18s %10s %8s\n", "path", "MB/s", "ratio");
        for (auto &p : paths) {
            std::string target = p.proxy ? "http://" + host : "";
            auto t0 = Clock::now();
            long n = fetch(p.port, "GET " + target + "/big HTTP/1.0\r\nHost: " + host + "\r\n\r\n");
            double s = std::chrono::duration<double>(Clock::now() - t0).count();
            double mbs = n > 0 ? static_cast<double>(n) / 1e6 / s : 0;
            if (!p.proxy)
                baseMBs = mbs;
            printf("%-18s %10.1f %8.3f  %ld bytes%s\n", p.name, mbs, baseMBs > 0 ? mbs / baseMBs : 0.0, n,
                   n < 100 * 1024 * 1024 ? "  (incomplete)" : "");
        }
    } else {
        printf("webrelay_bench: a server did not come up\n");
    }
    for (pid_t pid : started)
        kill(-pid, SIGTERM);
    for (pid_t pid : started)
        waitpid(pid, nullptr, 0);
    usleep(200000);
    for (pid_t pid : started)
        kill(-pid, SIGKILL);  // whatever of a group did not end
    system(("rm -rf " + dir).c_str());
    return ready ? 0 : 1;
}
