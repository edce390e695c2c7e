/* cfgrec - one zazazed-table line as the mail-side configuration reader
 * hands it over: the rule prefix, the line number, the keyword and its
 * arguments, linked to the next line of the same section.
 *
 * Only the record is declared here; the reader that builds and frees these
 * lists belongs to the firewall-support library.  Users that are given a
 * single record (the message-cleaning library's denied-name lists) read its
 * argc and argv and never follow next. */
#ifndef FWALL_CFGREC_H
#define FWALL_CFGREC_H

struct cfgrec {
    int flags;           /* 1 "permit-", 2 "deny-", 4 "absorb-", 0 none */
    int ln;              /* line number in the file, from 1 */
    char *op;            /* keyword without its prefix */
    int argc;            /* number of arguments, at most 255 */
    char **argv;         /* the arguments, followed by a null entry */
    struct cfgrec *next; /* next line of the section, in file order */
};

#endif
