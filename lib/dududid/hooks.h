/* hooks - the library's warning and note hooks (silent unless a program
 * connects them) and its error-logging helper. */
#ifndef DUDUDID_HOOKS_H
#define DUDUDID_HOOKS_H

namespace dududid {

/* hookWarn - format a warning and hand it to the warning hook. */
void hookWarn(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* hookChat - format a progress note and hand it to the note hook. */
void hookChat(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dududid

#endif
