/* occs_cfg - the scanning settings readers; see zozu/occs_cfg.h.
 *
 * Numbers are read whole: a value that is not a decimal number, or that
 * does not fit, is a configuration error reported with the keyword, the
 * value and the line, and the documented value is kept, so a typo never
 * turns into a limit of 0 that nobody asked for. */
#include "zozu/occs_cfg.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "tally_events.h"

namespace zozu {
namespace {

// The readers never write this count; it changes only through set_AV_Engine_Abort_Count and starts
// at 0. The atomic makes each store and load whole.
std::atomic<int> g_abortCount{0};

/* cfg_error - one configuration error with the rule's line number. */
void cfg_error(CServiceContext *sc, CConnectionContext *cc, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// The record starts from the defaults for a bad-configuration event, carries the rule's line
// number and is written at notice priority. The format attribute on the declaration lets
// printf-style checking cover every caller.
void cfg_error(CServiceContext *sc, CConnectionContext *cc, int line, const char *format, ...)
{
    fwall::UNIQUE_DATA_T data = fwall::DefaultUniqueData(EVNT_CONFIG_BADCONFIG);
    data.lineNum = line;
    va_list args;
    va_start(args, format);
    fwall::vSendLog(sc, cc, &data, fwall::LOG_PRIORITY_NOTICE, format, args);
    va_end(args);
}

/* rule - the first rule of keyword, or null. */
cfgrec *rule(cfgrec *list, const char *keyword)
{
    // fwall::cfg_get gives the first rule of the keyword, so any later duplicate rules are
    // ignored.
    return fwall::cfg_usable(list) ? fwall::cfg_get(keyword, list) : nullptr;
}

/* usable - false for a null (or unreadable) list. */
bool usable(cfgrec *list)
{
    // CFG_FAILED marks a list that could not be read; it is refused like null.
    return list != nullptr && list != fwall::CFG_FAILED;
}

enum class Num { Ok, NotNumber, Range };

/* read_number - a whole decimal number between lo and hi. */
Num read_number(const char *text, long long lo, long long hi, long long &out)
{
    // An empty or null text is not a number. strtoll skips leading blanks, so " 5" reads as 5,
    // while "5 " or "10k" fail the end check below.
    if (!text || !*text)
        return Num::NotNumber;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text || *end != '\0')
        return Num::NotNumber;
    if (errno == ERANGE || v < lo || v > hi) {
        // An overflow is clamped by its sign. A parsed value outside [lo, hi] is clamped to the
        // nearer bound: with lo 0, "-3" gives 0, and with hi 4194303, "5000000" gives 4194303.
        out = (errno == ERANGE ? (v < 0 ? lo : hi) : (v < lo ? lo : hi));
        return Num::Range;
    }
    out = v;
    return Num::Ok;
}

/* read_unsigned - a "must be zero or positive integer" setting; scale is
 * 1024 for sizes given in kilobytes. */
int read_unsigned(CServiceContext *sc, CConnectionContext *cc, cfgrec *list, const char *keyword,
                  unsigned def, unsigned scale, unsigned *out, bool withDefaultNote)
{
    *out = def;
    if (!usable(list))
        return -1;
    cfgrec *r = rule(list, keyword);
    if (!r)
        return 0;
    // Any argument count other than one keeps def and returns -1. The note shows def in kilobytes:
    // max-scan-mem's 51200 prints as 50. The other callers pass def 0 and print "set to zero".
    if (r->argc != 1) {
        if (withDefaultNote)
            cfg_error(sc, cc, r->ln, "cfgerr: %s must be zero or positive integer, line %d; %s %d", keyword,
                      r->ln, " attribute set to", static_cast<int>(def / 1024));
        else
            cfg_error(sc, cc, r->ln, "cfgerr: %s must be zero or positive integer, line %d; %s", keyword,
                      r->ln, " attribute set to zero.");
        return -1;
    }
    long long v = 0;
    // hi is UINT_MAX / scale, so the product below cannot wrap. For example, "100" with scale 1024
    // gives 102400; where unsigned is 32 bits the largest kilobyte setting is 4194303, giving
    // 4294966272.
    switch (read_number(r->argv[0], 0, UINT_MAX / scale, v)) {
    case Num::Ok:
        *out = static_cast<unsigned>(v) * scale;
        return 0;
    // An out-of-range value keeps its clamped result, is logged, and still counts as success (0).
    case Num::Range:
        *out = static_cast<unsigned>(v) * scale;
        cfg_error(sc, cc, r->ln, "cfgerr: %s value %s out of range, line %d; attribute set to %u.", keyword,
                  r->argv[0], r->ln, *out);
        return 0;
    // A non-number keeps def and fails (-1), so a typo never becomes a limit of 0.
    case Num::NotNumber:
        cfg_error(sc, cc, r->ln,
                  "cfgerr: %s must be zero or positive integer (not \"%s\"), line %d; attribute set to %u.",
                  keyword, r->argv[0], r->ln, def);
        return -1;
    }
    return -1;
}

/* list_rule - a rule whose argument list is the setting. */
int list_rule(cfgrec *list, const char *keyword, cfgrec **out)
{
    *out = nullptr;
    if (!usable(list))
        return -1;
    cfgrec *r = rule(list, keyword);
    if (!r)
        return 0;
    // A rule with no arguments fails with *out null. On success *out points at the rule inside
    // list, not at a copy.
    if (r->argc < 1)
        return -1;
    *out = r;
    return 0;
}

}  // namespace

int getSingleString(CServiceContext *, CConnectionContext *, cfgrec *list, char **out, const char *keyword,
                    const char *def)
{
    // With out null nothing is written. With an unusable list *out stays null even when def is
    // given.
    if (!out)
        return -1;
    *out = nullptr;
    if (!usable(list))
        return -1;
    cfgrec *r = rule(list, keyword);
    // A rule with no arguments falls back to def, like a missing rule; a null def then gives 0
    // with *out null. Only a failed strdup returns -1 after a usable list.
    const char *value = (r && r->argc >= 1) ? r->argv[0] : def;
    if (!value)
        return 0;
    *out = strdup(value);
    return *out ? 0 : -1;
}

int ZozuCfg_scanning_agent(CServiceContext *sc, CConnectionContext *cc, cfgrec *l, char **p)
{
    // Unset, scanning-agent and virus-quarantine-dir leave the caller a null text.
    return getSingleString(sc, cc, l, p, "scanning-agent", nullptr);
}
int ZozuCfg_dat_file_dir(CServiceContext *sc, CConnectionContext *cc, cfgrec *l, char **p)
{
    // dat-file-dir and message-file-dir share the same default directory.
    return getSingleString(sc, cc, l, p, "dat-file-dir", "/usr/local/etc/dat");
}
int ZozuCfg_message_file_dir(CServiceContext *sc, CConnectionContext *cc, cfgrec *l, char **p)
{
    return getSingleString(sc, cc, l, p, "message-file-dir", "/usr/local/etc/dat");
}
int ZozuCfg_tmp_dir(CServiceContext *sc, CConnectionContext *cc, cfgrec *l, char **p)
{
    return getSingleString(sc, cc, l, p, "tmp-directory", "/tmp");
}
int ZozuCfg_quarantine_dir(CServiceContext *sc, CConnectionContext *cc, cfgrec *l, char **p)
{
    return getSingleString(sc, cc, l, p, "virus-quarantine-dir", nullptr);
}
int ZozuCfg_allowLockedCab(CServiceContext *sc, CConnectionContext *cc, cfgrec *l, char **p)
{
    return getSingleString(sc, cc, l, p, "allow-locked-cab", "no");
}
int ZozuCfg_useEngineApplicationParam(CServiceContext *sc, CConnectionContext *cc, cfgrec *l, char **p)
{
    return getSingleString(sc, cc, l, p, "engine-application-param", "yes");
}
int ZozuCfg_dumpMailToTmp(CServiceContext *sc, CConnectionContext *cc, cfgrec *l, char **p)
{
    return getSingleString(sc, cc, l, p, "dump-mail-to-tmp", "no");
}

// -1 stands for no agent. The words are matched case-sensitively, and 0 and 1 are the
// ZOZU_AGENT_LOCAL and ZOZU_AGENT_CVP row indexes of agentTable.
int ZozuCfg_agent_type(CServiceContext *sc, CConnectionContext *cc, cfgrec *list, int *p)
{
    *p = -1;
    if (!usable(list))
        return -1;
    cfgrec *r = rule(list, "agent-type");
    if (!r)
        return 0;
    if (r->argc != 1) {
        cfg_error(sc, cc, r->ln, "cfgerr: %s must have one and only one argument, line %d; %s", "agent-type",
                  r->ln, " content scanning disabled.");
        return -1;
    }
    if (strcmp(r->argv[0], "local") == 0) {
        *p = 0;
    } else if (strcmp(r->argv[0], "cvp") == 0) {
        *p = 1;
    } else {
        cfg_error(sc, cc, r->ln, "cfgerr: illegal %s, line %d; %s", "agent-type", r->ln,
                  " content scanning disabled.");
        return -1;
    }
    return 0;
}

// The value is inverted: a word fwall::is_on accepts gives 0, which by the eFailUnsafe comment
// lets content pass when a scan fails; any other word gives 1. A wrong argument count keeps 1.
int ZozuCfg_content_failunsafe(CServiceContext *sc, CConnectionContext *cc, cfgrec *list, int *p)
{
    *p = 1;
    if (!usable(list))
        return -1;
    cfgrec *r = rule(list, "content-failunsafe");
    if (!r)
        return 0;
    if (r->argc != 1) {
        cfg_error(sc, cc, r->ln, "cfgerr: %s may only be on or off, line %d; %s", "content-failunsafe", r->ln,
                  " failunsafe set to OFF.");
        return -1;
    }
    *p = fwall::is_on(r->argv[0]) ? 0 : 1;
    return 0;
}

int ZozuCfg_badcontent_handling(CServiceContext *sc, CConnectionContext *cc, cfgrec *list, int *p)
{
    *p = 1;
    if (!usable(list))
        return -1;
    cfgrec *r = rule(list, "badcontent-handling");
    if (!r)
        return 0;
    if (r->argc != 1) {
        cfg_error(sc, cc, r->ln, "cfgerr: %s must have one and only one argument, line %d; %s",
                  "badcontent-handling", r->ln, " content scanning disabled.");
        return -1;
    }
    // "repair" gives 0 and "reject" keeps 1. Any other word is logged but keeps 1 and returns 0,
    // unlike agent-type, which returns -1.
    if (strcmp(r->argv[0], "repair") == 0) {
        *p = 0;
    } else if (strcmp(r->argv[0], "reject") != 0) {
        cfg_error(sc, cc, r->ln, "cfgerr: illegal %s, line %d; %s", "badcontent-handling", r->ln,
                  "Content Scanner using reject bad content mode by default.");
    }
    return 0;
}

/* word_setting - scan-files and scan-heuristics: a word from a table, the
 * first argument when there are several. */
static int word_setting(CServiceContext *sc, CConnectionContext *cc, cfgrec *list, const char *keyword,
                        int def, int noArgValue, const char *noArgNote, const char *const *words,
                        const int *values, int n, int *p)
{
    *p = def;
    if (!usable(list))
        return -1;
    cfgrec *r = rule(list, keyword);
    if (!r)
        return 0;
    // A rule with no argument stores the caller's noArgValue and still succeeds.
    if (r->argc < 1) {
        cfg_error(sc, cc, r->ln, "cfgerr: %s must have one and only one argument, line %d; %s", keyword,
                  r->ln, noArgNote);
        *p = noArgValue;
        return 0;
    }
    // Extra arguments are logged and ignored; only argv[0] is matched.
    if (r->argc > 1)
        cfg_error(sc, cc, r->ln, "cfgerr: %s must have one and only one argument, line %d; %s", keyword,
                  r->ln, " using first entry.");
    // A word not in the table keeps def without any log line.
    for (int i = 0; i < n; ++i)
        if (strcmp(r->argv[0], words[i]) == 0)
            *p = values[i];
    return 0;
}

int ZozuCfg_scan_files(CServiceContext *sc, CConnectionContext *cc, cfgrec *list, int *p)
{
    static const char *const words[] = {"standard", "all"};
    static const int values[] = {0, 2};
    // The default, 1, is not in the table: "standard" gives 0, "all" gives 2, and any other word
    // or no argument gives 1.
    return word_setting(sc, cc, list, "scan-files", 1, 1,
                        " assuming standard mode with compressed file scanning.", words, values, 2, p);
}

int ZozuCfg_heuristics_level(CServiceContext *sc, CConnectionContext *cc, cfgrec *list, int *p)
{
    static const char *const words[] = {"macro", "program", "both"};
    static const int values[] = {1, 2, 3};
    // Defaults to 0. "macro" gives 1, "program" 2 and "both" 3, the sum of the other two; a
    // missing argument also gives 0.
    return word_setting(sc, cc, list, "scan-heuristics", 0, 0, " turning off heuristics. ", words, values, 3,
                        p);
}

int ZozuCfg_kill_attach(CServiceContext *sc, CConnectionContext *cc, cfgrec *list, int *p)
{
    *p = 0;
    if (!usable(list))
        return -1;
    cfgrec *r = rule(list, "strip-attachments");
    if (!r)
        return 0;
    if (r->argc != 1) {
        // On a wrong argument count the value stays 0 and the call returns -1.
        cfg_error(sc, cc, r->ln, "cfgerr: %s may only be on or off, line %d; %s", "strip-attachments", r->ln,
                  " attribute set to OFF.");
        return -1;
    }
    *p = fwall::is_on(r->argv[0]) ? 1 : 0;
    return 0;
}

int ZozuCfg_use_alternate(CServiceContext *sc, CConnectionContext *cc, cfgrec *list, int *p)
{
    *p = 0;
    if (!usable(list))
        return -1;
    cfgrec *r = rule(list, "attachment-message");
    if (!r)
        return 0;
    if (r->argc != 1) {
        cfg_error(sc, cc, r->ln, "cfgerr: %s must have one and only one argument, line %d; %s",
                  "attachment-message", r->ln, " attribute set to OFF.");
        return -1;
    }
    // Matching is case-insensitive. "replace" succeeds with 0; any other word logs, keeps 0 and
    // returns -1.
    if (strcasecmp(r->argv[0], "alternate") == 0) {
        *p = 1;
        return 0;
    }
    if (strcasecmp(r->argv[0], "replace") == 0)
        return 0;
    cfg_error(sc, cc, r->ln, "cfgerr: illegal %s, line %d; %s", "attachment-message", r->ln,
              " attribute set to OFF.");
    return -1;
}

int ZozuCfg_max_attach_sz(CServiceContext *sc, CConnectionContext *cc, cfgrec *list, unsigned *p)
{
    // Given in kilobytes and stored in bytes: "2048" gives 2097152. Unset, the value is 0.
    return read_unsigned(sc, cc, list, "max-attachment-size", 0, 1024, p, false);
}

int ZozuCfg_max_attach_count(CServiceContext *sc, CConnectionContext *cc, cfgrec *list, unsigned *p)
{
    // With a scale of 1 the count is stored as written, up to UINT_MAX.
    return read_unsigned(sc, cc, list, "max-attachment-count", 0, 1, p, false);
}

int ZozuCfg_max_scan_mem(CServiceContext *sc, CConnectionContext *cc, cfgrec *list, unsigned *p)
{
    // The default of 51200 equals a setting of 50, since the setting is scaled by 1024.
    return read_unsigned(sc, cc, list, "max-scan-mem", 51200, 1024, p, true);
}

int ZozuCfg_attach_denied_names(CServiceContext *, CConnectionContext *, cfgrec *list, cfgrec **p)
{
    // Both attachment lists come back as the rule itself, with its arguments as the entries.
    return list_rule(list, "strip-attachment-names", p);
}

int ZozuCfg_attach_denied_extensions(CServiceContext *, CConnectionContext *, cfgrec *list, cfgrec **p)
{
    return list_rule(list, "strip-attachment-types", p);
}

int ZozuCfg_AV_Engine_Abort_Count(CServiceContext *sc, CConnectionContext *cc, cfgrec *list, int *p)
{
    *p = 1000;
    if (!usable(list))
        return -1;
    cfgrec *r = rule(list, "avengine-abort-count");
    if (!r)
        return 0;
    if (r->argc != 1) {
        cfg_error(sc, cc, r->ln,
                  "cfgerr: %s must have one and only one argument, line %d; attribute set to %d.",
                  "avengine-abort-count", r->ln, 1000);
        return -1;
    }
    long long v = 0;
    // The full int range is accepted, so negative counts pass. Only values beyond int reach Range:
    // "99999999999" is clamped to INT_MAX, logged, and still returns 0.
    switch (read_number(r->argv[0], INT_MIN, INT_MAX, v)) {
    case Num::Ok:
        *p = static_cast<int>(v);
        return 0;
    case Num::Range:
        *p = static_cast<int>(v);
        cfg_error(sc, cc, r->ln, "cfgerr: %s value %s out of range, line %d; attribute set to %d.",
                  "avengine-abort-count", r->argv[0], r->ln, *p);
        return 0;
    case Num::NotNumber:
        cfg_error(sc, cc, r->ln, "cfgerr: %s must be an integer (not \"%s\"), line %d; attribute set to %d.",
                  "avengine-abort-count", r->argv[0], r->ln, 1000);
        return -1;
    }
    return -1;
}

int ZozuCfg_content_ftpchk(CServiceContext *sc, CConnectionContext *cc, cfgrec *list, int *stor, int *retr)
{
    *stor = -1;
    *retr = -1;
    if (!usable(list))
        return -1;
    cfgrec *r = rule(list, "content-ftpchk");
    if (!r)
        return 0;
    if (r->argc < 1) {
        cfg_error(sc, cc, r->ln, "cfgerr: %s may only indicate one or two entries, line %d; %s",
                  "content-ftpchk", r->ln, " content scanning disabled.");
        return -1;
    }
    // Each "stor" or "retr" sets its flag to 0, and other words are skipped. For example, "stor
    // foo" gives stor 0 and retr -1 and succeeds; only a rule with neither word is an error.
    for (int i = 0; i < r->argc; ++i) {
        if (strcmp(r->argv[i], "stor") == 0)
            *stor = 0;
        else if (strcmp(r->argv[i], "retr") == 0)
            *retr = 0;
    }
    if (*stor == 0 || *retr == 0)
        return 0;
    cfg_error(sc, cc, r->ln, "cfgerr: %s may only indicate %s and/or %s, line %d; %s", "content-ftpchk",
              "stor", "retr", r->ln, " content scanning disabled.");
    return -1;
}

void set_AV_Engine_Abort_Count(int count)
{
    // Loads and stores are atomic, so a reader never sees a torn value.
    g_abortCount.store(count);
}

int get_AV_Engine_Abort_Count()
{
    return g_abortCount.load();
}

}  // namespace zozu
