/* UtilCommon - host and address matching against zazazed-table patterns.
 *
 * A match result is 0 (no match) or a positive score; lower is more
 * specific, 1 is exact.  Addresses are read once with inet_aton, the parser
 * the connect itself uses, so every spelling of an address ("127.1",
 * "0177.0.0.1", "2130706433") matches the patterns of the address it
 * denotes.  A name obtained by reverse look-up counts only when a forward
 * look-up of that name returns the same address; otherwise the address is
 * "unknown".  Only MapHostName (and DestMatches through it) throws:
 * ZOD_SecurityException for an answer that is not an IPv4 address. */
#ifndef ZOD_UTILCOMMON_H
#define ZOD_UTILCOMMON_H

#include "HostAddr.h"

#include <string>

namespace zod {

/* StrCompare - wildcard pattern against text; nocase folds A-Z. */
int StrCompare(char const *pattern, char const *text, bool nocase);
/* AsciiLower - a copy with A to Z lower-cased (table words, host names and
 * header names are ASCII; other bytes stay as they are). */
std::string AsciiLower(std::string s);
int NameMatch(char const *pattern, char const *text);
int NameMatch(std::string const &pattern, std::string const &text);
int NameCaseMatch(char const *pattern, char const *text);
int NameCaseMatch(std::string const &pattern, std::string const &text);
/* SetMatch - c against the set starting at set (after "["): position of
 * the closing "]" when c is a member, null otherwise (or when malformed). */
const char *SetMatch(const char *set, int c, bool nocase);
/* MaskMatch - address pattern (bytes[:mask] or wildcards) against an address. */
int MaskMatch(char const *pattern, char const *address);
/* IPMatch - low-high range (score 2) or MaskMatch. */
int IPMatch(char const *pattern, char const *address);
/* RangeMatch - whether address lies in low-high, ends included. */
bool RangeMatch(char const *pattern, char const *address);
/* HostMatches - pattern against a host name or address, resolving as needed. */
int HostMatches(std::string const &pattern, std::string const &host);
/* DestMatches - pattern against a destination, each look-up done once. */
bool DestMatches(std::string const &pattern, HostAddr &dest);
/* RevMap - confirmed host name of a dotted address ("unknown", false if none). */
bool RevMap(std::string const &address, std::string &name);
/* MapHostName - first IPv4 address of a host name as dotted text. */
bool MapHostName(std::string const &host, std::string &address);
/* IsAddressKind - only digits, '.', '*' and ':' (empty counts). */
bool IsAddressKind(std::string const &text);
/* IsPlainAddress - only digits and '.'. */
bool IsPlainAddress(std::string const &text);

}  // namespace zod

#endif
