/* dispatcher_bench - events a second through eventdispatchd into the XML
 * log from 1 and 50 clients, and the daemon's CPU while idle, beside
 * rsyslogd receiving lines of the same size over TCP into a file, in one
 * run.  Each client sends its events and then one echo request, whose reply
 * proves that the dispatcher has handed every earlier event to the channel.
 * At the end it counts the records in the XML log against the events sent.
 *   dispatcher_bench [events-per-run [clients...]]   (default 20000; 1 and 50) */
#include "EventArchive.h"
#include "GWEvent.h"
#include "Transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using evrep::CMemArchive;
using evrep::Crc32;
using evrep::CSendFooter;
using evrep::CSendHeader;
using evrep::GW_EVENT;
using evrep::ReportableEvent;
using enum evrep::PropEnum;
using enum evrep::Reason;

namespace {

using Clock = std::chrono::steady_clock;
std::string g_dir;

/* free_port - a loopback port nothing listens on now. */
int free_port()
{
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

int connect_to(int port)
{
    for (int i = 0; i < 500; ++i) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return s;
        close(s);
        usleep(10000);
    }
    return -1;
}

pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    size_t close = all.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> f;
    std::string w;
    for (char c : all.substr(close + 2)) {
        if (c == ' ') {
            f.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / sysconf(_SC_CLK_TCK);
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

bool send_all(int s, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

/* frame - the bytes of one frame of the given kind around data. */
std::string frame(CSendHeader::TaskVerb verb, const std::string &data)
{
    CSendHeader h;
    h.Fill(verb);
    h.m_lSize = static_cast<int32_t>(data.size());
    h.m_lDataCRC = Crc32(data.data(), data.size());
    CSendFooter f;
    return std::string(reinterpret_cast<char *>(&h), sizeof h) + data +
           std::string(reinterpret_cast<char *>(&f), sizeof f);
}

std::string event_frame()
{
    GW_EVENT e;
    e.m_EventID = static_cast<ReportableEvent>(10500);
    e.m_intendedAudience = 1;
    e.m_EventContext.m_Severity = 32;
    e.m_EventContext.setSubSystemName("bench");
    e.getManagementContext()->m_iReasonID = Reason_DiskFull;
    e.m_PropertyBag.Set(EPROP_FILENAME, "/var/spool/vrex/message-000123.eml");
    CMemArchive ar;
    ar << e;
    return frame(CSendHeader::TASK_EVENT, std::string(ar.GetBuffer(), ar.Size()));
}

/* burst_count - bursts of 100 that each client sends for about `total`
 * items in all; at least one, so that what is counted is what is sent. */
int burst_count(int total, int clients)
{
    return std::max(1, total / clients / 100);
}

/* Clients - connections to one port, each on a thread of its own while it
 * sends; closed when the object goes. */
class Clients {
public:
    Clients(int port, int count)
    {
        for (int c = 0; c < count; ++c)
            m_socks.push_back(connect_to(port));
    }
    ~Clients()
    {
        for (int s : m_socks)
            close(s);
    }
    Clients(const Clients &) = delete;
    Clients &operator=(const Clients &) = delete;

    /* send_bursts - every client sends `bursts` bursts of 100 copies of
     * unit, then runs after on its socket; returns when all are done. */
    void send_bursts(const std::string &unit, int bursts, const std::function<void(int)> &after = {})
    {
        std::string burst;
        for (int i = 0; i < 100; ++i)
            burst += unit;
        std::vector<std::thread> threads;
        for (int s : m_socks)
            threads.emplace_back([&, s] {
                for (int i = 0; i < bursts; ++i)
                    send_all(s, burst);
                if (after)
                    after(s);
            });
        for (auto &t : threads)
            t.join();
    }

private:
    std::vector<int> m_socks;
};

/* run_dispatcher - events a second from `clients` clients. */
double run_dispatcher(int port, int clients, int total)
{
    std::string ev = event_frame(), echo = frame(CSendHeader::TASK_ECHO, "sync");
    int bursts = burst_count(total, clients);
    Clients senders(port, clients);
    auto start = Clock::now();
    senders.send_bursts(ev, bursts, [&](int s) {
        send_all(s, echo);
        char buf[256];
        size_t want = echo.size(), got = 0;
        while (got < want) {
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    });
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(bursts) * 100 * clients / secs;
}

/* run_rsyslog - lines a second from `clients` TCP clients into its file. */
double run_rsyslog(int port, const std::string &out, int clients, int total, size_t lineSize)
{
    struct stat st {};
    off_t before = stat(out.c_str(), &st) == 0 ? st.st_size : 0;
    std::string line = "<14>bench: " + std::string(lineSize > 12 ? lineSize - 12 : 1, 'x') + "\n";
    int bursts = burst_count(total, clients);
    Clients senders(port, clients);
    auto start = Clock::now();
    senders.send_bursts(line, bursts);
    long lines = static_cast<long>(bursts) * 100 * clients;
    // Done when the file holds every line (rsyslog writes each with a
    // timestamp and host in front, so count line feeds).
    for (int tries = 0; tries < 6000; ++tries) {
        std::ifstream in(out);
        in.seekg(before);
        long n = 0;
        std::string l;
        while (std::getline(in, l))
            ++n;
        if (n >= lines)
            break;
        usleep(5000);
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return lines / secs;
}

}  // namespace

int main(int argc, char **argv)
{
    int total = argc > 1 ? std::atoi(argv[1]) : 20000;
    std::vector<int> clientCounts;
    for (int i = 2; i < argc; ++i)
        if (int c = std::atoi(argv[i]); c > 0)
            clientCounts.push_back(c);
    if (clientCounts.empty())
        clientCounts = {1, 50};
    char tmpl[] = "/tmp/dispatcher_bench_XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    g_dir = tmpl;
    for (const char *d :
         {"/usr", "/usr/local", "/usr/local/etc", "/usr/local/etc/xml", "/channels", "/log", "/rsyslog"})
        mkdir((g_dir + d).c_str(), 0755);
    int port = free_port();
    write_file(g_dir + "/usr/local/etc/ipcserver.cfg",
               "[General]\nServer=127.0.0.1\nCommunicationsPort=" + std::to_string(port) + "\n");
    write_file(g_dir + "/usr/local/etc/xml/ReportingConfig.xml",
               "<?xml version=\"1.0\"?><ReportingConfig><XMLLogChannel><Filter active=\"true\">"
               "<Severity value=\"warning\"/><Audience value=\"administrators\"/></Filter>"
               "<FlushRate>20</FlushRate></XMLLogChannel></ReportingConfig>\n");
    if (symlink(XMLLOG_PATH, (g_dir + "/channels/ChannelXmlLog.so").c_str()) != 0)
        return 1;
    pid_t dispatcher = spawn({DISPATCHER_PATH, "-f"},
                             {"TARVENS=" + g_dir, "BWLIBDIR=" + g_dir + "/channels",
                              "XMLCONFDIR=" + g_dir + "/usr/local/etc/xml", "LOGDIR=" + g_dir + "/log"});
    close(connect_to(port));

    int rport = free_port();
    std::string rout = g_dir + "/rsyslog/out.log";
    write_file(g_dir + "/rsyslog/rsyslog.conf", "global(workDirectory=\"" + g_dir +
                                                    "/rsyslog\")\n"
                                                    "module(load=\"imtcp\")\ninput(type=\"imtcp\" port=\"" +
                                                    std::to_string(rport) +
                                                    "\" address=\"127.0.0.1\")\n"
                                                    "*.* action(type=\"omfile\" file=\"" +
                                                    rout + "\")\n");
    pid_t rsyslog = -1;
    if (access("/usr/sbin/rsyslogd", X_OK) == 0)
        rsyslog = spawn(
            {"/usr/sbin/rsyslogd", "-n", "-f", g_dir + "/rsyslog/rsyslog.conf", "-i", g_dir + "/rsyslog/pid"},
            {"PATH=/usr/sbin:/usr/bin"});
    if (rsyslog > 0)
        close(connect_to(rport));

    // One record of the XML log, to give rsyslog lines of the same size.
    run_dispatcher(port, 1, 100);
    usleep(200000);
    size_t recordSize = 600;
    {
        std::string path;
        for (int i = 0; i < 100 && path.empty(); ++i) {
            std::string cmd = "ls " + g_dir + "/log/Log*.xml 2>/dev/null";
            if (FILE *p = popen(cmd.c_str(), "r")) {
                char b[512];
                if (std::fgets(b, sizeof b, p))
                    path = std::string(b, std::strcspn(b, "\n"));
                pclose(p);
            }
        }
        std::ifstream in(path);
        std::string l;
        while (std::getline(in, l))
            if (l.rfind("<MANAGEMENT", 0) == 0) {
                recordSize = l.size() + 1;
                break;
            }
    }

    std::printf("record size %zu bytes, %d events a run\n", recordSize, total);
    std::printf("%-8s %22s %22s %8s\n", "clients", "eventdispatchd ev/s", "rsyslogd lines/s", "ratio");
    long sent = 100;  // the record-size probe's
    for (int clients : clientCounts) {
        sent += static_cast<long>(burst_count(total, clients)) * 100 * clients;
        double d = run_dispatcher(port, clients, total);
        double r = rsyslog > 0 ? run_rsyslog(rport, rout, clients, total, recordSize) : 0;
        std::printf("%-8d %22.0f %22.0f %8.2f\n", clients, d, r, r > 0 ? d / r : 0.0);
    }
    sleep(1);
    double d0 = cpu_seconds(dispatcher), r0 = rsyslog > 0 ? cpu_seconds(rsyslog) : 0;
    sleep(3);
    double d1 = cpu_seconds(dispatcher), r1 = rsyslog > 0 ? cpu_seconds(rsyslog) : 0;
    std::printf("idle CPU over 3 s: eventdispatchd %.3f s, rsyslogd %.3f s\n", d1 - d0, r1 - r0);

    stop(dispatcher);
    if (rsyslog > 0)
        stop(rsyslog);
    // Every event sent must be in the XML log once the daemon has stopped
    // (a half hour passed during the run leaves a compressed file too).
    long logged = -1;
    std::string cmd = "zcat -f " + g_dir + "/log/Log*.xml* 2>/dev/null | grep -c '^<MANAGEMENT'";
    if (FILE *p = popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%ld", &logged) != 1)
            logged = -1;
        pclose(p);
    }
    std::printf("events in the XML log: %ld of %ld sent%s\n", logged, sent,
                logged == sent ? "" : "  MISMATCH");
    std::filesystem::remove_all(g_dir);
    return logged == sent ? 0 : 1;
}
