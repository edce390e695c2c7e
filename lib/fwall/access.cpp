/* access - source and destination access checks (see fwall/access.h).
 *
 * Policy sections are rebuilt as a whole: a rebuild that fails keeps the
 * sections in force, so a bad edit of the table never leaves a running
 * daemon without the policies its "hosts" lines name. */
#include "fwall/access.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fwall/daemon.h"
#include "fwall/hostmatch.h"
#include "fwall/log.h"

namespace fwall {

// The peer's dotted address, filled by peername or peer_addr_name and read by DoSrcChk.
char proxy_riaddr[PEER_BUFFER];
// The peer's name for logs. It is "unknown" once the address is taken, then becomes the reverse
// name or "nodnsquery" when a hosts argument matches.
char proxy_rladdr[PEER_BUFFER];
// The permitting hosts line of the last source check; nullptr when the verdict was a denial or
// nothing matched.
cfgrec *permit_confp = nullptr;
// Parallel arrays of policy names and their sections, with NumPolicies in use and a null slot
// after the last. cfg_bldCFGlist replaces them only as a whole.
char *NamesPolicyList[MAX_POLICIES + 1];
cfgrec *CFGPolicyList[MAX_POLICIES + 1];
int NumPolicies = 0;
// Index of the policy whose copy is attached, -1 for none.
int currentPolicy = -1;
// The last record of the program's own list; its next is the attached policy copy.
cfgrec *extraPolicy = nullptr;
// The "policy-" section name of the last -policy argument seen, used in its error message.
char policy_name[64];

namespace {

/* own_end - the first record after the program's own lines (the attached
 * policy copy), where walks over the program's rules stop. */
cfgrec *own_end()
{
    // Without an attached copy this is nullptr, so walks run to the end of the list.
    return extraPolicy ? extraPolicy->next : nullptr;
}

/* first_own - first of the program's own lines with keyword op. */
cfgrec *first_own(const char *op)
{
    // An unusable proxy_confp is treated as empty.
    for (cfgrec *r = cfg_usable(proxy_confp) ? proxy_confp : nullptr; r && r != own_end(); r = r->next)
        if (std::strcmp(r->op, op) == 0)
            return r;
    return nullptr;
}

/* next_own - next of the program's own lines with keyword op. */
cfgrec *next_own(const char *op, cfgrec *r)
{
    // cfg_next may run on into the attached copy. Passing own_end between r and the found line, or
    // landing on it, ends the walk with nullptr.
    cfgrec *n = cfg_next(op, r);
    for (cfgrec *p = r->next; p && p != n; p = p->next)
        if (p == own_end())
            return nullptr;
    return n == own_end() ? nullptr : n;
}

/* first_in, next_in - the lines with keyword op of any list. */
cfgrec *first_in(cfgrec *list, const char *op)
{
    for (cfgrec *r = cfg_usable(list) ? list : nullptr; r; r = r->next)
        if (std::strcmp(r->op, op) == 0)
            return r;
    return nullptr;
}

/* set_text - text into one of the peer buffers. */
void set_text(char *buffer, int size, const char *text)
{
    // The text is cut to size - 1 bytes and terminated; a null buffer or a size of zero or less is
    // ignored.
    if (buffer && size > 0)
        std::snprintf(buffer, static_cast<size_t>(size), "%s", text);
}

/* is_dotted - only digits and ".". */
bool is_dotted(const char *text)
{
    // Only the character set is checked: "" fails, while "1.2" and "..." pass.
    return *text && text[std::strspn(text, "0123456789.")] == '\0';
}

/* port_of - a port number or TCP service name; -1 when unknown. */
int port_of(const char *text)
{
    // Digits give a port from 1 to 65535, so "0" and "70000" give -1. Anything else is looked up
    // as a TCP service name.
    if (isalldigits(text) && *text) {
        long v = std::strtol(text, nullptr, 10);
        return v >= 1 && v <= 65535 ? static_cast<int>(v) : -1;
    }
    struct servent *se = getservbyname(text, "tcp");
    return se ? ntohs(static_cast<uint16_t>(se->s_port)) : -1;
}

/* free_names - the name and section arrays given. */
void free_lists(char **names, cfgrec **lists)
{
    // Every one of the MAX_POLICIES + 1 slots is freed and nulled; lists may be nullptr when only
    // the names are to go.
    for (int i = 0; i <= MAX_POLICIES; i++) {
        std::free(names[i]);
        names[i] = nullptr;
        if (lists) {
            cfg_free(lists[i]);
            lists[i] = nullptr;
        }
    }
}

/* dest_lines - the "destination" lines' verdict on host: 0 permit, 1 deny,
 * -1 when no argument matched. */
int dest_lines(const char *host, char *addressCache, char *nameCache, cfgrec *settings)
{
    // Lines are tried in order, and the first argument that matches decides. A leading "!" inverts
    // the verdict and a deny line inverts it again. So a matching "!x" gives 1 on a permit line
    // and 0 on a deny line, and a plain matching argument on a deny line gives 1.
    for (cfgrec *r = first_in(settings, "destination"); r; r = cfg_next("destination", r)) {
        for (int i = 0; i < r->argc; i++) {
            const char *a = r->argv[i];
            bool invert = a[0] == '!';
            if (destmatch(host, addressCache, nameCache, invert ? a + 1 : a)) {
                if (r->flags & CFG_DENY)
                    invert = !invert;
                return invert ? 1 : 0;
            }
        }
    }
    return -1;
}

}  // namespace

const char *revmap(const char *text)
{
    // The result lives in one static buffer that each call overwrites. Text that is not dotted,
    // nullptr included, is returned as it is.
    static char name[65];
    if (!text || !is_dotted(text))
        return text;
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    // Dotted text that is not an IPv4 address, such as "1.2", gives "unknown".
    if (inet_pton(AF_INET, text, &sin.sin_addr) != 1)
        return "unknown";
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes a missing name a failure instead of returning the address as text.
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return "unknown";
    // The name counts only when it leads back to the same address.
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0)
        return "unknown";
    bool confirmed = false;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        auto *a = reinterpret_cast<struct sockaddr_in *>(ai->ai_addr);
        if (a->sin_addr.s_addr == sin.sin_addr.s_addr)
            confirmed = true;
    }
    freeaddrinfo(res);
    if (!confirmed)
        return "unknown";
    // The confirmed name is lower-cased and cut to 64 characters.
    size_t i = 0;
    for (; host[i] && i < sizeof name - 1; i++)
        name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(host[i])));
    name[i] = '\0';
    return name;
}

