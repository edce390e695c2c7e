/* UtilCommon - wildcard, set, mask and range matching, and the host and
 * destination matchers with their look-ups.
 *
 * Every address, on the host side and at the ends of a range, is parsed by
 * inet_aton, exactly as the connect will parse it, and compared as the
 * 32-bit address it denotes; wildcard patterns over addresses see its
 * canonical dotted text.  Pattern bytes must be plain decimal numbers up to
 * 255: a pattern that cannot be read matches nothing.  A reverse look-up
 * counts only after a forward look-up of the name returns the address, so
 * whoever controls a PTR record cannot choose the name a rule sees. */
#include "UtilCommon.h"

#include "CoreEvents.h"
#include "FWExceptions.h"
#include "NetAddr.h"
#include "Resolver.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

using evrep::AUD_ADMIN;
using evrep::AUD_MAINT;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_DETECTION;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

namespace {

/* fold - lower-case A to Z only. */
inline unsigned char fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

/* count_dots - number of '.' in text. */
int count_dots(const char *text)
{
    int n = 0;
    for (; *text; ++text)
        n += (*text == '.');
    return n;
}

enum class SetResult { Member, NotMember, Malformed };

/* parse_set - test c against the set at set; end gets the closing "]". */
SetResult parse_set(const char *set, unsigned char c, const char **end)
{
    bool member[256] = {};
    const char *p = set;
    bool negate = false;
    if (*p == '^') {
        negate = true;
        ++p;
    }
    auto add = [&](unsigned char ch) {
        member[ch] = true;
        if (ch >= 'A' && ch <= 'Z')
            member[ch - 'A' + 'a'] = true;
        else if (ch >= 'a' && ch <= 'z')
            member[ch - 'a' + 'A'] = true;
    };
    if (*p == ']') {
        add(']');
        ++p;
    }
    while (*p && *p != ']') {
        auto lo = static_cast<unsigned char>(*p);
        if (p[1] == '-') {
            if (p[2] == ']' || p[2] == '\0') {
                p += 2;
                continue;
            }
            auto hi = static_cast<unsigned char>(p[2]);
            if (lo > hi)
                return SetResult::Malformed;
            for (unsigned ch = lo; ch <= hi; ++ch)
                add(static_cast<unsigned char>(ch));
            p += 3;
            continue;
        }
        add(lo);
        ++p;
    }
    if (*p != ']')
        return SetResult::Malformed;
    *end = p;
    return (member[c] != negate) ? SetResult::Member : SetResult::NotMember;
}

/* report_bad_set - the malformed-set event. */
void report_bad_set(const char *set)
{
    if (ErrorMode)
        RaiseMgmtEvent(EVENT_CONFIG_BADCONFIG, GW_WARNING, AUD_MAINT, Reason_BadValue, "(UtilCommon)SetMatch",
                       {{EPROP_ATTRIBUTE, "mask"}, {EPROP_NOPROPERTY, set}});
}

/* str_compare - the wildcard walk with running value s. */
int str_compare(const char *p, const char *t, bool nocase, int s)
{
    for (;;) {
        if (*p == '\0')
            return *t == '\0' ? s + 1 : 0;
        if (*p == '*') {
            while (*p == '*')
                ++p;
            if (*p == '\0')
                return s + 2 + count_dots(t);
            int dots = 0;
            for (const char *q = t; *q; ++q) {
                int r = str_compare(p, q, nocase, 0);
                if (r)
                    return r + s + 1 + dots;
                dots += (*q == '.');
            }
            return 0;
        }
        if (*p == '[') {
            if (*t == '\0')
                return 0;
            const char *end = nullptr;
            SetResult r = parse_set(p + 1, static_cast<unsigned char>(*t), &end);
            if (r == SetResult::Malformed) {
                report_bad_set(p + 1);
                return 0;
            }
            if (r == SetResult::NotMember)
                return 0;
            s = 1;
            p = end + 1;
            ++t;
            continue;
        }
        auto pc = static_cast<unsigned char>(*p), tc = static_cast<unsigned char>(*t);
        if (tc == '\0')
            return 0;
        if (nocase ? fold(pc) != fold(tc) : pc != tc)
            return 0;
        ++p;
        ++t;
    }
}

/* parse_addr - an IPv4 address the way the connect reads it. */
bool parse_addr(const std::string &text, uint32_t &host_order)
{
    struct in_addr in;
    if (text.empty() || inet_aton(text.c_str(), &in) == 0)
        return false;
    host_order = ntohl(in.s_addr);
    return true;
}

/* dotted - canonical dotted text of a host-order address. */
std::string dotted(uint32_t host_order)
{
    char buf[INET_ADDRSTRLEN];
    struct in_addr in;
    in.s_addr = htonl(host_order);
    inet_ntop(AF_INET, &in, buf, sizeof buf);
    return buf;
}

/* parse_bytes - up to four plain decimal bytes separated by '.'. */
bool parse_bytes(const std::string &text, unsigned char *out, int &count)
{
    count = 0;
    size_t i = 0;
    for (;;) {
        if (count == 4 || i >= text.size() || !isdigit(static_cast<unsigned char>(text[i])))
            return false;
        unsigned v = 0;
        size_t start = i;
        while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
            if (v > 255 || i - start > 2)
                return false;
            ++i;
        }
        out[count++] = static_cast<unsigned char>(v);
        if (i == text.size())
            return true;
        if (text[i] != '.')
            return false;
        ++i;
    }
}

