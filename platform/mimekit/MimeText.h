/* MimeText - small text helpers shared by the kit's parsers: white space,
 * hex digits, quoting and the guards that keep set values inside their
 * field.  Internal to the kit. */
#ifndef MIMEKIT_MIMETEXT_H
#define MIMEKIT_MIMETEXT_H

#include "mimekit/DwString.h"

namespace mimekit {
namespace mimetext {

/* IsSpace - SP, TAB, CR or LF. */
inline bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* HexValue - value of a hex digit of either case; -1 for another byte. */
inline int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* Unquote - the inside of a quoted string ("\\" and "\"" unescaped). */
DwString Unquote(const DwString &quoted);
/* QuoteIfNeeded - a token as it is, anything else as a quoted string. */
DwString QuoteIfNeeded(const DwString &value);
/* KeepTokenChars - the printable characters other than SP, ";", "=", ":",
 * quotes and backslash (names of types, parameters, fields). */
DwString KeepTokenChars(const DwString &name);
/* DropLineBreaks - the text without CR, LF and NUL. */
DwString DropLineBreaks(const DwString &text);
/* IsSpecial - an RFC 5322 special, which a display name must quote. */
bool IsSpecial(char c);

}  // namespace mimetext
}  // namespace mimekit

#endif