int peername(int fd, char *name, char *address, int size)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // Only IPv4 peers are handled; anything else returns 1 before any buffer or connContext is
    // touched.
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0 || ss.ss_family != AF_INET)
        return 1;
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin->sin_addr, dotted, sizeof dotted);
    set_text(address, size, dotted);
    SetSrcIPAddress(connContext, dotted);
    SetSrcPort(connContext, ntohs(sin->sin_port));
    // The name of an earlier connection must not stick to this one.
    set_text(name, size, "unknown");
    return 0;
}

// Works like peername for an address already known, with no port recorded.
int peer_addr_name(struct in_addr address, char *name, char *addressText, int size)
{
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    set_text(addressText, size, dotted);
    SetSrcIPAddress(connContext, dotted);
    set_text(name, size, "unknown");
    return 0;
}

int DoPeerChk(struct in_addr address)
{
    // The name goes to proxy_rladdr and the address to proxy_riaddr; both buffers have PEER_BUFFER
    // bytes, so one size serves both.
    return peer_addr_name(address, proxy_rladdr, proxy_riaddr, sizeof proxy_riaddr);
}

int inat_addr(const char *address)
{
    // Arguments containing "-" are address ranges, and only a score of exactly 1 counts. The
    // answer is 1 when the address is listed and -1 otherwise; a line without arguments is logged
    // and skipped.
    for (cfgrec *r = first_own("rev_dns"); r; r = next_own("rev_dns", r)) {
        if (r->argc < 1) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: rev_dns takes at least one argument, line %d",
                     r->ln);
            continue;
        }
        for (int i = 0; i < r->argc; i++) {
            const char *a = r->argv[i];
            int hit = std::strchr(a, '-') ? range_hostmatch(a, address) : hostmatch(a, address);
            if (hit == 1)
                return 1;
        }
    }
    return -1;
}

