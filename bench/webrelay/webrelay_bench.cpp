// webrelay_bench - the web relay beside the paths a user would pick instead,
// measured side by side in one run: 1 KiB requests a second at 32
// connections, 1 MiB objects at 32 connections, and one 100 MiB stream,
// through
//   direct        nginx itself (keep-alive), the origin of every other path
//   webrelay off  the sample installation with its scanning lines removed
//   webrelay on   the sample installation as shipped (scanning on)
//   tinyproxy
//   squid         caching off
//   squid+c-icap  squid, caching off, handing every reply to c-icap's
//                 virus_scan service over libclamav (same signatures)
// and libclamav's own one-core rate over the same 1 MiB object.  Each
// webrelay runs from an installation tree laid out by scripts/layout.sh and
// started by scripts/start.sh, with tallyd and eventdispatchd running, as an
// administrator runs it.  Every path is measured several times, the paths
// interleaved; the median and the spread (smallest to largest) are printed,
// then the goal ratios.  A path whose programs are not installed is skipped.
//
//   webrelay_bench [runs] [seconds]        (default 3 runs of 5 s each)
//
// Runs as root in network namespaces of its own: the servers in one, the
// client (wrk, from 10.9.0.2) in another, joined by a veth pair, with
// TIME_WAIT reuse on in both, so one path's closed connections do not slow
// the next path's connects.  No packet leaves the machine.  Every program
// it starts is stopped before it exits.
#include <arpa/inet.h>
#include <clamav.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const char *kServer = "10.9.0.1";
const char *kClient = "10.9.0.2";
const int kOrigin = 8000;  // nginx, on loopback and on the veth address
std::vector<pid_t> started;
std::vector<std::string> trees;  // webrelay installations to stop
pid_t holder = -1;               // keeps the client namespace alive
std::string dir;

