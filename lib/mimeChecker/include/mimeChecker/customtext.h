/* customtext - fills the placeholders of an administrator's notice template.
 *
 * Promises: %c becomes the charset, %f and %l the file name, %s the scanning
 * agent and %v the virus name; every value is HTML-escaped on the way in,
 * since the notice is an HTML page and the names come from mail or from the
 * scanner.  Any other "%x" stays as written.  The result holds at most 3072
 * characters.
 * Refuses: a null template (null result).  The result is malloc'ed; the
 * caller frees it with free().
 *
 * Kept in a library of its own so that the scanning layer, which builds its
 * own replacement message from the same templates, can link it without the
 * rest of the checker. */
#ifndef MIMECHECKER_CUSTOMTEXT_H
#define MIMECHECKER_CUSTOMTEXT_H

namespace CVREX {

/* MaxCustomText - the most characters an expanded notice holds. */
constexpr unsigned MaxCustomText = 3072;

/* get_Custom_Text_Msg - the template with its placeholders expanded. */
char *get_Custom_Text_Msg(const char *templ, const char *agent, const char *virus, const char *file,
                          const char *charset);

}  // namespace CVREX

#endif