// The peer is scored against each hosts argument: 0 means no match, lower is better, and 1 is
// final. The answer is 1 when nothing matched, 0 when the best match is on a permit line and 2
// when it is on a deny line. Name patterns are skipped for addresses listed by rev_dns, and the
// reverse look-up runs at most once per check.
int DoSrcChk()
{
    const char *address = proxy_riaddr;
    bool exempt = inat_addr(address) == 1;
    int best = 100;
    int result = 1;
    bool looked = false;
    std::string hostname;
    // Cleared first, so that an earlier connection's line never stands for this one.
    permit_confp = nullptr;
    cfgrec *names = first_own("use_name_logs");
    bool useNameLogs = names && names->argc > 0 && is_on(names->argv[0]);
    for (cfgrec *r = first_own("hosts"); r; r = next_own("hosts", r)) {
        if (r->argc < 1) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: hosts takes at least one argument, line %d",
                     r->ln);
            continue;
        }
        // Arguments from the first one starting with "-" onwards are options such as -policy, not
        // patterns.
        for (int i = 0; i < r->argc && r->argv[i][0] != '-'; i++) {
            const char *pattern = r->argv[i];
            int score;
            if (is_numeric_pattern(pattern)) {
                score = hostmatch(pattern, address);
            } else {
                if (exempt)
                    continue;
                if (!looked) {
                    hostname = revmap(address);
                    looked = true;
                }
                score = hostmatch(pattern, hostname.c_str());
            }
            if (score == 0)
                continue;
            // proxy_rladdr is set on every matching argument, even one that does not improve the
            // best score.
            if (useNameLogs && !exempt) {
                if (!looked) {
                    hostname = revmap(address);
                    looked = true;
                }
                set_text(proxy_rladdr, sizeof proxy_rladdr, hostname.c_str());
            } else {
                set_text(proxy_rladdr, sizeof proxy_rladdr, "nodnsquery");
            }
            // Only a strictly better score replaces the verdict, so on a tie the earlier line
            // wins. A permit at score 3 followed by a deny at 2 gives 2 with permit_confp nullptr,
            // and a later 3 changes nothing.
            if (score < best) {
                best = score;
                if (r->flags & CFG_DENY) {
                    result = 2;
                    permit_confp = nullptr;
                } else {
                    result = 0;
                    permit_confp = r;
                }
            }
            // A score of 1 cannot be beaten, so the scan ends there.
            if (score == 1)
                return result;
        }
    }
    return result;
}

int permit_src_chk(int fd)
{
    if (peername(fd, proxy_rladdr, proxy_riaddr, sizeof proxy_riaddr) != 0) {
        // errno is saved before LogEvent can change it.
        int err = errno;
        LogEvent(EVNT_CONN_FAILED_GETPEERNAME, 0, "syserr: cannot get peer name error = %d", err);
        return -1;
    }
    return DoSrcChk();
}

int permit_src_addr_chk(struct in_addr address)
{
    if (DoPeerChk(address) != 0) {
        LogEvent(EVNT_CONN_FAILED_GETPEERNAME, 0, "syserr: cannot get peer name");
        return -1;
    }
    return DoSrcChk();
}

int permit_src_sub()
{
    // Uses the address already held in proxy_riaddr.
    return DoSrcChk();
}

/* ---- policies ---- */

cfgrec *cfg_find(const char *name)
{
    // When a name is listed twice, the later index wins. The answer is CFG_FAILED when that policy
    // is the one attached, and nullptr when it is unknown or its copy is unusable. Otherwise it is
    // a fresh copy the caller owns, and the policy becomes current.
    int index = -1;
    for (int i = 0; i < NumPolicies; i++)
        if (NamesPolicyList[i] && std::strcmp(NamesPolicyList[i], name) == 0)
            index = i;
    if (index < 0)
        return nullptr;
    if (index == currentPolicy)
        return CFG_FAILED;
    cfgrec *copy = cfg_copy(CFGPolicyList[index]);
    if (!cfg_usable(copy))
        return nullptr;
    currentPolicy = index;
    return copy;
}