/* is_range - two addresses joined by one '-'. */
bool is_range(const std::string &p)
{
    size_t dash = p.find('-');
    return dash != std::string::npos && p.find('-', dash + 1) == std::string::npos &&
           IsPlainAddress(p.substr(0, dash)) && IsPlainAddress(p.substr(dash + 1)) && dash > 0 &&
           dash + 1 < p.size();
}

/* is_address_pattern - an address-kind pattern, or an address range. */
bool is_address_pattern(const std::string &p)
{
    return IsAddressKind(p) || is_range(p);
}

/* confirmed_name - the reverse name of addr, if its forward look-up
 * returns addr; lower case. */
bool confirmed_name(uint32_t host_order, std::string &name)
{
    struct in_addr in;
    in.s_addr = htonl(host_order);
    void *buf = nullptr;
    struct hostent *h = GetHostByAddr(reinterpret_cast<const char *>(&in), &buf);
    if (!h)
        return false;
    std::string candidate = AsciiLower(h->h_name ? h->h_name : "");
    free(h);
    free(buf);
    if (candidate.empty())
        return false;
    void *fbuf = nullptr;
    struct hostent *f = GetHostByName(candidate.c_str(), &fbuf);
    if (!f)
        return false;
    bool ok = false;
    if (f->h_length == 4)
        for (char **a = f->h_addr_list; a && *a && !ok; ++a)
            ok = memcmp(*a, &in, 4) == 0;
    free(f);
    free(fbuf);
    if (ok)
        name = candidate;
    return ok;
}

/* forward_address - the address a connect to host would use: the first
 * IPv4 answer of the resolver, else the text itself read as an address.
 * length gets the answer's address length (4 unless the answer is odd). */
bool forward_address(const std::string &host, uint32_t &host_order, int &length)
{
    length = 4;
    void *buf = nullptr;
    struct hostent *h = GetHostByName(host.c_str(), &buf);
    if (h) {
        bool ok = false;
        length = h->h_length;
        if (h->h_length == 4 && h->h_addr_list && h->h_addr_list[0]) {
            struct in_addr in;
            memcpy(&in, h->h_addr_list[0], 4);
            host_order = ntohl(in.s_addr);
            ok = true;
        }
        free(h);
        free(buf);
        return ok;
    }
    return parse_addr(host, host_order);
}

}  // namespace

/* AsciiLower - fold A to Z, leave every other byte. */
std::string AsciiLower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(fold(static_cast<unsigned char>(c)));
    return s;
}

/* IsAddressKind - the network utilities' numeric-address test. */
bool IsAddressKind(std::string const &text)
{
    return IsNumericIPAddr(text.c_str());
}

/* IsPlainAddress - digits and '.' only, not empty. */
bool IsPlainAddress(std::string const &text)
{
    return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
}

/* StrCompare - wildcard score of text against pattern. */
int StrCompare(char const *pattern, char const *text, bool nocase)
{
    if (!pattern || !text)
        return 0;
    return str_compare(pattern, text, nocase, 0);
}

int NameMatch(char const *pattern, char const *text)
{
    return StrCompare(pattern, text, false);
}
int NameMatch(std::string const &pattern, std::string const &text)
{
    return StrCompare(pattern.c_str(), text.c_str(), false);
}
int NameCaseMatch(char const *pattern, char const *text)
{
    return StrCompare(pattern, text, true);
}
int NameCaseMatch(std::string const &pattern, std::string const &text)
{
    return StrCompare(pattern.c_str(), text.c_str(), true);
}

/* SetMatch - membership of c in the set at set. */
const char *SetMatch(const char *set, int c, bool)
{
    if (!set)
        return nullptr;
    const char *end = nullptr;
    SetResult r = parse_set(set, static_cast<unsigned char>(c), &end);
    if (r == SetResult::Malformed) {
        report_bad_set(set);
        return nullptr;
    }
    return r == SetResult::Member ? end : nullptr;
}

/* MaskMatch - address pattern with optional mask against an address. */
int MaskMatch(char const *pattern, char const *address)
{
    if (!pattern || !address)
        return 0;
    uint32_t addr;
    if (!parse_addr(address, addr))
        return 0;
    std::string pat = pattern;
    if (pat.find('*') != std::string::npos)
        return NameMatch(pat, dotted(addr));

    unsigned char value[4] = {}, mask[4] = {}, given[4];
    int nvalue = 0, nmask = 0;
    size_t colon = pat.find(':');
    if (!parse_bytes(pat.substr(0, colon), given, nvalue))
        return 0;
    for (int i = 0; i < nvalue; ++i) {
        value[i] = given[i];
        mask[i] = 255;
    }
    if (colon != std::string::npos) {
        unsigned char m[4];
        if (!parse_bytes(pat.substr(colon + 1), m, nmask))
            return 0;
        for (int i = 0; i < nmask; ++i)
            mask[i] = m[i];
    }
    int score = 1;
    for (int i = 0; i < 4; ++i) {
        auto byte = static_cast<unsigned char>(addr >> (24 - 8 * i));
        if ((byte & mask[i]) != (value[i] & mask[i]))
            return 0;
        if (mask[i] < 255)
            ++score;
    }
    return score;
}

