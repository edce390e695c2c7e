/* email_bench - the SMTP client of the mail transport library against the
 * same message sent by Python's smtplib (one process, a connection per
 * message, as the library does) and by swaks (a process per message), all
 * into one postfix smtp-sink on loopback.  Each path runs several times,
 * interleaved; the medians, their spread and the ratios are printed.
 *
 * usage: email_bench [messages per run]   (needs smtp-sink; python3 and
 * swaks columns are skipped when missing) */
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "benchlib.h"
#include "email/Sender.h"
#include "email/settings.h"

using namespace Email;

namespace {

class QuietSender : public Sender {
public:
    void logEvent(eventId, const char *, int) override {}
};

int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

bool port_open(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

bool have(const char *program)
{
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

/* ours - n messages through the library, a session each; messages a second. */
double ours(const std::string &file, long n)
{
    return rate(n, [&](long count) {
        for (long i = 0; i < count; i++) {
            QuietSender s;
            EmailAddr rcpt("<r@bench.test>", nullptr, IDS_NO_REASON);
            SMTPcode code;
            std::ifstream message(file, std::ios::binary);
            if (!s.OpenTransport(code, &rcpt) || !s.SendHELO(&code) || !s.SendMAIL("<s@bench.test>", &code) ||
                !s.SendRCPT(rcpt.text(), &code) || !s.SendDATA(message, "bench", &code)) {
                std::fprintf(stderr, "send failed: %d\n", static_cast<int>(code));
                std::exit(1);
            }
            s.SendQUIT(nullptr);
        }
    });
}

/* python - the same with smtplib in one interpreter; messages a second as
 * the script measures them (its start-up not counted). */
double python(int port, const std::string &file, long n)
{
    std::string cmd = "/usr/bin/python3 -c '"
                      "import smtplib,sys,time\n"
                      "p,f,n=int(sys.argv[1]),sys.argv[2],int(sys.argv[3]); d=open(f,\"rb\").read()\n"
                      "t=time.monotonic()\n"
                      "for i in range(n):\n"
                      "  s=smtplib.SMTP(\"127.0.0.1\",p); s.helo(\"bench\"); "
                      "s.sendmail(\"<s@bench.test>\",[\"<r@bench.test>\"],d); s.quit()\n"
                      "print(n/(time.monotonic()-t))' " +
                      std::to_string(port) + " " + file + " " + std::to_string(n);
    FILE *p = popen(cmd.c_str(), "r");
    double r = 0;
    if (!p || std::fscanf(p, "%lf", &r) != 1)
        r = 0;
    if (p)
        pclose(p);
    return r;
}

/* swaks - a process per message; messages a second of wall time. */
double swaks(int port, const std::string &file, long n)
{
    std::string cmd = "swaks --server 127.0.0.1:" + std::to_string(port) +
                      " --from s@bench.test --to r@bench.test --helo bench --silent 2 --data @" + file;
    return rate(n, [&](long count) {
        for (long i = 0; i < count; i++)
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "swaks failed\n");
                std::exit(1);
            }
    });
}

struct Stats {
    double median, low, high;
};

Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char **argv)
{
    long n = argc > 1 ? std::atol(argv[1]) : 300;
    if (!have("smtp-sink")) {
        std::printf("smtp-sink (postfix) is not installed: nothing to measure\n");
        return 0;
    }
    int port = free_port();
    pid_t sink = fork();
    if (sink == 0) {
        std::string where = "127.0.0.1:" + std::to_string(port);
        if (geteuid() == 0)
            execlp("smtp-sink", "smtp-sink", "-u", "nobody", where.c_str(), "256", nullptr);
        else
            execlp("smtp-sink", "smtp-sink", where.c_str(), "256", nullptr);
        _exit(127);
    }
    for (int i = 0; i < 200 && !port_open(port); i++)
        usleep(25000);

    // The library sends to the sink as a direct-send domain on its port.
    static const char *domains[] = {"bench.test", nullptr};
    mailscanGlobals::direct_send_internal_domain = domains;
    mailscanGlobals::mailSendPort = port;
    mailscanGlobals::mailReadPort = 1;
    HostList::overrideHostName("bench-client");

    bool py = have("/usr/bin/python3"), sw = have("swaks");
    std::printf("SMTP client into smtp-sink, a session per message, %ld messages a run, 5 runs interleaved\n",
                n);
    std::printf("%-10s %-9s %14s %14s %14s %10s %10s\n", "size", "path", "msgs/s median", "min", "max",
                "MB/s", "ours/path");
    for (size_t size : {size_t(4096), size_t(262144)}) {
        std::string file = "/tmp/email_bench_" + std::to_string(getpid()) + "_" + std::to_string(size);
        {
            std::ofstream out(file, std::ios::binary);
            out << "Subject: bench\n\n";
            std::string line(76, 'x');
            for (size_t written = 0; written < size; written += line.size() + 1)
                out << (written % 1000 < 77 ? "." : "") << line << "\n";
        }
        std::vector<double> a, b, c;
        long swaksN = std::max(10L, n / 10);
        for (int run = 0; run < 5; run++) {
            a.push_back(ours(file, n));
            if (py)
                b.push_back(python(port, file, n));
            if (sw)
                c.push_back(swaks(port, file, swaksN));
        }
        double mb = static_cast<double>(size) / 1e6;
        Stats o = stats(a);
        std::printf("%-10zu %-9s %14.1f %14.1f %14.1f %10.2f %10s\n", size, "library", o.median, o.low,
                    o.high, o.median * mb, "1.00");
        if (py) {
            Stats p = stats(b);
            std::printf("%-10zu %-9s %14.1f %14.1f %14.1f %10.2f %10.2f\n", size, "smtplib", p.median, p.low,
                        p.high, p.median * mb, o.median / p.median);
        }
        if (sw) {
            Stats s = stats(c);
            std::printf("%-10zu %-9s %14.1f %14.1f %14.1f %10.2f %10.2f\n", size, "swaks", s.median, s.low,
                        s.high, s.median * mb, o.median / s.median);
        }
        std::remove(file.c_str());
    }
    kill(sink, SIGTERM);
    waitpid(sink, nullptr, 0);
    return 0;
}
