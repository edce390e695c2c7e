/* rules - the rules file, the event filters, the file target and the
 * processor list of the log daemon (see processors.h).
 *
 * A rules file is read whole before it replaces the rules in force, so a
 * reload never leaves the daemon half-configured: a file that ends inside a
 * continued line keeps the old rules; a file that cannot be opened gives an
 * empty list (records are dropped until a readable file is loaded). */
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>

#include "eventnames.h"
#include "getlocation.h"
#include "processors.h"

namespace tallyd {

namespace {

constexpr size_t kMaxLine = 4095;
constexpr size_t kMaxHeaderTemplate = 255;
constexpr size_t kMaxBodyTemplate = 4095;

bool is_field_sep(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* next_field - the field starting at or after pos; pos moves past it. */
std::string next_field(const std::string &s, size_t &pos)
{
    while (pos < s.size() && is_field_sep(s[pos]))
        pos++;
    size_t start = pos;
    while (pos < s.size() && !is_field_sep(s[pos]))
        pos++;
    return s.substr(start, pos - start);
}

/* quoted_template - one quoted text of a mail line: its first character is
 * its quote; \n, \r, \t stand for LF, CR, TAB, a backslash before anything
 * else for that character. */
std::string quoted_template(const std::string &s, size_t &pos, size_t limit)
{
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t'))
        pos++;
    std::string out;
    if (pos >= s.size())
        return out;
    char quote = s[pos++];
    while (pos < s.size() && s[pos] != quote) {
        char c = s[pos++];
        if (c == '\\' && pos < s.size()) {
            char e = s[pos++];
            c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        }
        if (out.size() < limit)
            out += c;
    }
    if (pos < s.size())
        pos++;  // the closing quote
    return out;
}

}  // namespace

/* ---- CLogFilter ---- */

void CLogFilter::initTerm(const std::string &term)
{
    m_ids.clear();
    m_include = true;
    if (term == "all") {
        m_include = false;
        return;
    }
    std::string copy = term.substr(0, kMaxLine);
    size_t eq = copy.find('=');
    for (size_t i = 0; i < copy.size() && i < eq; i++)
        copy[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(copy[i])));
    std::string names;
    if (copy.rfind("EVENTTYPE=", 0) == 0) {
        names = copy.substr(10);
    } else if (copy.rfind("EVENTTYPE!=", 0) == 0) {
        m_include = false;
        names = copy.substr(11);
    } else {
        return;  // an unknown term matches nothing
    }
    size_t start = 0;
    for (;;) {
        size_t comma = names.find(',', start);
        std::string name =
            names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!name.empty())
            m_ids.push_back(lookup_event_bystr(name.c_str()));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

bool CLogFilter::matches(const DaemonMsg *record) const
{
    for (int id : m_ids)
        if (record->eventType == id)
            return m_include;
    return !m_include;
}

/* ---- CLogFileOutput ---- */

CLogFileOutput::CLogFileOutput(const std::string &path, const std::string &suffix) : m_suffix(suffix)
{
    // Close-on-exec: the mailer children must not inherit the log files.
    m_file = std::fopen(path.c_str(), "ae");
}

CLogFileOutput::CLogFileOutput(int fd, const std::string &suffix) : m_suffix(suffix)
{
    m_file = fdopen(fd, "a");
}

int CLogFileOutput::write(const char *text)
{
    if (!m_file)
        return -1;  // no stream to write to: the record is not written
    size_t len = std::strlen(text);
    if (len && std::fwrite(text, 1, len, m_file) == 0)
        return 0;
    if (!m_suffix.empty() && std::fwrite(m_suffix.data(), 1, m_suffix.size(), m_file) == 0)
        return 0;
    return std::fflush(m_file);
}

void CLogFileOutput::close()
{
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

/* ---- CLogger ---- */

CLogger::CLogger(const std::string &term, std::unique_ptr<CLogFormatter> formatter,
                 std::unique_ptr<CLogOutput> output)
    : m_filter(term), m_formatter(std::move(formatter)), m_output(std::move(output))
{}

int CLogger::process(DaemonMsg *record)
{
    if (!m_filter.matches(record) || !m_formatter || !m_output)
        return 0;
    char line[2048];
    m_formatter->format(line, sizeof line, record);
    return m_output->write(line);
}

int CLogger::write(const char *text)
{
    return m_output ? m_output->write(text) : -1;
}

void CLogger::close()
{
    if (m_formatter) {
        m_formatter->close();
        m_formatter.reset();
    }
    if (m_output) {
        m_output->close();
        m_output.reset();
    }
}

/* ---- CLogList ---- */

CLogList::CLogList(const char *configFile)
{
    if (configFile)
        m_configFile = configFile;
}

CLogList::~CLogList()
{
    for (auto &p : m_processors)
        p->close();
}

std::unique_ptr<CLogProcessor> CLogList::create(const std::string &line)
{
    std::string copy = line.substr(0, kMaxLine + 1);
    size_t pos = 0;
    std::string term = next_field(copy, pos);
    std::string target = next_field(copy, pos);
    if (term.empty() || term == "none" || target.empty())
        return nullptr;
    if (target[0] == '/') {
        // Like every absolute path of the appliance, a CSV file lies below
        // the installation directory.
        return std::make_unique<CLogger>(term, std::make_unique<CCSVFormatter>(),
                                         std::make_unique<CLogFileOutput>(logclient::location(target), "\n"));
    }
    if (target[0] == '~') {
        std::string rest = copy.substr(pos);
        rest = rest.substr(0, rest.find_first_of("\r\n"));
        size_t tpos = 0;
        std::string header = quoted_template(rest, tpos, kMaxHeaderTemplate);
        std::string body = quoted_template(rest, tpos, kMaxBodyTemplate);
        return std::make_unique<CLogMail>(term, target, header, body, &m_mailer);
    }
    return nullptr;
}

bool CLogList::load(const char *path)
{
    std::string name;
    if (path) {
        if (m_configFile.empty())
            m_configFile = path;
        name = path;
    } else {
        name = m_configFile;
    }
    std::vector<std::unique_ptr<CLogProcessor>> fresh;
    std::ifstream in;
    if (!name.empty())
        in.open(name);
    if (in.is_open()) {
        std::string raw;
        std::string joined;
        bool continuing = false;
        while (std::getline(in, raw)) {
            if (raw.size() > kMaxLine)
                raw.resize(kMaxLine);
            if (!continuing) {
                size_t hash = raw.find('#');
                if (hash != std::string::npos)
                    raw.resize(hash);
            }
            std::string text = continuing ? joined + raw : raw;
            if (text.size() > kMaxLine)
                text.resize(kMaxLine);
            size_t last = text.find_last_not_of(" \t\r\n");
            if (last != std::string::npos && text[last] == '\\') {
                joined = text.substr(0, last);
                continuing = true;
                continue;
            }
            continuing = false;
            if (last == std::string::npos)
                continue;  // nothing but white space
            if (auto p = create(text))
                fresh.insert(fresh.begin(), std::move(p));
        }
        if (continuing) {
            // The file ended inside a continued line: keep the rules in force.
            for (auto &p : fresh)
                p->close();
            return false;
        }
    }
    std::vector<std::unique_ptr<CLogProcessor>> old = std::move(m_processors);
    m_processors = std::move(fresh);
    for (auto &p : old)
        p->close();
    return true;
}

int CLogList::process(DaemonMsg *record)
{
    for (auto &p : m_processors) {
        // Each output formats from its own copy: the CSV formatter shortens
        // the text it is given, which a later mail must not see.
        DaemonMsg copy = *record;
        p->process(&copy);
    }
    return 0;
}

int CLogList::write(const char *text)
{
    for (auto &p : m_processors)
        if (auto *logger = dynamic_cast<CLogger *>(p.get()))
            return logger->write(text);
    return -1;
}

}  // namespace tallyd
