/* hostmatch - host, address and name patterns of the access rules.
 *
 * Every scoring matcher returns 0 for no match and a positive score for a
 * match: 1 is exact, larger is less specific (more wildcard parts, more
 * name labels covered by "*"), so that the most specific rule can win.
 * A second, boolean matcher (nacasematch) compares case-insensitively with
 * "*" and character sets for the SMTP daemon's own address rules.
 *
 * Promises: a malformed or over-long pattern never matches by accident: it
 * is logged and gives no match.  Address parts above 255 are refused rather
 * than reduced.
 * Refuses: patterns and names of 512 characters or more. */
#ifndef FWALL_HOSTMATCH_H
#define FWALL_HOSTMATCH_H

#include <netdb.h>

namespace fwall {

constexpr int HOSTMATCH_MAX = 512;  // longest pattern or name, exclusive

/* The last host entry resolved by hostmatch. */
extern struct hostent *proxy_hostent;

/* hostmatch - score of pattern against a host name or dotted address. */
int hostmatch(const char *pattern, const char *host);
/* namatch - case-sensitive name match with "*". */
int namatch(const char *pattern, const char *name);
/* maskmatch - address pattern (parts[:mask] or with "*") against an address. */
int maskmatch(const char *pattern, const char *address);
/* range_hostmatch - 1 when address lies in "low-high", ends included. */
int range_hostmatch(const char *range, const char *address);
/* nacasematch - case-insensitive match with "*" and [sets]. */
bool nacasematch(const char *pattern, const char *text);
/* set_match - position of the closing "]" when c is in the set, else null. */
const char *set_match(const char *set, int c, bool fold);
/* h_lengthCorrect - true for 4-byte addresses; others are logged. */
bool h_lengthCorrect(int length, const char *hostname);
/* maphostname - first address of a host name in dotted form ("invalid" for
 * a wrong address length, the host itself when it does not resolve). */
const char *maphostname(const char *host);
/* is_numeric_pattern - only digits, ".", "*" and ":" (and not empty). */
bool is_numeric_pattern(const char *text);

}  // namespace fwall

#endif
