/* hostmatch - host, address and name patterns (see fwall/hostmatch.h). */
#include "fwall/hostmatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fwall/log.h"

namespace fwall {

// Holds the last lookup made by hostmatch for a numeric pattern against a named host. Because
// gethostbyname returns shared static storage, the next lookup anywhere in the process may
// overwrite what this points to.
struct hostent *proxy_hostent = nullptr;

namespace {

/* count_dots - number of "." in text (up to end when given). */
int count_dots(const char *text, const char *end = nullptr)
{
    int n = 0;
    // When end is given, only the range from text up to but not including end is counted, and the
    // walk also stops at a terminator.
    for (const char *p = text; *p && (!end || p < end); p++)
        if (*p == '.')
            n++;
    return n;
}

/* only_chars - text is not empty and holds only characters of allowed. */
bool only_chars(const char *text, const char *allowed)
{
    // strspn reaching the terminator means every character is in allowed; the first test makes an
    // empty text fail.
    return *text && text[std::strspn(text, allowed)] == '\0';
}

/* parse_parts - up to four dotted numbers of 0 to 255; the count, -1 malformed. */
int parse_parts(const char *text, const char *end, int parts[4])
{
    int n = 0;
    const char *p = text;
    // An empty range gives 0, which every caller treats as failure, just like -1.
    if (p == end)
        return 0;
    for (;;) {
        // Reaching here with four parts stored means a fifth follows, so "1.2.3.4.5" is malformed.
        if (n == 4)
            return -1;
        if (p >= end || !std::isdigit(static_cast<unsigned char>(*p)))
            return -1;
        int value = 0;
        int digits = 0;
        while (p < end && std::isdigit(static_cast<unsigned char>(*p))) {
            value = value * 10 + (*p - '0');
            // More than three digits fails even when the value is small, so "0001" is rejected.
            if (++digits > 3)
                return -1;
            p++;
        }
        if (value > 255)
            return -1;
        parts[n++] = value;
        if (p == end)
            return n;
        if (*p != '.')
            return -1;
        p++;
        if (p == end)
            return n;  // a trailing "." ends the parts, as in "10.1."
    }
}

/* lower_copy - text in lower case into out (HOSTMATCH_MAX bytes). */
void lower_copy(char *out, const char *text)
{
    size_t i = 0;
    // Output is cut at HOSTMATCH_MAX - 1 characters; hostmatch rejects longer inputs first, so
    // nothing is cut there.
    for (; text[i] && i < HOSTMATCH_MAX - 1; i++)
        out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    out[i] = '\0';
}

/* fold_eq - a and b equal, with case folded when fold is set. */
bool fold_eq(int a, int b, bool fold)
{
    if (fold)
        return std::tolower(a) == std::tolower(b);
    return a == b;
}

}  // namespace

bool is_numeric_pattern(const char *text)
{
    // "*" and ":" count as numeric, so "10.*" and "10.0:255.0" both take the address path in
    // hostmatch.
    return text && only_chars(text, "0123456789.*:");
}

int namatch(const char *pattern, const char *name)
{
    const char *p = pattern;
    const char *n = name;
    for (;;) {
        // Pattern used up: an exact end scores 1, and a name with only one trailing "." left
        // scores 2, as with "a.com" against "a.com.".
        if (*p == '\0') {
            if (*n == '\0')
                return 1;
            if (n[0] == '.' && n[1] == '\0')
                return 2;
            return 0;
        }
        if (*p == '*') {
            while (*p == '*')
                p++;
            // A trailing star scores 2 plus the dots it swallows: "*" against "a.b" gives 4.
            if (*p == '\0')
                return 2 + count_dots(n);
            for (const char *q = n; *q; q++) {
                int score = namatch(p, q);
                if (score)
                    return score + count_dots(n, q) + 1;
            }
            return 0;
        }
        if (*p != *n)
            return 0;
        p++;
        n++;
    }
}

int maskmatch(const char *pattern, const char *address)
{
    // Any star makes the comparison textual, so "10.*" goes through namatch and not through the
    // masks.
    if (std::strchr(pattern, '*'))
        return namatch(pattern, address);
    // Parts the pattern leaves out keep mask 0 and so match any value.
    int value[4] = {0, 0, 0, 0};
    int mask[4] = {0, 0, 0, 0};
    const char *colon = std::strchr(pattern, ':');
    const char *end = colon ? colon : pattern + std::strlen(pattern);
    int given[4];
    int n = parse_parts(pattern, end, given);
    if (n <= 0)
        return 0;
    for (int i = 0; i < n; i++) {
        value[i] = given[i];
        mask[i] = 255;
    }
    // Mask parts after the colon replace the leading masks. For example, "10.0:255.0" keeps 255
    // for both parts, while "10:255.0" sets a 0 mask on the second part.
    if (colon) {
        int masks[4];
        int m = parse_parts(colon + 1, colon + 1 + std::strlen(colon + 1), masks);
        if (m <= 0)
            return 0;
        for (int i = 0; i < m; i++)
            mask[i] = masks[i];
    }
    int addr[4];
    int a = parse_parts(address, address + std::strlen(address), addr);
    if (a <= 0)
        return 0;
    int score = 1;
    // Only the parts the address actually has are compared, so the short address "10" matches the
    // pattern "10.1".
    for (int i = 0; i < a && i < 4; i++) {
        if ((addr[i] & mask[i]) != (value[i] & mask[i]))
            return 0;
        if (mask[i] != 255)
            score++;
    }
    return score;
}

int range_hostmatch(const char *range, const char *address)
{
    const char *dash = std::strchr(range, '-');
    if (!dash)
        return 0;
    size_t lowLen = static_cast<size_t>(dash - range);
    size_t highLen = std::strlen(dash + 1);
    if (lowLen > 15 || highLen > 15)
        return 0;  // longer ends are no addresses
    char low[16], high[16];
    std::memcpy(low, range, lowLen);
    low[lowLen] = '\0';
    // The copy includes the terminator, since highLen leaves it out.
    std::memcpy(high, dash + 1, highLen + 1);
    struct in_addr l, h, a;
    if (inet_pton(AF_INET, low, &l) != 1 || inet_pton(AF_INET, high, &h) != 1 ||
        inet_pton(AF_INET, address, &a) != 1)
        return 0;
    // The values are converted to host order so they compare as numbers. Both ends are inclusive,
    // and a low end above the high end matches nothing.
    uint32_t lv = ntohl(l.s_addr), hv = ntohl(h.s_addr), av = ntohl(a.s_addr);
    return av >= lv && av <= hv ? 1 : 0;
}

bool h_lengthCorrect(int length, const char *hostname)
{
    if (length == 4)
        return true;
    LogEvent(EVNT_SVC_LOOKUP_ERROR, 0, "securityalert: invalid host address length (%d) hostname %.128s",
             length, hostname ? hostname : "");
    return false;
}

int hostmatch(const char *pattern, const char *host)
{
    if (!pattern || !host)
        return 0;
    // A lone "*" scores the same way as a trailing star in namatch.
    if (std::strcmp(pattern, "*") == 0)
        return 2 + count_dots(host);
    // Both length checks run before lower_copy, so the case-folded copies are never truncated.
    if (std::strlen(pattern) >= HOSTMATCH_MAX) {
        LogEvent(EVNT_CONFIG_BADCONFIG, 0, "cfgerr: pattern %.128s too long!", pattern);
        return 0;
    }
    if (std::strlen(host) >= HOSTMATCH_MAX) {
        LogEvent(EVNT_CONFIG_BADCONFIG, 0, "cfgerr: name %.128s too long!", host);
        return 0;
    }
    char p[HOSTMATCH_MAX], h[HOSTMATCH_MAX];
    lower_copy(p, pattern);
    lower_copy(h, host);
    if (is_numeric_pattern(p)) {
        // A dotted host is compared directly. Any other host is resolved, and only its first
        // address is matched against the pattern.
        if (only_chars(h, "0123456789."))
            return maskmatch(p, h);
        proxy_hostent = gethostbyname(h);
        if (!proxy_hostent || !proxy_hostent->h_addr_list[0] || !h_lengthCorrect(proxy_hostent->h_length, h))
            return 0;
        char dotted[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, proxy_hostent->h_addr_list[0], dotted, sizeof dotted))
            return 0;
        return maskmatch(p, dotted);
    }
    return namatch(p, h);
}