/* sh - run a shell command quietly; its exit status. */
int sh(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

/* in_client - a command line run in the client namespace. */
std::string in_client(const std::string &cmd)
{
    return "nsenter -t " + std::to_string(holder) + " -n " + cmd;
}

/* installed - whether a program is on the PATH or at this path. */
bool installed(const std::string &prog)
{
    return sh("command -v " + prog) == 0;
}

/* write_file - replace a file's text. */
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

/* read_file - a file's text, or "". */
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* spawn - run argv (a process group of its own, output to log); its pid
 * is remembered and the group ended at the end. */
pid_t spawn(std::vector<std::string> argv, const std::string &log = "/dev/null")
{
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int null = open("/dev/null", O_RDWR);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(null, 0);
        dup2(out >= 0 ? out : null, 1);
        dup2(out >= 0 ? out : null, 2);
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

/* port_open - whether addr:port accepts a connection now. */
bool port_open(const char *addr, int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

/* wait_port - until addr:port accepts, at most 60 s. */
bool wait_port(const char *addr, int port)
{
    auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
        if (port_open(addr, port))
            return true;
        usleep(50000);
    }
    return false;
}

/* make_networks - the servers' namespace (this process) and the client's,
 * joined by a veth pair; false when a step fails. */
bool make_networks()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    holder = spawn({"unshare", "-n", "sleep", "86400"});
    char own[64] = "", theirs[64] = "";
    readlink("/proc/self/ns/net", own, sizeof own - 1);
    auto end = Clock::now() + std::chrono::seconds(10);
    std::string path = "/proc/" + std::to_string(holder) + "/ns/net";
    while (Clock::now() < end) {
        std::memset(theirs, 0, sizeof theirs);
        if (readlink(path.c_str(), theirs, sizeof theirs - 1) > 0 && std::strcmp(own, theirs) != 0)
            break;
        usleep(10000);
    }
    if (std::strcmp(own, theirs) == 0)
        return false;
    const std::string steps[] = {
        "ip link set lo up",
        "ip link add wrbs type veth peer name wrbc",
        "ip link set wrbc netns " + std::to_string(holder),
        std::string("ip addr add ") + kServer + "/24 dev wrbs",
        "ip link set wrbs up",
        in_client("ip link set lo up"),
        in_client(std::string("ip addr add ") + kClient + "/24 dev wrbc"),
        in_client("ip link set wrbc up"),
        // The proxies connect to the origin once a request: the servers'
        // side reuses TIME_WAIT ports as much as the client's.
        "sysctl -w net.ipv4.tcp_tw_reuse=1",
        "sysctl -w net.ipv4.ip_local_port_range='10000 65000'",
        in_client("sysctl -w net.ipv4.tcp_tw_reuse=1"),
        in_client("sysctl -w net.ipv4.ip_local_port_range='10000 65000'"),
    };
    for (const auto &s : steps)
        if (sh(s) != 0) {
            fprintf(stderr, "webrelay_bench: failed: %s\n", s.c_str());
            return false;
        }
    return true;
}

/* write_objects - 1 KiB, 1 MiB and 100 MiB objects (pseudo-random bytes
 * beyond the first, so no compression or pattern helps any path). */
void write_objects(const std::string &www)
{
    mkdir(www.c_str(), 0755);
    write_file(www + "/1k", std::string(1024, 'k'));
    std::string block(1 << 20, '\0');
    unsigned x = 12345;
    for (auto &ch : block)
        ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    write_file(www + "/1m", block);
    std::ofstream big(www + "/100m", std::ios::binary);
    for (int i = 0; i < 100; ++i) {
        block[0] = static_cast<char>(i);
        big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

/* start_nginx - the origin, and the direct path. */
bool start_nginx(const std::string &www)
{
    std::string port = std::to_string(kOrigin);
    write_file(
        dir + "/nginx.conf",
        "daemon off; worker_processes auto; pid " + dir + "/nginx.pid; error_log " + dir +
            "/nginx.err; events { worker_connections 4096; }\n"
            "http { access_log off; sendfile on; keepalive_requests 100000; server { listen 127.0.0.1:" +
            port + "; listen " + kServer + ":" + port + "; root " + www + "; } }\n");
    spawn({"nginx", "-p", dir, "-c", dir + "/nginx.conf"});
    return wait_port("127.0.0.1", kOrigin) && wait_port(kServer, kOrigin);
}

/* start_webrelay - an installation tree with the sample's configuration
 * (scanning off: its scanning lines removed), tallyd, eventdispatchd and
 * webrelay started by scripts/start.sh; the proxy's port, or -1. */
int start_webrelay(const std::string &tree, bool scan, int port, int eventPort)
{
    if (sh("BUILD_DIR=" BUILD_DIR " " SOURCE_DIR "/scripts/layout.sh " + tree) != 0)
        return -1;
    std::string etc = tree + "/usr/local/etc";
    std::istringstream sample(read_file(SOURCE_DIR "/sample/usr/local/etc/zazazed-table"));
    // Earlier lines win: the origin on loopback as a permitted destination
    // comes first; the port replaces the sample's.
    std::string table =
        "webrelay: bind-port " + std::to_string(port) + "\nwebrelay: local-destinations 127.0.0.1\n";
    static const char *scanning[] = {"webrelay: scanning-agent", "webrelay: agent-type",
                                     "webrelay: badcontent-handling", "webrelay: scan-files",
                                     "webrelay: max-scan-mem"};
    for (std::string line; std::getline(sample, line);) {
        bool drop = line.rfind("webrelay: bind-port", 0) == 0;  // every such line binds
        for (const char *s : scanning)
            drop = drop || (!scan && line.rfind(s, 0) == 0);
        if (!drop)
            table += line + "\n";
    }
    write_file(etc + "/zazazed-table", table);
    write_file(etc + "/daemons.list", "tallyd\neventdispatchd\nwebrelay\n");
    // The two trees' dispatchers listen side by side.
    for (const char *cfg : {"ipcclient.cfg", "ipcserver.cfg"}) {
        std::string text = read_file(etc + "/" + cfg);
        size_t at = text.find("CommunicationsPort=");
        if (at != std::string::npos) {
            size_t end = text.find('\n', at);
            text.replace(at, end - at, "CommunicationsPort=" + std::to_string(eventPort));
        }
        write_file(etc + "/" + cfg, text);
    }
    trees.push_back(tree);
    if (system((SOURCE_DIR "/scripts/start.sh " + tree + " >" + tree + "/start.out 2>&1").c_str()) != 0 ||
        !wait_port(kServer, port)) {
        fprintf(stderr, "webrelay_bench: webrelay on %s:\n%s", tree.c_str(),
                read_file(tree + "/start.out").c_str());
        return -1;
    }
    return port;
}

/* start_tinyproxy - tinyproxy for the client address. */
int start_tinyproxy(int port)
{
    write_file(dir + "/tinyproxy.conf", "Port " + std::to_string(port) + "\nListen " + kServer +
                                            "\nTimeout 60\nMaxClients 1000\nAllow " + kClient +
                                            "\nLogLevel Error\n");
    spawn({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
    return wait_port(kServer, port) ? port : -1;
}

/* start_squid - squid without a cache, with an ICAP service for every
 * reply when icapPort is given. */
int start_squid(const std::string &name, int port, int icapPort)
{
    std::string d = dir + "/" + name;
    mkdir(d.c_str(), 0777);
    chmod(d.c_str(), 0777);  // squid drops to its own user before opening its log
    std::string conf = "http_port " + std::string(kServer) + ":" + std::to_string(port) + "\npid_filename " +
                       d + "/squid.pid\ncache_log " + d + "/cache.log\ncoredump_dir " + d +
                       "\naccess_log none\ncache deny all\ncache_mem 0 MB\n"
                       "acl bench src " +
                       kClient +
                       "\nhttp_access allow bench\nhttp_access deny all\n"
                       "pinger_enable off\nshutdown_lifetime 0 seconds\nmax_filedescriptors 16384\n";
    if (icapPort > 0)
        conf += "icap_enable on\nicap_service scan respmod_precache bypass=0 icap://127.0.0.1:" +
                std::to_string(icapPort) + "/avscan\nadaptation_access scan allow all\n";
    write_file(d + "/squid.conf", conf);
    spawn({"squid", "-N", "-n", name, "-f", d + "/squid.conf"}, d + "/squid.out");
    return wait_port(kServer, port) ? port : -1;
}

/* start_cicap - c-icap with virus_scan over libclamav, which reads its
 * signatures from its fixed directory: a private mount namespace puts the
 * sample's signatures there for this process alone. */
int start_cicap(int port)
{
    std::string d = dir + "/cicap", db = d + "/db";
    mkdir(d.c_str(), 0777);
    chmod(d.c_str(), 0777);
    sh("mkdir -p " + db + " && cp " SOURCE_DIR "/sample/usr/local/etc/dat/quenda-test.* " + db +
       " && chmod -R a+rX " + db);
    write_file(
        d + "/c-icap.conf",
        "PidFile " + d + "/c-icap.pid\nCommandsSocket " + d +
            "/c-icap.ctl\nTimeout 300\n"
            "MaxKeepAliveRequests 0\nKeepAliveTimeout 600\nStartServers 4\nMaxServers 16\n"
            "MinSpareThreads 32\nMaxSpareThreads 64\nThreadsPerChild 32\nMaxRequestsPerChild 0\n"
            "Port 127.0.0.1:" +
            std::to_string(port) + "\nUser c-icap\nGroup c-icap\nTmpDir " + d +
            "\nMaxMemObject 1048576\nDebugLevel 0\nPipelining on\n"
            "ModulesDir /usr/lib/x86_64-linux-gnu/c_icap\nServicesDir /usr/lib/x86_64-linux-gnu/c_icap\n"
            "TemplateDir /usr/share/c_icap/templates/\nTemplateDefaultLanguage en\n"
            "LoadMagicFile /etc/c-icap/c-icap.magic\nServerLog " +
            d + "/server.log\nAccessLog " + d +
            "/access.log\nInclude /etc/c-icap/clamav_mod.conf\nInclude /etc/c-icap/virus_scan.conf\n"
            "virus_scan.MaxObjectSize 200M\nclamav_mod.MaxScanSize 200M\n"
            "clamav_mod.TmpDir " +
            d + "\n");
    spawn({"unshare", "-m", "--propagation", "private", "sh", "-c",
           "mount --bind " + db + " /var/lib/clamav && exec c-icap -N -f " + d + "/c-icap.conf"},
          d + "/c-icap.out");
    return wait_port("127.0.0.1", port) ? port : -1;
}

/* One path to the origin. */
struct Path {
    std::string name;
    int port;
    bool proxy;
};

/* One load: an object fetched by so many connections. */
struct Load {
    std::string name;
    std::string object;
    int connections;
    double seconds;   // per measurement
    bool perRequest;  // report req/s (else bytes/s)
};

/* One measurement: the rate and what went wrong. */
struct Sample {
    double rate = 0;
    long errors = 0;
    long requests = 0;
};

/* measure - wrk from the client namespace through path for load. */
Sample measure(const Path &p, const Load &l)
{
    std::string origin = std::string("127.0.0.1:") + std::to_string(kOrigin);
    std::string target = p.proxy ? "http://" + origin + "/" + l.object : "/" + l.object;
    std::string url = std::string("http://") + kServer + ":" + std::to_string(p.port) + "/";
    int threads = std::min(l.connections, 4);
    std::string cmd = "WRB_PATH='" + target + "' WRB_HOST='" + (p.proxy ? origin : std::string(kServer)) +
                      "' " +
                      in_client("wrk -t " + std::to_string(threads) + " -c " + std::to_string(l.connections) +
                                " -d " + std::to_string(static_cast<int>(l.seconds)) + "s --timeout 60s -s " +
                                dir + "/wrk.lua " + url) +
                      " 2>&1";
    Sample s;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return s;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        long requests, connect, read, write, status, timeout;
        double bytes, micros;
        if (sscanf(line, "WRB %ld %lf %lf %ld %ld %ld %ld %ld", &requests, &bytes, &micros, &connect, &read,
                   &write, &status, &timeout) == 8 &&
            micros > 0) {
            s.requests = requests;
            s.rate = l.perRequest ? requests / (micros / 1e6) : bytes / (micros / 1e6);
            s.errors = connect + read + write + status + timeout;
        }
    }
    pclose(f);
    return s;
}

/* ClamRate - libclamav's own scanning of one object on one core. */
class ClamRate {
public:
    explicit ClamRate(const std::string &datDir)
    {
        if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS || !(engine = cl_engine_new()))
            return;
        unsigned sigs = 0;
        // The same object is scanned over and over: with libclamav's cache
        // of clean objects every scan after the first is only a hash of it.
        // The relay's engine runs without that cache too.
        cl_engine_set_num(engine, CL_ENGINE_DISABLE_CACHE, 1);
        if (cl_load(datDir.c_str(), engine, &sigs, CL_DB_STDOPT) != CL_SUCCESS ||
            cl_engine_compile(engine) != CL_SUCCESS) {
            cl_engine_free(engine);
            engine = nullptr;
        }
    }
    ~ClamRate()
    {
        if (engine)
            cl_engine_free(engine);
    }
    ClamRate(const ClamRate &) = delete;
    ClamRate &operator=(const ClamRate &) = delete;
    bool ok() const { return engine != nullptr; }

    /* bytes_per_second - scan data over and over for seconds, as clamscan
     * would (every parser, heuristics on). */
    double bytes_per_second(const std::string &data, double seconds)
    {
        cl_scan_options o{};
        o.parse = ~0u;
        o.general = CL_SCAN_GENERAL_HEURISTICS;
        double total = 0;
        auto t0 = Clock::now();
        double elapsed = 0;
        while (elapsed < seconds) {
            cl_fmap_t *map = cl_fmap_open_memory(data.data(), data.size());
            const char *virname = nullptr;
            unsigned long scanned = 0;
            cl_scanmap_callback(map, nullptr, &virname, &scanned, engine, &o, nullptr);
            cl_fmap_close(map);
            total += static_cast<double>(data.size());
            elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        return total / elapsed;
    }

private:
    cl_engine *engine = nullptr;
};

/* median_spread - "median (min-max)" of rates in unit. */
std::string median_spread(std::vector<double> v, double unit, const char *fmt)
{
    if (v.empty())
        return "-";
    std::sort(v.begin(), v.end());
    double m = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    char out[128];
    std::string f = std::string(fmt) + " (" + fmt + "-" + fmt + ")";
    snprintf(out, sizeof out, f.c_str(), m / unit, v.front() / unit, v.back() / unit);
    return out;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

/* stop_all - every program started, every webrelay tree, then the files. */
void stop_all()
{
    for (const auto &t : trees)
        sh(SOURCE_DIR "/scripts/stop.sh " + t);
    for (pid_t pid : started)
        kill(-pid, SIGTERM);
    auto end = Clock::now() + std::chrono::seconds(10);
    for (pid_t pid : started) {
        while (waitpid(pid, nullptr, WNOHANG) == 0 && Clock::now() < end)
            usleep(20000);
        kill(-pid, SIGKILL);  // whatever of a group did not end
        waitpid(pid, nullptr, WNOHANG);
    }
    if (!dir.empty())
        sh("rm -rf " + dir);
}

}  // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const double seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    if (geteuid() != 0) {
        printf("webrelay_bench: needs root to make private network namespaces; nothing measured\n");
        return 0;
    }
    for (const char *prog : {"wrk", "nginx", "nsenter", "unshare", "ip"})
        if (!installed(prog)) {
            printf("webrelay_bench: %s is not installed; nothing measured\n", prog);
            return 0;
        }
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/webrelay-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 0755);  // nginx's workers read the files as another user
    int rc = 1;
    if (!make_networks()) {
        printf("webrelay_bench: the network namespaces could not be made\n");
        stop_all();
        return 1;
    }
    write_file(
        dir + "/wrk.lua",
        "wrk.path = os.getenv(\"WRB_PATH\")\nwrk.headers[\"Host\"] = os.getenv(\"WRB_HOST\")\n"
        "done = function(s, latency, requests)\n"
        "  io.write(string.format(\"WRB %.0f %.0f %.0f %.0f %.0f %.0f %.0f %.0f\\n\", s.requests, s.bytes, "
        "s.duration,\n"
        "    s.errors.connect, s.errors.read, s.errors.write, s.errors.status, s.errors.timeout))\nend\n");
    std::string www = dir + "/www";
    write_objects(www);

    std::vector<Path> paths;
    if (!start_nginx(www)) {
        printf("webrelay_bench: nginx did not come up\n");
        stop_all();
        return 1;
    }
    paths.push_back({"direct (nginx)", kOrigin, false});
    int off = start_webrelay(dir + "/off", false, 8081, 9143);
    int on = start_webrelay(dir + "/on", true, 8080, 9142);
    if (off < 0 || on < 0) {
        printf("webrelay_bench: webrelay did not come up\n");
        stop_all();
        return 1;
    }
    paths.push_back({"webrelay, scan off", off, true});
    paths.push_back({"webrelay, scan on", on, true});
    if (installed("tinyproxy") && start_tinyproxy(8082) > 0)
        paths.push_back({"tinyproxy", 8082, true});
    else
        printf("webrelay_bench: tinyproxy is not installed or did not start; measured without it\n");
    if (installed("squid") && start_squid("squidplain", 8083, 0) > 0)
        paths.push_back({"squid, no cache", 8083, true});
    else
        printf("webrelay_bench: squid is not installed or did not start; measured without it\n");
    if (installed("squid") && installed("c-icap") &&
        access("/usr/lib/x86_64-linux-gnu/c_icap/virus_scan.so", R_OK) == 0 && start_cicap(1344) > 0 &&
        start_squid("squidicap", 8084, 1344) > 0)
        paths.push_back({"squid+c-icap+clamav", 8084, true});
    else
        printf("webrelay_bench: squid, c-icap or libc-icap-mod-virus-scan is missing or did not start; "
               "measured without that path\n");

    ClamRate clam(dir + "/off/usr/local/etc/dat");
    const std::string mib = read_file(www + "/1m");
    const Load loads[] = {
        {"1 KiB, 32 conns", "1k", 32, seconds, true},
        {"1 MiB, 32 conns", "1m", 32, seconds, false},
        {"100 MiB, 1 stream", "100m", 1, std::max(seconds, 8.0), false},
    };
    // rates[load][path] over the runs; the paths interleaved in each run,
    // starting at a different one each time.
    std::map<std::string, std::map<std::string, std::vector<double>>> rates;
    std::map<std::string, std::map<std::string, long>> errors, done;
    std::vector<double> clamRates;
    for (const Load &l : loads) {
        for (int r = 0; r < runs; ++r) {
            for (size_t i = 0; i < paths.size(); ++i) {
                const Path &p = paths[(i + static_cast<size_t>(r)) % paths.size()];
                Sample s = measure(p, l);
                rates[l.name][p.name].push_back(s.rate);
                errors[l.name][p.name] += s.errors;
                done[l.name][p.name] += s.requests;
                fprintf(stderr, "  %-18s %-22s run %d: %.4g%s\n", l.name.c_str(), p.name.c_str(), r + 1,
                        l.perRequest ? s.rate : s.rate / 1e6, l.perRequest ? " req/s" : " MB/s");
            }
            if (!l.perRequest && l.connections > 1 && clam.ok())
                clamRates.push_back(clam.bytes_per_second(mib, seconds));
        }
    }

    printf("\nwebrelay_bench: %d runs of %.0f s each, interleaved; median (smallest-largest)\n", runs,
           seconds);
    printf("%-22s %-28s %-28s %-28s\n", "path", "1 KiB req/s, 32 conns", "1 MiB MB/s, 32 conns",
           "100 MiB MB/s, 1 stream");
    for (const Path &p : paths) {
        printf("%-22s", p.name.c_str());
        for (const Load &l : loads) {
            std::string cell = median_spread(rates[l.name][p.name], l.perRequest ? 1 : 1e6, "%.0f");
            if (done[l.name][p.name] == 0)
                cell = "no reply completed";
            long e = errors[l.name][p.name];
            if (e)
                cell += " err " + std::to_string(e);
            printf(" %-28s", cell.c_str());
        }
        printf("\n");
    }
    const unsigned cores = std::thread::hardware_concurrency();
    printf("%-22s %-28s %-28s %-28s\n", "libclamav, one core", "", "",
           (median_spread(clamRates, 1e6, "%.0f") + " (1 MiB object)").c_str());

    auto med = [&](const char *load, const char *path) { return median(rates[load][path]); };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const double clam1 = median(clamRates);
    printf("\ngoal ratios (medians; goal in brackets):\n");
    printf("  scanned 1 KiB / squid+c-icap+clamav            %6.2f  [>= 1.5]\n",
           ratio(med("1 KiB, 32 conns", "webrelay, scan on"), med("1 KiB, 32 conns", "squid+c-icap+clamav")));
    printf("  scanned 1 MiB / (%u cores x libclamav one core) %6.2f  [>= 0.6]\n", cores,
           ratio(med("1 MiB, 32 conns", "webrelay, scan on"), cores * clam1));
    printf("  unscanned 1 KiB / tinyproxy                    %6.2f  [>= 2]\n",
           ratio(med("1 KiB, 32 conns", "webrelay, scan off"), med("1 KiB, 32 conns", "tinyproxy")));
    printf("  scanned 100 MiB stream / libclamav one core    %6.2f  [>= 1]\n",
           ratio(med("100 MiB, 1 stream", "webrelay, scan on"), clam1));
    printf("  unscanned 1 MiB / direct                       %6.2f  [>= 0.8]\n",
           ratio(med("1 MiB, 32 conns", "webrelay, scan off"), med("1 MiB, 32 conns", "direct (nginx)")));
    rc = 0;
    stop_all();
    return rc;
}
