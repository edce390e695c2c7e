/* Routing - relay tables, MX look-up and failed servers (see email/Routing.h). */
#include "email/Routing.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "email/Sender.h"
#include "email/settings.h"
#include "fwall/log.h"

namespace Email {

// These are filled by initialise from the "domain-relay" and "fallback-relay" configuration lines.
DomainRelay DomainRelay::stdRelays;
DomainRelay DomainRelay::fallbackRelays;
// res_init runs once per process, on the first Resolver built.
bool Resolver::initialised = false;

/* ---- failed servers ---- */

BlackList::BlackList()
{
    first.SetNow();
}

bool BlackList::Add(IPaddress a)
{
    // The table has a fixed capacity; a full table rejects the address.
    if (used >= capacity)
        return false;
    DateTime expiry;
    expiry.SetNow();
    expiry = expiry + timeout;
    if (used == 0)
        first = expiry;
    timeAdded[used] = expiry;
    addresses[used++] = a;
    return true;
}

bool BlackList::InList(IPaddress a, bool purge)
{
    if (purge) {
        DateTime now;
        now.SetNow();
        if (now > first) {
            first = now;
            for (int i = 0; i < used;) {
                // An entry expires once its time is not later than now. The last entry is moved
                // into the freed slot, so order is not kept, and i stays put so the moved entry is
                // checked too.
                if (!(timeAdded[i] > now)) {
                    addresses[i] = addresses[used - 1];
                    timeAdded[i] = timeAdded[used - 1];
                    used--;
                } else {
                    i++;
                }
            }
        }
    }
    return IPaddressList::InList(a);
}

/* ---- relay tables ---- */

DRinfo::DRinfo(const char *pattern, int t) : type(t), name(strdup(pattern)) {}

DRinfo::~DRinfo()
{
    // The pattern was copied with strdup, so it is released with free.
    std::free(name);
}

namespace {

/* without_dot - length of text without one trailing ".". */
size_t without_dot(const char *text)
{
    size_t n = std::strlen(text);
    return n > 0 && text[n - 1] == '.' ? n - 1 : n;
}

}  // namespace

// Type 2 ("*") matches anything. Type 0 compares names case-insensitively, ignoring one trailing
// dot on each, so "Example.com." matches "example.com".
bool DRinfo::matches(const char *domain) const
{
    if (type == 2)
        return true;
    size_t d = without_dot(domain);
    if (type == 0) {
        size_t p = without_dot(name);
        return p == d && strncasecmp(name, domain, d) == 0;
    }
    // "*" followed by a suffix that begins with ".": "." + domain ends with it.
    const char *suffix = name + 1;
    size_t s = without_dot(suffix);
    std::string dotted = "." + std::string(domain, d);
    // For "*.example.com", "mail.example.com" and "example.com" both match, but "badexample.com"
    // does not, because ".badexample.com" ends in "dexample.com".
    return dotted.size() >= s && strncasecmp(dotted.c_str() + dotted.size() - s, suffix, s) == 0;
}

DomainRelay::~DomainRelay()
{
    Clear();
}

void DomainRelay::Clear()
{
    while (info) {
        DRinfo *next = info->next;
        delete info;
        info = next;
    }
}

void DomainRelay::AddDomain(const char *pattern, char *const *relays, int count)
{
    int type = std::strcmp(pattern, "*") == 0 ? 2 : (std::strncmp(pattern, "*.", 2) == 0 ? 1 : 0);
    auto entry = std::make_unique<DRinfo>(pattern, type);
    // The number of relay addresses kept is the smaller of max_addr_to_try and the list capacity.
    int limit = static_cast<int>(mailscanGlobals::max_addr_to_try);
    if (limit > IPaddressList::capacity)
        limit = IPaddressList::capacity;
    for (int i = 0; i < count && entry->size() < limit; i++)
        hostLookup(relays[i], *entry, limit, true);
    // The unique_ptr frees the unused entry on this return.
    if (entry->size() == 0)
        return;  // no usable relay: no entry at all
    entry->next = info;
    info = entry.release();
}

void DomainRelay::relaysParamR(DomainRelay &table, const char *key, cfgrec *config)
{
    // Lines are added from the last to the first, each at the head, so
    // the chain ends up in file order.
    std::vector<cfgrec *> lines;
    // Unusable configuration yields an empty line list.
    for (cfgrec *r = fwall::cfg_usable(config) ? config : nullptr; r; r = r->next)
        if (std::strcmp(r->op, key) == 0)
            lines.push_back(r);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        cfgrec *r = *it;
        // A line needs a domain and at least one relay; a shorter line is logged and skipped.
        if (r->argc < 2) {
            fwall::LogEvent(EVNT_CONFIG_BADCONFIG, r->ln,
                            "cfgerr: %s needs a domain and at least one relay, line %d", key, r->ln);
            continue;
        }
        table.AddDomain(r->argv[0], r->argv + 1, r->argc - 1);
    }
}