void detach_policy()
{
    // The copy after the program's last record is freed and the link is cut, which restores the
    // program's own list.
    if (extraPolicy) {
        cfg_free(extraPolicy->next);
        extraPolicy->next = nullptr;
        extraPolicy = nullptr;
    }
    currentPolicy = -1;
}

int get_policy_by_name(const char *name)
{
    // The answer is 0 when the named policy is attached now, 1 when it already was and its copy is
    // in place, and -1 otherwise. The first attach hangs the copy after the last record of
    // proxy_confp; later ones replace the copy already there.
    int previous = currentPolicy;
    cfgrec *copy = cfg_find(name);
    if (copy == CFG_FAILED)
        return extraPolicy && extraPolicy->next ? 1 : -1;
    if (!copy)
        return -1;
    if (!extraPolicy) {
        cfgrec *last = cfg_usable(proxy_confp) ? proxy_confp : nullptr;
        while (last && last->next)
            last = last->next;
        if (!last) {
            // Nothing to attach to: the program has no section of its own.
            cfg_free(copy);
            // cfg_find made the policy current, which is undone because nothing was attached.
            currentPolicy = previous;
            return -1;
        }
        extraPolicy = last;
    } else {
        cfg_free(extraPolicy->next);
    }
    extraPolicy->next = copy;
    return 0;
}

int get_policy(cfgrec *line)
{
    // The answer is 1 when the -policy named on line was attached now, 2 when it already was, and
    // 0 otherwise. Unknown options are logged and skipped, and the first -policy decides.
    if (!line || line == CFG_FAILED)
        return 0;
    for (int i = 0; i < line->argc; i++) {
        const char *a = line->argv[i];
        if (a[0] != '-')
            continue;
        if (std::strcmp(a, "-policy") != 0) {
            LogEvent(EVNT_CONFIG_BADCONFIG, line->ln, "cfgerr: unknown argument name %.10s", a);
            continue;
        }
        if (i + 1 >= line->argc) {
            LogEvent(EVNT_CONFIG_BADCONFIG, line->ln, "cfgerr: -policy needs an argument, line %d", line->ln);
            return 0;
        }
        // The name is cut to 50 characters so that it fits the 64-byte buffer with its prefix.
        std::snprintf(policy_name, sizeof policy_name, "policy-%.50s", line->argv[i + 1]);
        switch (get_policy_by_name(line->argv[i + 1])) {
        case 0:
            return 1;
        case 1:
            return 2;
        default:
            LogEvent(EVNT_CONFIG_NODATA, line->ln, "cfgerr: could not find %s, line %d", policy_name,
                     line->ln);
            return 0;
        }
    }
    return 0;
}

int cfg_findPolicyNames(char **names)
{
    // Each policy name on a permit hosts line is collected once, in order, into names, which needs
    // MAX_POLICIES + 1 slots and ends with nullptr. Lines with "-policy a", "-policy b" and
    // "-policy a" give a and b and a count of 2. Deny lines and lines without options are skipped.
    // With too many names or no memory, everything collected is freed and -1 returned.
    int n = 0;
    names[0] = nullptr;
    for (cfgrec *r = first_own("hosts"); r; r = next_own("hosts", r)) {
        if (r->argc < 1) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: hosts takes at least one argument, line %d",
                     r->ln);
            continue;
        }
        if (r->flags & CFG_DENY)
            continue;
        int i = 0;
        while (i < r->argc && r->argv[i][0] != '-')
            i++;
        if (i == r->argc)
            continue;
        if (std::strcmp(r->argv[i], "-policy") != 0) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln,
                     "cfgerr: permit-hosts line must have -policy flag, line %d", r->ln);
            continue;
        }
        if (i + 1 >= r->argc) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: -policy needs an argument, line %d", r->ln);
            continue;
        }
        const char *name = r->argv[i + 1];
        bool known = false;
        for (int k = 0; k < n; k++)
            if (std::strcmp(names[k], name) == 0)
                known = true;
        if (known)
            continue;
        if (n >= MAX_POLICIES) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: Too many policies!");
            free_lists(names, nullptr);
            return -1;
        }
        names[n] = strdup(name);
        if (!names[n]) {
            LogEvent(EVNT_SYS_NOMEMORY, 0, "syserr: malloc: %m");
            free_lists(names, nullptr);
            return -1;
        }
        names[++n] = nullptr;
    }
    return n;
}

