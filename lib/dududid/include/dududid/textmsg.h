/* textmsg - the custom text message reader: a notice template with its
 * placeholders filled, for the scanning layer's replacement messages and
 * the MIME checker's part notices alike.
 *
 * Promises: the result is a new malloc'd text of at most MaxCustomText
 * characters, cut only between whole values (never inside an escape);
 * every value put in (charset, file, agent, virus) is HTML-escaped, since
 * the templates are HTML and the values come from mail, settings and the
 * scanner.  Refuses: a null template (null result). */
#ifndef DUDUDID_TEXTMSG_H
#define DUDUDID_TEXTMSG_H

#include <cstddef>

namespace dududid {

/* The longest expanded text. */
constexpr size_t MaxCustomText = 3072;

/* get_Custom_Text_Msg - template with %c (charset, empty when null), %f and
 * %l (file), %s (agent) and %v (virus) replaced, the last four by "Not
 * available" when null; any other "%x" stays as it stands.  Null when the
 * template is null or memory is short; the caller frees the result. */
char *get_Custom_Text_Msg(const char *templ, const char *agent, const char *virus, const char *file,
                          const char *charset);

}  // namespace dududid

#endif
