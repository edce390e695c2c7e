/* output - the two outputs of the log daemon: the CSV line of a record and
 * the mail of a record (see processors.h).
 *
 * Why the care with values: every field of a record comes from another
 * process.  In the CSV line, the texts that are written "as is" (connection
 * id, policy, operation) are quoted when they hold a comma, a quote or a
 * line end, so one record stays one line of twenty-one fields.  In a mail,
 * values put into the header part lose CR, LF and NUL, since a line end
 * there would add header lines (and, with "-t", recipients).  The mailer is
 * started directly, never through a shell. */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "eventnames.h"
#include "processors.h"

namespace tallyd {

namespace {

constexpr size_t kMaxMailText = 4095;
constexpr size_t kMaxAddress = 255;

/* field_text - a record text field, up to its NUL, never beyond its width. */
std::string field_text(const char *field, size_t width)
{
    return std::string(field, strnlen(field, width));
}

/* append_escaped - a text with ",", CR, LF, '"' and '\' made "#". */
void append_escaped(std::string &line, const char *text)
{
    if (!text)
        return;
    for (const char *p = text; *p; p++) {
        char c = *p;
        line += (c == ',' || c == '\r' || c == '\n' || c == '"' || c == '\\') ? '#' : c;
    }
}

/* append_quoted - a text as one RFC 4180 field: quoted, with its quotes
 * doubled, when it holds a comma, a quote or a line end. */
void append_quoted(std::string &line, const char *text)
{
    if (!text)
        return;
    if (!std::strpbrk(text, ",\"\r\n")) {
        line += text;
        return;
    }
    line += '"';
    for (const char *p = text; *p; p++) {
        if (*p == '"')
            line += '"';
        line += *p;
    }
    line += '"';
}

/* iso_time - the CSV time form of t in local time or UTC. */
std::string iso_time(int32_t date, bool utc)
{
    time_t t = date;
    struct tm tmv {};
    if (!(utc ? gmtime_r(&t, &tmv) : localtime_r(&t, &tmv)))
        return "";
    char text[64];
    if (!asctime_r(&tmv, text))
        return "";
    char out[32];
    CCSVFormatter::UnixTime2ISO(out, text);
    return out;
}

/* strip_header_breaks - remove CR, LF and NUL: a value in a header. */
std::string strip_header_breaks(const std::string &v)
{
    std::string out;
    for (char c : v)
        if (c != '\r' && c != '\n' && c != '\0')
            out += c;
    return out;
}

}  // namespace

const char *CLogFormatter::getLocalHostName()
{
    static std::string name;
    static std::once_flag read;
    std::call_once(read, [] {
        char buf[257] = {0};
        if (gethostname(buf, sizeof buf - 1) == 0) {
            buf[256] = '\0';
            name = buf;
            size_t dot = name.find('.');
            if (dot != std::string::npos)
                name.resize(dot);
        }
    });
    return name.c_str();
}

void CCSVFormatter::UnixTime2ISO(char *out, const char *a)
{
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (std::strlen(a) < 24) {
        out[0] = '\0';
        return;
    }
    char month[3] = {'?', '?', 0};
    for (int i = 0; i < 12; i++) {
        if (std::strncmp(a + 4, months[i], 3) == 0) {
            month[0] = static_cast<char>('0' + (i + 1) / 10);
            month[1] = static_cast<char>('0' + (i + 1) % 10);
        }
    }
    char day0 = a[8] == ' ' ? '0' : a[8];
    std::snprintf(out, 20, "%.4s-%s-%c%c %.2s.%.2s.%.2s", a + 20, month, day0, a[9], a + 11, a + 14, a + 17);
}

void CCSVFormatter::format(char *out, int size, const CsvFields &f)
{
    std::string line = "1,";
    line += iso_time(f.date, false);
    line += ',';
    line += iso_time(f.date, true);
    line += ',';
    append_escaped(line, f.hostName);
    line += ',';
    append_escaped(line, f.eventSrc);
    line += ',';
    line += std::to_string(f.priority & ~0xFC00);
    line += ',';
    const char *name = lookup_event_byid(f.eventType);
    line += name ? name : "Internal Error";
    line += ',';
    append_quoted(line, f.connectionId);
    line += ',';
    append_quoted(line, f.policy);
    line += ',';
    append_quoted(line, f.operation);
    line += ',';
    if (f.bytesIn != DAEMONMSG_NO_COUNT)
        line += std::to_string(f.bytesIn);
    line += ',';
    if (f.bytesOut != DAEMONMSG_NO_COUNT)
        line += std::to_string(f.bytesOut);
    line += ',';
    append_escaped(line, f.user);
    line += ',';
    append_escaped(line, f.srcAddr);
    line += ',';
    if (f.srcPort)
        line += std::to_string(f.srcPort);
    line += ',';
    append_escaped(line, f.destAddr);
    line += ',';
    if (f.destPort)
        line += std::to_string(f.destPort);
    line += ",,";
    append_escaped(line, f.virusName);
    line += ',';
    append_escaped(line, f.eventPath);
    line += ',';
    append_escaped(line, f.eventInfo);
    if (size <= 0)
        return;
    size_t n = std::min(line.size(), static_cast<size_t>(size) - 1);
    std::memcpy(out, line.data(), n);
    out[n] = '\0';
}

void CCSVFormatter::format(char *line, int size, DaemonMsg *r)
{
    // The text: cut at its size, then trailing CR, LF and NUL removed.
    int32_t infoSize = static_cast<int32_t>(r->eventInfoSize);
    if (infoSize < 0) {
        r->eventInfo[0] = '\0';
    } else {
        size_t cut = std::min(static_cast<size_t>(infoSize), sizeof r->eventInfo - 1);
        r->eventInfo[cut] = '\0';
        while (cut > 0 && (r->eventInfo[cut - 1] == '\r' || r->eventInfo[cut - 1] == '\n' ||
                           r->eventInfo[cut - 1] == '\0'))
            r->eventInfo[--cut] = '\0';
    }
    std::string connId = field_text(r->acConnectionID, sizeof r->acConnectionID);
    std::string policy = field_text(r->acPolicy, sizeof r->acPolicy);
    std::string operation = field_text(r->operation, sizeof r->operation);
    std::string src = field_text(r->eventSrc, sizeof r->eventSrc);
    std::string user = field_text(r->user, sizeof r->user);
    std::string srcAddr = field_text(r->srcAddr, sizeof r->srcAddr);
    std::string destAddr = field_text(r->destAddr, sizeof r->destAddr);
    std::string virus = field_text(r->acVirusName, sizeof r->acVirusName);
    std::string path = field_text(r->acEventPath, sizeof r->acEventPath);
    std::string info = field_text(r->eventInfo, sizeof r->eventInfo);

    CsvFields f;
    f.date = r->date;
    f.hostName = getLocalHostName();
    f.eventSrc = src.c_str();
    f.priority = r->priority;
    f.eventType = r->eventType;
    f.connectionId = connId.c_str();
    f.policy = policy.c_str();
    f.operation = operation.c_str();
    f.bytesIn = r->iBytesIn;
    f.bytesOut = r->iBytesOut;
    f.user = user.c_str();
    f.srcAddr = srcAddr.c_str();
    f.srcPort = r->srcPort;
    f.destAddr = destAddr.c_str();
    f.destPort = r->destPort;
    f.virusName = virus.c_str();
    f.eventPath = path.c_str();
    f.eventInfo = info.c_str();
    format(line, size, f);
}

const char *inheader(const char *pattern, const char *text)
{
    const char *at = std::strstr(text, pattern);
    if (!at)
        return nullptr;
    return (at == text || at[-1] == '\n') ? at : nullptr;
}

std::vector<std::string> split_command(const std::string &command)
{
    std::vector<std::string> words;
    size_t pos = 0;
    for (;;) {
        pos = command.find_first_not_of(" \t", pos);
        if (pos == std::string::npos)
            break;
        size_t end = command.find_first_of(" \t", pos);
        words.push_back(command.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end;
    }
    return words;
}

CLogMail::CLogMail(const std::string &term, const std::string &target, const std::string &headerTemplate,
                   const std::string &bodyTemplate, std::string mailer)
    : CLogMail(term, target, headerTemplate, bodyTemplate, nullptr)
{
    m_ownMailer = std::move(mailer);
}

CLogMail::CLogMail(const std::string &term, const std::string &target, const std::string &headerTemplate,
                   const std::string &bodyTemplate, const std::string *listMailer)
    : m_filter(term), m_mailer(listMailer ? listMailer : &m_ownMailer)
{
    std::string address;
    const char *to = inheader("To: ", headerTemplate.c_str());
    if (to) {
        const char *p = to + 4;
        while (*p == ' ' || *p == '\t')
            p++;
        address.assign(p, std::strcspn(p, "\n"));
    } else {
        address = target.substr(1, kMaxAddress);
        m_text += "To: " + address + "\n";
    }
    if (!inheader("Reply-to: ", headerTemplate.c_str()))
        m_text += "Reply-to: " + address + "\n";
    m_text += headerTemplate;
    m_headerEnd = m_text.size();
    m_text += "\n\n";
    m_text += bodyTemplate;
    if (m_text.size() > kMaxMailText)
        m_text.resize(kMaxMailText);
}

std::string CLogMail::mailText(const DaemonMsg *r) const
{
    std::string out;
    size_t i = 0;
    while (i < m_text.size()) {
        char c = m_text[i];
        if (c != '$') {
            out += c;
            i++;
            continue;
        }
        bool inHeader = i < m_headerEnd;
        i++;
        if (i < m_text.size() && m_text[i] == '(')
            i++;
        size_t close = m_text.find(')', i);
        std::string name = m_text.substr(i, close == std::string::npos ? std::string::npos : close - i);
        i = close == std::string::npos ? m_text.size() : close + 1;

        std::string value;
        if (name == "EventMsg") {
            int32_t size = static_cast<int32_t>(r->eventInfoSize);
            if (size > 0)
                value.assign(r->eventInfo, std::min(static_cast<size_t>(size), sizeof r->eventInfo));
        } else if (name == "EventType") {
            const char *n = lookup_event_byid(r->eventType);
            value = n ? n : "Internal Error";
        } else if (name == "HostName") {
            value = CLogFormatter::getLocalHostName();
        } else if (name == "VirusName") {
            value = field_text(r->acVirusName, sizeof r->acVirusName);
        } else if (name == "EventPath") {
            value = field_text(r->acEventPath, sizeof r->acEventPath);
        } else if (name == "ConnectionID") {
            value = field_text(r->acConnectionID, sizeof r->acConnectionID);
        } else {
            out += "$(" + name + ")";
            continue;
        }
        if (inHeader) {
            out += strip_header_breaks(value);
        } else {
            for (char v : value)
                if (v != '\0')
                    out += v;
        }
    }
    return out;
}

int CLogMail::process(DaemonMsg *record)
{
    if (!m_filter.matches(record))
        return 0;
    std::vector<std::string> words = split_command(*m_mailer);
    if (words.empty())
        return 0;
    std::string text = mailText(record);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        return 0;
    pid_t pid = fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    if (pid == 0) {
        // The mailer child: its standard input is the pipe; no shell; the
        // signals the daemon ignores are the mailer's own again.
        if (dup2(fds[0], 0) < 0)
            _exit(127);
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD})
            signal(sig, SIG_DFL);
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ::close(fds[0]);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the mailer stopped reading; its status tells the rest
        done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 0;
    }
    return status;
}

}  // namespace tallyd