void free_cfglist()
{
    free_lists(NamesPolicyList, CFGPolicyList);
    NumPolicies = 0;
    currentPolicy = -1;
}

int cfg_bldCFGlist()
{
    // The new lists are built in locals, so the ones in force stay untouched until every section
    // has been read.
    char *names[MAX_POLICIES + 1] = {};
    cfgrec *lists[MAX_POLICIES + 1] = {};
    int n = cfg_findPolicyNames(names);
    if (n < 0)
        return -1;
    int result = n;
    for (int i = 0; i < n; i++) {
        char section[64];
        std::snprintf(section, sizeof section, "policy-%.50s", names[i]);
        cfgrec *list = cfg_read(section);
        if (!cfg_usable(list)) {
            LogEvent(EVNT_CONFIG_NODATA, 0, "cfgerr: could not find Policy : %s.", section);
            result = -1;
            // The loop goes on after a failure, so that each missing section gets logged.
            continue;
        }
        lists[i] = list;
    }
    if (result < 0) {
        // One unreadable section discards the whole rebuild and keeps the policies in force.
        free_lists(names, lists);
        return -1;
    }
    // Freeing resets currentPolicy to -1 but leaves an attached copy in place. A later request for
    // that name then attaches a fresh copy in its stead rather than answering 1.
    free_cfglist();
    for (int i = 0; i <= MAX_POLICIES; i++) {
        NamesPolicyList[i] = names[i];
        CFGPolicyList[i] = lists[i];
    }
    NumPolicies = n;
    return n;
}

/* ---- destinations ---- */

bool destmatch(const char *host, char *addressCache, char *nameCache, const char *pattern)
{
    // "*" matches anything, and a host and pattern that are both numeric or both names are
    // compared directly. A name host against a numeric pattern uses its address, looked up once
    // into addressCache. A numeric host against a name pattern uses its reverse name, cached in
    // nameCache, but an address listed by rev_dns never matches a name. An empty cache means no
    // look-up yet.
    if (std::strcmp(pattern, "*") == 0)
        return true;
    bool hostNumeric = is_dotted(host);
    bool patternNumeric = is_numeric_pattern(pattern);
    if (hostNumeric == patternNumeric)
        return hostmatch(pattern, host) > 0;
    if (!hostNumeric) {
        if (!*addressCache)
            set_text(addressCache, PEER_BUFFER, maphostname(host));
        return hostmatch(pattern, addressCache) > 0;
    }
    if (inat_addr(host) == 1)
        return false;
    if (!*nameCache)
        set_text(nameCache, PEER_BUFFER, revmap(host));
    return hostmatch(pattern, nameCache) > 0;
}

int check_ports(int port, cfgrec *settings)
{
    // With no ports lines, every port is permitted (0). Otherwise the first matching argument
    // decides, with "!" and deny lines inverting as in dest_lines, and no match denies (1). A port
    // text that cannot be decoded is logged and then compared as -1.
    cfgrec *r = first_in(settings, "ports");
    if (!r)
        return 0;
    for (; r; r = cfg_next("ports", r)) {
        for (int i = 0; i < r->argc; i++) {
            const char *a = r->argv[i];
            bool invert = a[0] == '!';
            if (invert)
                a++;
            bool hit = std::strcmp(a, "*") == 0 || strcasecmp(a, "any") == 0;
            if (!hit) {
                int p = port_of(a);
                if (p < 0)
                    LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: cannot decode %s as port, line %d", a,
                             r->ln);
                hit = p == port;
            }
            if (hit) {
                if (r->flags & CFG_DENY)
                    invert = !invert;
                return invert ? 1 : 0;
            }
        }
    }
    return 1;
}