// set points just past "[". The result points at the closing "]" when c is in the set, taking a
// leading "^" into account. It is nullptr when c is not in the set or the set is malformed.
const char *set_match(const char *set, int c, bool fold)
{
    const char *p = set;
    bool invert = false;
    bool member = false;
    if (*p == '^') {
        invert = true;
        p++;
    }
    // A "]" right at the start is a literal member, not the end of the set.
    if (*p == ']') {
        member = fold_eq(c, ']', fold);
        p++;
    }
    for (; *p && *p != ']'; p++) {
        unsigned char first = static_cast<unsigned char>(*p);
        // A "-" before "]" or at the end of the set is taken as a literal character.
        if (p[1] == '-' && p[2] && p[2] != ']') {
            unsigned char last = static_cast<unsigned char>(p[2]);
            if (last < first) {
                LogEvent(EVNT_CONFIG_BADCONFIG, 0, "bad pattern [%.128s", set);
                return nullptr;  // a range that runs backwards matches nothing
            }
            if (c >= first && c <= last)
                member = true;
            // With folding on, the other case of a letter is also tried against the range.
            if (fold && std::isalpha(c)) {
                int other = std::islower(c) ? std::toupper(c) : std::tolower(c);
                if (other >= first && other <= last)
                    member = true;
            }
            p += 2;
            continue;
        }
        if (fold_eq(c, first, fold))
            member = true;
    }
    // The set never closed, so it is reported as malformed.
    if (*p != ']') {
        LogEvent(EVNT_CONFIG_BADCONFIG, 0, "bad pattern [%.128s", set);
        return nullptr;
    }
    return member != invert ? p : nullptr;
}

