/* processors - what the log daemon does with a record: the rules file, the
 * filters on event types, and the two targets (a CSV line to a file, a mail
 * through the mailer command).
 *
 * Promises: every processor sees the record as it was received (each gets
 * its own copy, so what one output changes never leaks into another); CSV
 * fields are escaped or quoted so that one record is one line of exactly
 * twenty-one fields; values put into mail headers cannot add header lines
 * or recipients; the mailer runs without a shell.
 * Refuses: rules lines with unknown targets (skipped), a rules file that
 * ends inside a continued line (the old rules stay in force). */
#ifndef TALLYD_PROCESSORS_H
#define TALLYD_PROCESSORS_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DaemonMsg.h"

namespace tallyd {

/* CLogProcessor - anything that takes records. */
class CLogProcessor {
public:
    CLogProcessor() = default;
    virtual ~CLogProcessor() = default;
    CLogProcessor(const CLogProcessor &) = delete;
    CLogProcessor &operator=(const CLogProcessor &) = delete;

    /* process - handle one record (which the processor may change). */
    virtual int process(DaemonMsg *record) = 0;
    /* close - release files and streams. */
    virtual void close() {}
};

/* CLogFilter - the event-type term of a rules line. */
class CLogFilter {
public:
    explicit CLogFilter(const std::string &term) { initTerm(term); }
    /* initTerm - "all", "EVENTTYPE=names" or "EVENTTYPE!=names". */
    void initTerm(const std::string &term);
    /* matches - whether the record's event passes. */
    bool matches(const DaemonMsg *record) const;

private:
    std::vector<int> m_ids;
    bool m_include = true;
};

/* CLogFormatter - turns a record into one line of text. */
class CLogFormatter {
public:
    virtual ~CLogFormatter() = default;
    virtual void format(char *line, int size, DaemonMsg *record) = 0;
    virtual void close() {}
    /* getLocalHostName - the host name up to its first ".", read once. */
    static const char *getLocalHostName();
};

/* CsvFields - the values a CSV line shows (null texts give empty fields). */
struct CsvFields {
    int32_t date = 0;
    const char *hostName = nullptr;
    const char *eventSrc = nullptr;
    int32_t priority = 0;
    int32_t eventType = 0;
    const char *connectionId = nullptr;
    const char *policy = nullptr;
    const char *operation = nullptr;
    uint32_t bytesIn = DAEMONMSG_NO_COUNT;
    uint32_t bytesOut = DAEMONMSG_NO_COUNT;
    const char *user = nullptr;
    const char *srcAddr = nullptr;
    uint16_t srcPort = 0;
    const char *destAddr = nullptr;
    uint16_t destPort = 0;
    const char *virusName = nullptr;
    const char *eventPath = nullptr;
    const char *eventInfo = nullptr;
};

/* CCSVFormatter - the CSV line of a record. */
class CCSVFormatter : public CLogFormatter {
public:
    /* format - the line of record; cuts record's eventInfo at its size and
     * removes trailing CR, LF and NUL from it. */
    void format(char *line, int size, DaemonMsg *record) override;
    /* format - the line from individual values. */
    static void format(char *line, int size, const CsvFields &fields);
    /* UnixTime2ISO - "YYYY-MM-DD hh.mm.ss" from an asctime text. */
    static void UnixTime2ISO(char *out, const char *asctimeText);
};

/* CLogOutput - where formatted lines go. */
class CLogOutput {
public:
    virtual ~CLogOutput() = default;
    virtual int write(const char *text) = 0;
    virtual void close() {}
};

/* CLogFileOutput - a file opened for appending when the rules load. */
class CLogFileOutput : public CLogOutput {
public:
    CLogFileOutput(const std::string &path, const std::string &suffix);
    CLogFileOutput(int fd, const std::string &suffix);
    ~CLogFileOutput() override { close(); }
    CLogFileOutput(const CLogFileOutput &) = delete;
    CLogFileOutput &operator=(const CLogFileOutput &) = delete;

    /* write - the text, then the suffix, then a flush; -1 without a file. */
    int write(const char *text) override;
    void close() override;
    FILE *getFile() const { return m_file; }

private:
    FILE *m_file = nullptr;
    std::string m_suffix;
};

/* CLogger - the file target: filter, formatter, output. */
class CLogger : public CLogProcessor {
public:
    CLogger(const std::string &term, std::unique_ptr<CLogFormatter> formatter,
            std::unique_ptr<CLogOutput> output);
    ~CLogger() override { close(); }
    int process(DaemonMsg *record) override;
    void close() override;
    /* write - a text straight to the output. */
    int write(const char *text);

private:
    CLogFilter m_filter;
    std::unique_ptr<CLogFormatter> m_formatter;
    std::unique_ptr<CLogOutput> m_output;
};

/* CLogMail - the mail target: one mail per matching record. */
class CLogMail : public CLogProcessor {
public:
    /* listMailer is the list's command, read at the time of sending; the
     * list outlives its processors. */
    CLogMail(const std::string &term, const std::string &target, const std::string &headerTemplate,
             const std::string &bodyTemplate, const std::string *listMailer);
    /* CLogMail - with a mailer command of its own. */
    CLogMail(const std::string &term, const std::string &target, const std::string &headerTemplate,
             const std::string &bodyTemplate, std::string mailer);
    /* process - the mailer's wait status, or 0 (no match, no mailer). */
    int process(DaemonMsg *record) override;
    /* mailText - the mail after substitution (what process sends). */
    std::string mailText(const DaemonMsg *record) const;
    const std::string &text() const { return m_text; }

private:
    CLogFilter m_filter;
    std::string m_ownMailer;
    const std::string *m_mailer;
    std::string m_text;
    size_t m_headerEnd = 0;  // substitutions before this offset go into headers
};

/* inheader - position of pattern at the start of text or after a LF. */
const char *inheader(const char *pattern, const char *text);

/* split_command - a command line split at blanks into its words. */
std::vector<std::string> split_command(const std::string &command);

/* CLogList - the daemon's processors, in the reverse order of their lines. */
class CLogList : public CLogProcessor {
public:
    explicit CLogList(const char *configFile = nullptr);
    ~CLogList() override;

    void setConfigFile(const std::string &name) { m_configFile = name; }
    const std::string &getConfigFile() const { return m_configFile; }
    void setMailer(const std::string &command) { m_mailer = command; }
    const std::string &getMailer() const { return m_mailer; }

    /* load - rebuild the list from the rules file (null: the list's own);
     * false when the file ended inside a continued line. */
    bool load(const char *path = nullptr);
    /* create - the processor of one joined rules line, or null. */
    std::unique_ptr<CLogProcessor> create(const std::string &line);
    /* process - each processor in turn, each with its own copy. */
    int process(DaemonMsg *record) override;
    size_t size() const { return m_processors.size(); }
    /* write - a text straight to the first processor that is a logger. */
    int write(const char *text);

private:
    std::string m_configFile;
    std::string m_mailer;
    std::vector<std::unique_ptr<CLogProcessor>> m_processors;
};

}  // namespace tallyd

#endif
