/* cfg - the zazazed-table reader of the mail-side programs.
 *
 * Selects the lines of the table that apply to one program name (or to
 * "*"), splits each into a keyword with an optional rule prefix and its
 * arguments, and hands them out as a singly linked list of cfgrec records in
 * file order.  The list owns every record and text; cfg_free releases it.
 *
 * Promises: a line that cannot be read as a rule is reported with its line
 * number and dropped, never half-kept; the rest of the file is still read.
 * Refuses: lines longer than the 8192-byte line buffer and argument lists
 * that do not fit 255 arguments or the 8192-byte argument buffer.
 *
 * Single-threaded: the table path and the search position of cfg_get are
 * process-wide. */
#ifndef FWALL_CFG_H
#define FWALL_CFG_H

namespace fwall {

/* Rule prefixes of a keyword, kept in cfgrec::flags. */
constexpr int CFG_PERMIT = 1;
constexpr int CFG_DENY = 2;
constexpr int CFG_ABSORB = 4;

constexpr int CFG_MAX_ARGS = 255;      // arguments kept of one line
constexpr int CFG_LINE_BUFFER = 8192;  // longest line read, with its line feed
constexpr const char *CFG_DEFAULT_TABLE = "/usr/local/etc/zazazed-table";

/* cfgrec - one selected line of the table. */
struct cfgrec {
    int flags;     // CFG_PERMIT, CFG_DENY, CFG_ABSORB or 0
    int ln;        // line number, counting from 1
    char *op;      // keyword without its prefix
    int argc;      // number of arguments
    char **argv;   // the arguments, then a null entry
    cfgrec *next;  // next line in file order
};

/* CFG_FAILED - the list value of an unreadable table or of exhausted memory;
 * callers test for it as well as for null (no line applies). */
inline cfgrec *const CFG_FAILED = reinterpret_cast<cfgrec *>(-1);

/* cfg_usable - true for a list that holds at least one record. */
inline bool cfg_usable(const cfgrec *list)
{
    return list != nullptr && list != CFG_FAILED;
}

/* cfg_setpfile - table path below the installation directory (null: none). */
int cfg_setpfile(const char *path);
/* cfg_pfile - the table path in use (the default one when none was set). */
const char *cfg_pfile();
/* cfg_read - the lines of name, problems reported through the log front end. */
cfgrec *cfg_read(const char *name);
/* cfg_read_no_SendLog - the same, problems reported straight to syslog. */
cfgrec *cfg_read_no_SendLog(const char *name);
/* cfg_get - first record of list with keyword op; null list continues. */
cfgrec *cfg_get(const char *op, cfgrec *list);
/* cfg_next - next record after rec with keyword op. */
cfgrec *cfg_next(const char *op, cfgrec *rec);
/* cfg_free - free every record of list (null and CFG_FAILED are ignored). */
void cfg_free(cfgrec *list);
/* cfg_copy - deep copy of list, CFG_FAILED when memory runs out. */
cfgrec *cfg_copy(cfgrec *list);
/* enargv - split text into at most avsize-1 arguments stored in buf;
 * the count, or -1 when the arguments do not fit buf. */
int enargv(const char *text, char **av, int avsize, char *buf, int bufsize);
/* is_on - "on", "yes", "true" (any case), "1" or "*". */
bool is_on(const char *text);
/* dump_confp - debug dump of list through the log front end. */
void dump_confp(const char *label, cfgrec *list);

}  // namespace fwall

#endif