/* RangeMatch - low <= address <= high, as unsigned addresses. */
bool RangeMatch(char const *pattern, char const *address)
{
    if (!pattern || !address)
        return false;
    std::string pat = pattern;
    size_t dash = pat.find('-');
    uint32_t lo, hi, addr;
    if (dash == std::string::npos || !parse_addr(pat.substr(0, dash), lo) ||
        !parse_addr(pat.substr(dash + 1), hi) || !parse_addr(address, addr))
        return false;
    return lo <= addr && addr <= hi;
}

/* IPMatch - a range scores 2; anything else is a mask pattern. */
int IPMatch(char const *pattern, char const *address)
{
    if (!pattern || !address)
        return 0;
    if (strchr(pattern, '-'))
        return RangeMatch(pattern, address) ? 2 : 0;
    return MaskMatch(pattern, address);
}

/* HostMatches - score of host against pattern, with look-ups as needed. */
int HostMatches(std::string const &pattern_in, std::string const &host_in)
{
    if (pattern_in == "*")
        return 2 + count_dots(host_in.c_str());
    std::string pattern = AsciiLower(pattern_in);
    std::string host = AsciiLower(host_in);

    if (is_address_pattern(pattern)) {
        if (IsPlainAddress(host))
            return IPMatch(pattern.c_str(), host.c_str());
        uint32_t addr;
        int length;
        if (forward_address(host, addr, length))
            return IPMatch(pattern.c_str(), dotted(addr).c_str());
        if (length != 4 && DetectionMode)
            RaiseMgmtEvent(
                EVENT_SVC_ERROR, GW_DETECTION, AUD_ADMIN, Reason_Range, "(UtilCommon)HostMatches",
                {{EPROP_ATTRIBUTE, "host address length"}, {EPROP_SIZE, length}, {EPROP_IPADDRESS, host}});
        return 0;
    }

    if (!IsPlainAddress(host))
        return NameMatch(pattern, host);
    uint32_t addr;
    if (!parse_addr(host, addr) || addr == 0xFFFFFFFFu) {
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_CONFIG_BADCONFIG, GW_WARNING, AUD_MAINT, Reason_BadValue,
                           "(UtilCommon)HostMatches",
                           {{EPROP_ATTRIBUTE, "inet_addr"}, {EPROP_IPADDRESS, host}});
        return 0;
    }
    std::string name;
    if (confirmed_name(addr, name))
        return NameMatch(pattern, name);
    return NameMatch(pattern, std::string("unknown"));
}

/* RevMap - confirmed name of an address; "unknown" and false when none. */
bool RevMap(std::string const &address, std::string &name)
{
    uint32_t addr;
    if (!parse_addr(address, addr)) {
        name = address;
        return true;
    }
    if (confirmed_name(addr, name))
        return true;
    name = "unknown";
    return false;
}

/* MapHostName - the first IPv4 address of host; throws for other answers. */
bool MapHostName(std::string const &host, std::string &address)
{
    if (IsAddressKind(host)) {
        address = host;
        return true;
    }
    address = "invalid";
    uint32_t addr;
    int length;
    if (forward_address(host, addr, length)) {
        address = dotted(addr);
        return true;
    }
    if (length != 4) {
        char msg[256];
        snprintf(msg, sizeof msg, "securityalert: invalid host address length (%d) hostname %.128s", length,
                 host.c_str());
        throw ZOD_SecurityException(-1, msg);
    }
    return false;
}

/* DestMatches - pattern against a destination; one look-up per HostAddr. */
bool DestMatches(std::string const &pattern, HostAddr &dest)
{
    if (pattern == "*")
        return true;
    bool patternAddr = is_address_pattern(pattern);
    bool destAddr = IsAddressKind(dest.str);
    if (patternAddr == destAddr)
        return HostMatches(pattern, dest.str) != 0;
    if (destAddr) {
        if (dest.bFailed)
            return false;
        if (!dest.bMapped) {
            dest.IP = dest.str;
            if (!RevMap(dest.IP, dest.name))
                dest.bFailed = true;
            dest.bMapped = true;
        }
        return HostMatches(pattern, dest.name) != 0;
    }
    if (dest.bFailed)
        return false;
    if (!dest.bMapped) {
        dest.name = dest.str;
        bool ok = MapHostName(dest.name, dest.IP);
        dest.bMapped = true;
        if (!ok) {
            /* "invalid" is no address: no address pattern can match it */
            dest.bFailed = true;
            return false;
        }
    }
    return HostMatches(pattern, dest.IP) != 0;
}

}  // namespace zod