bool qjmDestBlock(const char *address, int port, cfgrec *settings)
{
    // Each qjm-dest line holds a host pattern, a port and an optional id. A line with fewer than
    // two arguments is logged and blocks at once. Otherwise a line blocks when its port fits and
    // its host pattern matches.
    for (cfgrec *r = first_in(settings, "qjm-dest"); r; r = cfg_next("qjm-dest", r)) {
        if (r->argc < 2) {
            LogEvent(EVNT_CONFIG_BADCONFIG, r->ln,
                     "QJM: destination blocking rule is not generated correctly, line %d", r->ln);
            return true;
        }
        const char *p = r->argv[1];
        bool portFits = std::strcmp(p, "*") == 0 || strcasecmp(p, "any") == 0 || port_of(p) == port;
        if (portFits && hostmatch(r->argv[0], address) > 0) {
            LogEvent(EVNT_DENIED_SVC_DEST, r->ln, "QJM: deny destination host %s, port %d, QJM id: %s",
                     address, port, r->argc > 2 ? r->argv[2] : "");
            return true;
        }
    }
    return false;
}

// The answer is 0 to permit, 1 to deny and 99 when the name does not resolve. A dotted host is
// checked directly. A name is checked address by address, and every address must pass the qjm-dest
// and destination lines before the ports are checked.
int permit_dst_chk(const char *host, int port, cfgrec *settings)
{
    char addressCache[PEER_BUFFER];
    char nameCache[PEER_BUFFER];
    if (is_dotted(host)) {
        SetDstIPAddress(connContext, host);
        SetDstPort(connContext, port);
        if (qjmDestBlock(host, port, settings))
            return 1;
        // Empty caches make destmatch do its own look-ups.
        addressCache[0] = nameCache[0] = '\0';
        return dest_lines(host, addressCache, nameCache, settings) == 0 ? check_ports(port, settings) : 1;
    }
    struct hostent *he = gethostbyname(host);
    if (!he)
        return 99;
    // Only 4-byte addresses are handled; any other length denies.
    if (he->h_length != 4)
        return 1;
    // The resolver's entry is static: take the addresses before matching.
    std::vector<std::string> addresses;
    for (char **a = he->h_addr_list; *a; a++) {
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, *a, dotted, sizeof dotted);
        addresses.emplace_back(dotted);
    }
    int permits = 0;
    int denials = 0;
    int count = 0;
    for (const std::string &one : addresses) {
        const char *dotted = one.c_str();
        count++;
        if (qjmDestBlock(dotted, port, settings)) {
            denials++;
            continue;
        }
        // The cache is preset with the address being checked, so numeric patterns match against it
        // while name patterns still see the host name.
        set_text(addressCache, sizeof addressCache, dotted);
        nameCache[0] = '\0';
        if (dest_lines(host, addressCache, nameCache, settings) == 0)
            permits++;
        else
            denials++;
    }
    // One denied address denies the whole host: two addresses with one denied give 1.
    return denials == 0 && permits == count ? check_ports(port, settings) : 1;
}

int permit_proxy_chk(cfgrec *settings)
{
    // proxy lines are matched against proxy_name, with "!" and deny lines inverting as in
    // dest_lines; no match denies (1).
    for (cfgrec *r = first_in(settings, "proxy"); r; r = cfg_next("proxy", r)) {
        for (int i = 0; i < r->argc; i++) {
            const char *a = r->argv[i];
            bool invert = a[0] == '!';
            if (namatch(invert ? a + 1 : a, proxy_name)) {
                if (r->flags & CFG_DENY)
                    invert = !invert;
                return invert ? 1 : 0;
            }
        }
    }
    return 1;
}

}  // namespace fwall