void DomainRelay::relaysParam(DomainRelay &table, const char *key, cfgrec *config)
{
    // Clearing first makes a reload replace the table rather than add to it.
    table.Clear();
    relaysParamR(table, key, config);
}

void DomainRelay::initialise(cfgrec *config)
{
    relaysParam(stdRelays, "domain-relay", config);
    relaysParam(fallbackRelays, "fallback-relay", config);
}

int DomainRelay::getAddresses(const char *domain, IPaddressList &list, int maximum, eventId &event)
{
    event = eIDS_NULL;
    // The first matching entry in file order wins, so a "*" line stops the search for every later
    // line. The count returned is the list's whole size, not just the addresses added.
    for (DRinfo *e = info; e; e = e->next) {
        if (e->matches(domain)) {
            list.Add(*e, maximum);
            return list.size();
        }
    }
    return 0;
}

/* ---- DNS ---- */

Resolver::Resolver()
{
    if (!initialised) {
        res_init();
        initialised = true;
    }
}

int Resolver::Query(const char *name, int cls, int type, unsigned char *answer, int &length)
{
    h_errno = 0;
    int n = res_query(name, cls, type, answer, answerSize);
    if (n >= 0) {
        // res_query can report a length larger than the buffer when the answer was cut, so only
        // the buffer's part is parsed.
        length = n > answerSize ? answerSize : n;
        return 0;
    }
    // Return codes: 3 means no such name, 10 means no records of the asked type, and 2 is a
    // temporary failure (also used when h_errno is unset). Anything else is h_errno plus 100.
    switch (h_errno) {
    case HOST_NOT_FOUND:
        return 3;
    case NO_DATA:
        return 10;
    case TRY_AGAIN:
    case NO_RECOVERY:
        return 2;
    default:
        return h_errno ? h_errno + 100 : 2;
    }
}

bool Resolver::ParseQuery(const unsigned char *answer, int length, char names[][nameSize], int *prefs,
                          int &count)
{
    // On entry, count is the capacity of names and prefs; on return, it is the number of MX
    // records stored, and further records are ignored once the arrays are full.
    int capacity = count;
    count = 0;
    const unsigned char *end = answer + length;
    if (length < HFIXEDSZ)
        return false;
    const unsigned char *p = answer + HFIXEDSZ;
    char name[nameSize];
    int n = dn_expand(answer, end, p, name, sizeof name);  // the question
    // The question is skipped: its name, then the fixed type and class fields.
    if (n < 0 || end - (p + n) < QFIXEDSZ)
        return false;
    p += n + QFIXEDSZ;
    while (end - p > 6 && count < capacity) {
        n = dn_expand(answer, end, p, name, sizeof name);
        if (n < 0)
            return false;
        p += n;
        if (end - p < RRFIXEDSZ)
            return false;
        // In the fixed part, the type is at offset 0 and the data length at offset 8. Records of
        // other types are stepped over by that length.
        int type = (p[0] << 8) | p[1];
        int rdlength = (p[8] << 8) | p[9];
        p += RRFIXEDSZ;
        if (end - p < rdlength)
            return false;
        if (type == T_MX) {
            // MX data is a two-byte preference followed by a name, so fewer than 3 bytes cannot
            // hold one.
            if (rdlength < 3)
                return false;
            int pref = (p[0] << 8) | p[1];
            if (dn_expand(answer, end, p + 2, names[count], nameSize) < 0)
                return false;
            prefs[count++] = pref;
        }
        p += rdlength;
    }
    return true;
}

