/* cfg - the zazazed-table reader (see fwall/cfg.h).
 *
 * Records are allocated with malloc so that exhausted memory is seen and
 * reported instead of ending the program; one record holds its keyword and
 * one block holds the argument vector with its texts. */
#include "fwall/cfg.h"

#include <syslog.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fwall/log.h"
#include "getlocation.h"

namespace fwall {

namespace {

char *g_pfile = nullptr;      // table path, below the installation directory
cfgrec *g_savp = nullptr;     // where a continued cfg_get goes on
char *nullav[1] = {nullptr};  // the shared vector of lines without arguments

/* report - one problem of the reader, through the front end or syslog. */
void report(bool viaSendLog, int eventId, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void report(bool viaSendLog, int eventId, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (viaSendLog) {
        UNIQUE_DATA_T data = DefaultUniqueData(eventId);
        data.lineNum = line;
        vSendLog(servContext, connContext, &data, LOG_PRIORITY_NOTICE, format, args);
    } else {
        vsyslog(LOG_NOTICE, format, args);
    }
    va_end(args);
}

/* free_record - one record with its texts. */
void free_record(cfgrec *r)
{
    std::free(r->op);
    if (r->argv != nullav)
        std::free(r->argv);
    std::free(r);
}

/* make_record - a record owning copies of op and of argc arguments. */
cfgrec *make_record(int flags, int line, const char *op, int argc, char *const *argv)
{
    cfgrec *r = static_cast<cfgrec *>(std::calloc(1, sizeof(cfgrec)));
    if (!r)
        return nullptr;
    r->flags = flags;
    r->ln = line;
    r->argc = argc;
    r->argv = nullav;
    r->op = strdup(op);
    if (!r->op) {
        std::free(r);
        return nullptr;
    }
    if (argc > 0) {
        size_t texts = 0;
        for (int i = 0; i < argc; i++)
            texts += std::strlen(argv[i]) + 1;
        size_t vector = sizeof(char *) * static_cast<size_t>(argc + 1);
        char *block = static_cast<char *>(std::malloc(vector + texts));
        if (!block) {
            std::free(r->op);
            std::free(r);
            return nullptr;
        }
        char **av = reinterpret_cast<char **>(block);
        char *text = block + vector;
        for (int i = 0; i < argc; i++) {
            size_t n = std::strlen(argv[i]) + 1;
            std::memcpy(text, argv[i], n);
            av[i] = text;
            text += n;
        }
        av[argc] = nullptr;
        r->argv = av;
    }
    return r;
}

/* applies - whether the names before the colon select program name. */
bool applies(const char *names, size_t length, const char *name)
{
    std::string list(names, length);
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find_first_of(" \t\n,", at);
        if (end == std::string::npos)
            end = list.size();
        if (end > at) {
            std::string one = list.substr(at, end - at);
            if (one == "*" || one == name)
                return true;
        }
        at = end + 1;
    }
    return false;
}

/* read_section - the one routine behind both readers. */
cfgrec *read_section(const char *name, bool viaSendLog)
{
    if (!g_pfile)
        cfg_setpfile(CFG_DEFAULT_TABLE);
    if (!g_pfile || !name) {
        report(viaSendLog, EVNT_SYS_NOMEMORY, 0, "syserr: out of memory");
        return CFG_FAILED;
    }
    FILE *f = std::fopen(g_pfile, "re");
    if (!f) {
        report(viaSendLog, EVNT_CONFIG_ERROR, 0, "syserr: configuring %s, cannot open %s: %m", name, g_pfile);
        return CFG_FAILED;
    }
    cfgrec *head = nullptr;
    cfgrec **tail = &head;
    // Local buffers: a report may log, and logging may read a section.
    char line[CFG_LINE_BUFFER];
    char argbuf[CFG_LINE_BUFFER];
    char *av[CFG_MAX_ARGS + 1];
    int ln = 0;
    while (std::fgets(line, sizeof line, f)) {
        ln++;
        size_t len = std::strlen(line);
        bool complete = len > 0 && line[len - 1] == '\n';
        if (!complete && len == sizeof line - 1) {
            // The line did not fit: drop the rest of it to keep in step with
            // the line numbers.
            report(viaSendLog, EVNT_CONFIG_BADCONFIG, ln, "cfgerr: %s line %d too long", g_pfile, ln);
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
            continue;
        }
        // A last line without its line feed is read like any other.
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';
        if (line[0] == '#')
            continue;
        if (line[std::strspn(line, " \t")] == '\0')
            continue;
        char *colon = std::strchr(line, ':');
        if (!colon) {
            report(viaSendLog, EVNT_CONFIG_BADCONFIG, ln, "cfgerr: %s line %d malformed", g_pfile, ln);
            continue;
        }
        if (!applies(line, static_cast<size_t>(colon - line), name))
            continue;
        char *kw = colon + 1 + std::strspn(colon + 1, " \t");
        size_t kwlen = std::strcspn(kw, " \t");
        if (kwlen == 0) {
            report(viaSendLog, EVNT_CONFIG_BADCONFIG, ln, "cfgerr: %s line %d malformed", g_pfile, ln);
            continue;
        }
        char *rest = kw + kwlen;
        if (*rest)
            *rest++ = '\0';
        int flags = 0;
        static const struct {
            const char *prefix;
            int flag;
        } prefixes[] = {{"deny-", CFG_DENY}, {"permit-", CFG_PERMIT}, {"absorb-", CFG_ABSORB}};
        for (const auto &p : prefixes) {
            size_t n = std::strlen(p.prefix);
            if (std::strncmp(kw, p.prefix, n) == 0) {
                flags = p.flag;
                kw += n;
                break;
            }
        }
        if (*kw == '\0' || rest[std::strspn(rest, " \t")] == '\0') {
            report(viaSendLog, EVNT_CONFIG_BADCONFIG, ln,
                   *kw ? "cfgerr: %s line %d missing parameter" : "cfgerr: %s line %d malformed", g_pfile,
                   ln);
            continue;
        }
        int argc = enargv(rest, av, CFG_MAX_ARGS + 1, argbuf, sizeof argbuf);
        if (argc < 0) {
            report(viaSendLog, EVNT_CONFIG_BADCONFIG, ln, "cfgerr: %s line %d too long or misquoted", g_pfile,
                   ln);
            continue;
        }
        cfgrec *r = make_record(flags, ln, kw, argc, av);
        if (!r) {
            report(viaSendLog, EVNT_SYS_NOMEMORY, 0, "syserr: out of memory");
            cfg_free(head);
            std::fclose(f);
            return CFG_FAILED;
        }
        *tail = r;
        tail = &r->next;
    }
    std::fclose(f);
    return head;
}

}  // namespace

int cfg_setpfile(const char *path)
{
    std::free(g_pfile);
    g_pfile = path ? getlocation(path) : nullptr;
    return 0;
}

const char *cfg_pfile()
{
    if (!g_pfile)
        cfg_setpfile(CFG_DEFAULT_TABLE);
    return g_pfile ? g_pfile : CFG_DEFAULT_TABLE;
}

cfgrec *cfg_read(const char *name)
{
    return read_section(name, true);
}

cfgrec *cfg_read_no_SendLog(const char *name)
{
    return read_section(name, false);
}

cfgrec *cfg_get(const char *op, cfgrec *list)
{
    cfgrec *r = list ? list : g_savp;
    if (r == CFG_FAILED)
        r = nullptr;
    g_savp = nullptr;
    for (; r; r = r->next) {
        if (std::strcmp(r->op, op) == 0) {
            g_savp = r->next;
            return r;
        }
    }
    return nullptr;
}

cfgrec *cfg_next(const char *op, cfgrec *rec)
{
    if (!rec || rec == CFG_FAILED)
        return nullptr;
    for (cfgrec *r = rec->next; r; r = r->next)
        if (std::strcmp(r->op, op) == 0)
            return r;
    return nullptr;
}

void cfg_free(cfgrec *list)
{
    if (list == CFG_FAILED)
        return;
    // A continued search must never walk into freed records.
    g_savp = nullptr;
    while (list) {
        cfgrec *next = list->next;
        free_record(list);
        list = next;
    }
}

cfgrec *cfg_copy(cfgrec *list)
{
    if (list == CFG_FAILED)
        return CFG_FAILED;
    cfgrec *head = nullptr;
    cfgrec **tail = &head;
    for (cfgrec *r = list; r; r = r->next) {
        cfgrec *c = make_record(r->flags, r->ln, r->op, r->argc, r->argv);
        if (!c) {
            LogEvent(EVNT_SYS_NOMEMORY, 0, "syserr: out of memory");
            cfg_free(head);
            return CFG_FAILED;
        }
        *tail = c;
        tail = &c->next;
    }
    return head;
}

int enargv(const char *text, char **av, int avsize, char *buf, int bufsize)
{
    if (!av || avsize < 1)
        return -1;
    av[0] = nullptr;
    if (!text || !*text)
        return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p && (*p == ' ' || *p == ',' || !std::isprint(*p)))
        p++;
    int argc = 0;
    int used = 0;
    bool inArg = false;
    bool full = false;
    char quote = 0;
    // put - one character of the current argument; false when buf is full.
    auto put = [&](char c) {
        if (used >= bufsize)
            return false;
        buf[used++] = c;
        return true;
    };
    // begin - start an argument at the current position of buf.
    auto begin = [&]() {
        if (inArg)
            return;
        inArg = true;
        if (argc >= avsize - 1)
            full = true;  // no room in av: the argument is read and dropped
        else
            av[argc] = buf + used;
    };
    // finish - end the current argument.
    auto finish = [&]() {
        if (!inArg)
            return true;
        inArg = false;
        if (full)
            return true;
        if (!put('\0'))
            return false;
        av[++argc] = nullptr;
        return true;
    };
    for (; *p; p++) {
        unsigned char c = *p;
        if (!quote && std::isspace(c)) {
            if (!finish())
                return -1;
            continue;
        }
        if (!std::isprint(c) && !std::isspace(c))
            continue;  // unprintable bytes are dropped wherever they stand
        if (!quote && (c == '"' || c == '\'')) {
            begin();
            quote = static_cast<char>(c);
            continue;
        }
        if (quote && c == static_cast<unsigned char>(quote)) {
            quote = 0;
            continue;
        }
        if (c == '\\') {
            if (!p[1])
                break;  // a backslash at the very end is dropped
            p++;
            c = *p;
            if (c == 'n')
                c = '\n';
            else if (c == 't')
                c = '\t';
        }
        begin();
        if (!full && !put(static_cast<char>(c)))
            return -1;
    }
    if (!finish())
        return -1;
    av[argc] = nullptr;
    return argc;
}

bool is_on(const char *text)
{
    if (!text)
        return false;
    text += std::strspn(text, " \t");
    return strcasecmp(text, "on") == 0 || strcasecmp(text, "yes") == 0 || strcasecmp(text, "true") == 0 ||
           std::strcmp(text, "1") == 0 || std::strcmp(text, "*") == 0;
}

void dump_confp(const char *label, cfgrec *list)
{
    LogEvent(EVNT_DEBUG, 0, "DEBUG dump confp \"%s\"", label ? label : "");
    if (list == CFG_FAILED)
        return;
    int i = 0;
    for (cfgrec *r = list; r && i < 2000; r = r->next, i++) {
        std::string args;
        int shown = r->argc > 4 ? 2 : r->argc;
        for (int a = 0; a < shown; a++) {
            if (a)
                args += ' ';
            args += r->argv[a];
        }
        if (r->argc > 4)
            args += " ...";
        LogEvent(EVNT_DEBUG, r->ln, "%d:[%x] %d %s %d: %s", i, static_cast<unsigned>(r->flags), r->ln, r->op,
                 r->argc, args.c_str());
    }
}

}  // namespace fwall