bool nacasematch(const char *pattern, const char *text)
{
    const char *p = pattern;
    const char *t = text;
    for (;;) {
        if (*p == '\0')
            return *t == '\0';
        if (*p == '*') {
            while (*p == '*')
                p++;
            if (*p == '\0')
                return true;
            // Backtracks the way namatch does, but only reports whether a match exists, with no
            // score.
            for (const char *q = t; *q; q++)
                if (nacasematch(p, q))
                    return true;
            return false;
        }
        if (*t == '\0')
            return false;
        if (*p == '[') {
            // A set that does not hold the character, or is malformed, fails the whole match.
            const char *close = set_match(p + 1, static_cast<unsigned char>(*t), true);
            if (!close)
                return false;
            p = close + 1;
            t++;
            continue;
        }
        if (!fold_eq(static_cast<unsigned char>(*p), static_cast<unsigned char>(*t), true))
            return false;
        p++;
        t++;
    }
}

const char *maphostname(const char *host)
{
    // The result shares one static buffer, so each call overwrites the previous address.
    static char dotted[INET_ADDRSTRLEN];
    // Null, dotted and wildcard inputs are returned unchanged, with no lookup.
    if (!host || only_chars(host, "0123456789.*"))
        return host;
    struct hostent *he = gethostbyname(host);
    if (!he || !he->h_addr_list[0])
        return host;
    // Any address length other than 4 bytes yields the literal string "invalid" rather than the
    // host name.
    if (he->h_length != 4)
        return "invalid";
    if (!inet_ntop(AF_INET, he->h_addr_list[0], dotted, sizeof dotted))
        return "invalid";
    return dotted;
}

}  // namespace fwall
