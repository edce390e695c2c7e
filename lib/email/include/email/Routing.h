/* Routing - which servers a recipient's mail goes to: relay tables, MX
 * look-up and the failed-server list.
 *
 * Promises: host names are compared whole and without regard to case; a
 * DNS answer is parsed within its own length from a 64 KiB buffer, and an
 * answer that cannot be parsed counts as a temporary failure; malformed
 * relay lines are reported with their line number and skipped.
 * Refuses: nothing it cannot parse is guessed at. */
#ifndef EMAIL_ROUTING_H
#define EMAIL_ROUTING_H

#include "email/ExtSocket.h"
#include "email/FileName.h"
#include "fwall/cfg.h"

namespace Email {

using fwall::cfgrec;

/* BlackList - servers that failed recently, each kept "timeout" seconds. */
class BlackList : public IPaddressList {
public:
    BlackList();
    bool Add(IPaddress a) override;
    bool InList(IPaddress a) const override { return IPaddressList::InList(a); }
    /* InList - with purge, expired entries are removed first. */
    virtual bool InList(IPaddress a, bool purge);
    void SetTimeout(int seconds) { timeout = seconds; }
    int Timeout() const { return timeout; }

private:
    DateTime first;
    DateTime timeAdded[capacity];
    int timeout = 180;
};

/* DRinfo - one relay-table entry: a domain pattern and its relays. */
class DRinfo : public IPaddressList {
public:
    DRinfo(const char *pattern, int type);
    ~DRinfo() override;
    DRinfo(const DRinfo &) = delete;
    DRinfo &operator=(const DRinfo &) = delete;
    /* matches - whether domain falls under the pattern. */
    bool matches(const char *domain) const;

    int type;  // 0 exact, 1 suffix ("*." ...), 2 any ("*")
    char *name;
    DRinfo *next = nullptr;
};

/* DomainRelay - a relay table ("domain-relay" or "fallback-relay" lines). */
class DomainRelay : public HostList {
public:
    DomainRelay() = default;
    ~DomainRelay() override;
    DomainRelay(const DomainRelay &) = delete;
    DomainRelay &operator=(const DomainRelay &) = delete;

    int getAddresses(const char *domain, IPaddressList &list, int maximum, eventId &event) override;
    /* initialise - both tables from the program's lines. */
    static void initialise(cfgrec *config);
    void AddDomain(const char *pattern, char *const *relays, int count);
    void Clear();
    static void relaysParam(DomainRelay &table, const char *key, cfgrec *config);
    static void relaysParamR(DomainRelay &table, const char *key, cfgrec *config);
    const DRinfo *head() const { return info; }

    static DomainRelay stdRelays;
    static DomainRelay fallbackRelays;

private:
    DRinfo *info = nullptr;
};

/* Resolver - DNS queries through the system resolver. */
class Resolver {
public:
    static constexpr int answerSize = 65536;
    static constexpr int nameSize = 256;
    Resolver();
    /* Query - 0 ok (length set), 2 no answer/server failure, 3 no such
     * name, 10 no record of that type, else the resolver's error. */
    int Query(const char *name, int cls, int type, unsigned char *answer, int &length);
    /* ParseQuery - MX records of an answer; count: capacity in, found out. */
    static bool ParseQuery(const unsigned char *answer, int length, char names[][nameSize], int *prefs,
                           int &count);

private:
    static bool initialised;
};

/* MXlookup - a domain's mail exchangers as addresses. */
class MXlookup : public HostList {
public:
    static constexpr int maxAnswers = 10;
    int getAddresses(const char *domain, IPaddressList &list, int maximum, eventId &event) override;
    /* SortMXAnswers - one trailing "." dropped, ascending preference
     * (selection sort: the earliest smallest is swapped forward). */
    static void SortMXAnswers(char names[][Resolver::nameSize], int *prefs, int count);
    /* RemoveSameServerMXAnswers - drop this host and all less preferred. */
    static int RemoveSameServerMXAnswers(char names[][Resolver::nameSize], int *prefs, int count);

private:
    Resolver resolver;
};

}  // namespace Email

#endif
