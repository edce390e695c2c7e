/* daemon - start-up pieces of the log daemon (see daemon.h). */
#include "daemon.h"

#include <getopt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fstream>

#include "getlocation.h"
#include "tally.h"

using logclient::daemonmsg_settext;
using logclient::daemonmsg_template;
using logclient::TALLY_SOCKET_PATH;

namespace tallyd {

std::string tallyd_usage()
{
    return "tallyd - log daemon, Brackwell r620 Appliance\n"
           "usage: tallyd [-dh] [-f conf-file] [-m mailer] [-s socket]\n\n"
           "Options:  [Defaults in brackets]\n"
           "d   Debug (increment debug level)  [non-debug]\n"
           "f   Configuration File [/etc/tallyd.conf]\n"
           "g   Group allowed to send records [the daemon's own group]\n"
           "h   Display Help\n"
           "m   Mailer command line [sendmail value from zazazed-table with -t]\n"
           "p   Pid File path. [/var/run/tally.pid]\n"
           "s   AF_UNIX socket path. [/var/run/tally]\n";
}

bool parse_options(int argc, char **argv, TallydOptions &o)
{
    // The defaults are set before parsing, so any option given overrides them.
    o.rulesFile = logclient::location("/usr/local/etc/tally.conf");
    o.pidFile = logclient::location("/var/run/tally.pid");
    o.socketPath = logclient::location(TALLY_SOCKET_PATH);
    // Resetting optind lets the options be parsed again in one process. opterr = 0 silences
    // getopt's own messages, so the caller prints the usage.
    optind = 1;
    opterr = 0;
    int c;
    // f, g, k, m, p and s take a value. An unknown option or a missing value comes back as '?' and
    // reaches the default case.
    while ((c = getopt(argc, argv, "df:g:hk:m:p:s:")) != -1) {
        switch (c) {
        case 'd':
            o.debug++;
            break;
        case 'f':
            o.rulesFile = optarg;
            break;
        case 'g':
            o.group = optarg;
            break;
        case 'k':
            break;  // accepted, not used
        case 'm':
            o.mailer = optarg;
            break;
        case 'p':
            o.pidFile = optarg;
            break;
        case 's':
            o.socketPath = optarg;
            break;
        default:
            return false;
        }
    }
    // A stray argument stops getopt before the end, leaving optind below argc, and the line is
    // refused.
    return optind == argc;
}

// Example: "vrex:  sendmail /usr/sbin/sendmail -i" gives "/usr/sbin/sendmail -i -t". The line must
// start with "vrex:" at column 0, and an unreadable file yields "".
std::string mailer_from_table(const std::string &path)
{
    // The SMTP daemon's line "vrex: sendmail <command>" names the mailer.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("vrex:", 0) != 0)
            continue;
        size_t p = 5;
        p = line.find_first_not_of(" \t", p);
        if (p == std::string::npos || line.compare(p, 8, "sendmail") != 0)
            continue;
        p += 8;
        // "sendmailx" matches the first eight characters but is rejected here by the character
        // that follows them.
        if (p < line.size() && line[p] != ' ' && line[p] != '\t')
            continue;  // a longer keyword
        p = line.find_first_not_of(" \t", p);
        if (p == std::string::npos)
            continue;
        // A trailing CR left by getline is cut. With none, find_first_of returns npos and substr
        // runs to the end of the line.
        std::string command = line.substr(p, line.find_first_of("\r\n", p) - p);
        if (command.empty())
            continue;
        return command + " -t";
    }
    return "";
}

std::string default_mailer()
{
    std::string m = mailer_from_table(logclient::location("/usr/local/etc/zazazed-table"));
    if (m.empty())
        m = logclient::location("/usr/local/etc/mail/sendmail") + " -t";
    return m;
}

DaemonMsg tallyd_record(EVENT_T event, const std::string &text)
{
    // Starts from the shared template, so every field not set below keeps the template's value.
    DaemonMsg m = daemonmsg_template();
    m.eventType = event;
    m.serviceType = SVC_LOG;
    m.priority = DAEMONMSG_PRI_DAEMON | 3;
    m.byteCount = m.iBytesIn = m.iBytesOut = DAEMONMSG_NO_COUNT;
    m.date = static_cast<int32_t>(std::time(nullptr));
    daemonmsg_settext(m.srcAddr, "127.0.0.1");
    daemonmsg_settext(m.eventSrc, "tallyd");
    daemonmsg_settext(m.eventInfo, text.c_str());
    // The size is measured after daemonmsg_settext, so it matches the text actually stored.
    m.eventInfoSize = static_cast<uint32_t>(std::strlen(m.eventInfo));
    return m;
}

int open_tally_socket(const std::string &path, gid_t gid)
{
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its NUL, so a path exactly as long as the array is refused.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A socket file left by an earlier run would make bind fail, so it is removed first.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Bind under a umask that leaves nothing for others, so the socket is
    // never open to them, not even between bind and chmod.
    mode_t old = umask(0117);
    int rc = bind(fd, reinterpret_cast<struct sockaddr *>(&addr),
                  static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size() + 1));
    umask(old);
    // A gid of -1 leaves the group unchanged; otherwise a failed chown fails the whole set-up.
    if (rc < 0 || chmod(path.c_str(), 0660) < 0 ||
        (gid != static_cast<gid_t>(-1) && chown(path.c_str(), static_cast<uid_t>(-1), gid) < 0)) {
        // errno is saved because close and unlink may change it. unlink runs only when bind has
        // created the file.
        int err = errno;
        close(fd);
        if (rc == 0)
            unlink(path.c_str());
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace tallyd