void MXlookup::SortMXAnswers(char names[][Resolver::nameSize], int *prefs, int count)
{
    for (int i = 0; i < count; i++) {
        size_t n = std::strlen(names[i]);
        if (n > 0 && names[i][n - 1] == '.')
            names[i][n - 1] = '\0';
    }
    // A selection sort by ascending preference that does not keep the order of equal preferences;
    // for example, 20, 10, 10 becomes 10, 10, 20.
    for (int i = 0; i < count; i++) {
        int best = i;
        for (int j = i + 1; j < count; j++)
            if (prefs[j] < prefs[best])
                best = j;
        if (best != i) {
            char name[Resolver::nameSize];
            std::memcpy(name, names[i], sizeof name);
            std::memcpy(names[i], names[best], sizeof name);
            std::memcpy(names[best], name, sizeof name);
            std::swap(prefs[i], prefs[best]);
        }
    }
}

int MXlookup::RemoveSameServerMXAnswers(char names[][Resolver::nameSize], int *prefs, int count)
{
    int self = -1;
    // Only the first entry naming this host counts.
    for (int i = 0; i < count && self < 0; i++)
        if (sameHost(names[i]) || strcasecmp(names[i], "localhost") == 0 ||
            std::strcmp(names[i], "127.0.0.1") == 0)
            self = i;
    if (self < 0)
        return count;
    // This host and every less preferred one go; so do the ones before it
    // with its preference, which would route back through the same level.
    int kept = 0;
    // For example, a:10, b:20, self:20, c:30 keeps only a. When this host comes first, nothing is
    // kept and getAddresses falls back to the domain's own address.
    for (int i = 0; i < self; i++) {
        if (prefs[i] == prefs[self])
            continue;
        if (kept != i) {
            std::memcpy(names[kept], names[i], Resolver::nameSize);
            prefs[kept] = prefs[i];
        }
        kept++;
    }
    return kept;
}

int MXlookup::getAddresses(const char *domain, IPaddressList &list, int maximum, eventId &event)
{
    event = eIDS_NULL;
    // A numeric address is looked up directly, without asking DNS.
    if (isNumericHost(domain))
        return hostLookup(domain, list, maximum, true);  // a literal is never a DNS name
    auto answer = std::make_unique<unsigned char[]>(Resolver::answerSize);
    int length = 0;
    int rc = resolver.Query(domain, C_IN, T_MX, answer.get(), length);
    // A name that does not exist gives -1, and a temporary failure gives 0.
    if (rc == 3)
        return -1;
    if (rc == 2)
        return 0;
    if (rc == 0) {
        char names[maxAnswers][Resolver::nameSize];
        int prefs[maxAnswers];
        int count = maxAnswers;
        // An answer that cannot be parsed is a temporary failure: the mail
        // waits for the next attempt instead of being returned.
        if (!Resolver::ParseQuery(answer.get(), length, names, prefs, count))
            return 0;
        if (count > 0) {
            SortMXAnswers(names, prefs, count);
            count = RemoveSameServerMXAnswers(names, prefs, count);
            if (count > 0) {
                int result = 0;
                for (int i = 0; i < count; i++) {
                    int before = list.size();
                    int n = hostLookup(names[i], list, maximum, true);
                    if (Semaphore::shuttingDown())
                        return -1;
                    // The result is what hostLookup returned for the last MX host that added any
                    // address.
                    if (n > before)
                        result = n;
                    // Hosts further down the preference order are not looked up once maximum is
                    // reached.
                    if (list.size() >= maximum)
                        break;
                }
                return result;
            }
        }
    }
    // With no MX data, an answer of type 10 or another code, or no MX host left after removing
    // this one, the domain is looked up as a host itself.
    return hostLookup(domain, list, maximum, true);
}

}  // namespace Email
