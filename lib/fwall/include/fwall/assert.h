/* assert - the assertion handler of the mail transport library.
 *
 * A failed assertion raises one event (13500, warning, maintainers, with the
 * condition, the source file and the line) through the program's reporter,
 * whatever the reporting modes say, and ends the process with status 1.
 * Assertions guard internal invariants only; malformed configuration is a
 * configuration error that the readers report and skip, never an assertion. */
#ifndef FWALL_ASSERT_H
#define FWALL_ASSERT_H

namespace fwall {

/* assert_failure - report the failed condition and exit with status 1. */
[[noreturn]] void assert_failure(const char *text, const char *file, int line);

}  // namespace fwall

/* MAIL_ASSERT - check an invariant; a failure ends the process. */
#define MAIL_ASSERT(condition)                                                                               \
    ((condition) ? (void)0 : ::fwall::assert_failure(#condition, __FILE_NAME__, __LINE__))

#endif
