// Relay tables, DNS answer parsing and the MX order, without a DNS server:
// the look-ups themselves run in the end-to-end test.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "email/Routing.h"
#include "email/settings.h"
#include "support.h"

using namespace Email;

namespace {

/* name_bytes - a DNS name in uncompressed wire form. */
std::vector<unsigned char> name_bytes(const std::string &name)
{
    // Each dot-separated label is written as its length byte followed by its characters, and a
    // zero byte ends the name: "a.test" gives 1 'a' 4 't' 'e' 's' 't' 0, eight bytes. A trailing
    // dot adds no empty label, and an empty name gives the zero byte alone.
    std::vector<unsigned char> out;
    size_t at = 0;
    while (at < name.size()) {
        size_t dot = name.find('.', at);
        if (dot == std::string::npos)
            dot = name.size();
        out.push_back(static_cast<unsigned char>(dot - at));
        out.insert(out.end(), name.begin() + static_cast<long>(at), name.begin() + static_cast<long>(dot));
        at = dot + 1;
    }
    out.push_back(0);
    return out;
}

/* answer - a DNS answer for domain with MX records (name, preference). */
std::vector<unsigned char> answer(const std::string &domain,
                                  const std::vector<std::pair<std::string, int>> &mx)
{
    // The 12-byte header holds ID 0x1234, flags 0x8180 for an error-free response, and one
    // question. The answer count is mx.size() in its low byte only, so a list must stay under 256
    // records. The authority and additional counts are zero.
    std::vector<unsigned char> a = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<unsigned char>(mx.size()),
                                    0,    0,    0,    0};
    auto q = name_bytes(domain);
    a.insert(a.end(), q.begin(), q.end());
    // Question type 15 (MX), class 1 (IN).
    a.insert(a.end(), {0, 15, 0, 1});
    for (const auto &[host, pref] : mx) {
        // Each record's owner name is the pointer 0xc00c, offset 12, which is the question name
        // right after the header; then come type MX, class IN and a TTL of 60 seconds.
        a.insert(a.end(), {0xc0, 12, 0, 15, 0, 1, 0, 0, 0, 60});
        auto h = name_bytes(host);
        // RDLENGTH covers the two preference bytes plus the encoded host, both written big-endian;
        // "a.test" gives 2 + 8 = 10.
        size_t rdlength = 2 + h.size();
        a.push_back(static_cast<unsigned char>(rdlength >> 8));
        a.push_back(static_cast<unsigned char>(rdlength));
        a.push_back(static_cast<unsigned char>(pref >> 8));
        a.push_back(static_cast<unsigned char>(pref));
        a.insert(a.end(), h.begin(), h.end());
    }
    return a;
}

/* order - names after sorting and removal of this host. */
std::vector<std::string> order(const std::vector<std::pair<std::string, int>> &mx)
{
    auto a = answer("mx.test", mx);
    char names[MXlookup::maxAnswers][Resolver::nameSize];
    int prefs[MXlookup::maxAnswers];
    // count goes in as the capacity of names and prefs and comes back as the number of records
    // parsed, as the capacity case in MalformedAnswersAreRefused shows.
    int count = MXlookup::maxAnswers;
    EXPECT_TRUE(Resolver::ParseQuery(a.data(), static_cast<int>(a.size()), names, prefs, count));
    MXlookup::SortMXAnswers(names, prefs, count);
    count = MXlookup::RemoveSameServerMXAnswers(names, prefs, count);
    std::vector<std::string> out;
    for (int i = 0; i < count; i++)
        out.emplace_back(names[i]);
    return out;
}

}  // namespace

TEST(Routing, MxOrderAndThisHost)
{
    HostList::overrideHostName("mail");
    // Equal preferences do not keep their input order: c.test precedes b.test in the first case
    // and follows it in the second. These two cases therefore pin the exact output of
    // SortMXAnswers.
    EXPECT_EQ(order({{"b.test", 20}, {"c.test", 20}, {"a.test", 10}}),
              (std::vector<std::string>{"a.test", "c.test", "b.test"}));
    EXPECT_EQ(order({{"b.test", 20}, {"a.test", 10}, {"c.test", 20}}),
              (std::vector<std::string>{"a.test", "b.test", "c.test"}));
    // A name that merely begins with this host's name is another host.
    EXPECT_EQ(order({{"mailbox.test", 10}, {"mail2.test", 20}}),
              (std::vector<std::string>{"mailbox.test", "mail2.test"}));
    HostList::overrideHostName("mx2.test");
    // Matching this host ignores case, and every record whose preference is not below this host's
    // 20 goes too, mx4.test at 20 and mx3.test at 30 included. That leaves mx1.test alone.
    EXPECT_EQ(order({{"mx1.test", 10}, {"MX2.test", 20}, {"mx3.test", 30}, {"mx4.test", 20}}),
              (std::vector<std::string>{"mx1.test"}));
    HostList::overrideHostName("mx1.test");
    // When this host is the most preferred exchanger, nothing is left.
    EXPECT_EQ(order({{"mx1.test", 10}, {"mx2.test", 20}}), std::vector<std::string>{});
    HostList::overrideHostName(nullptr);
}

TEST(Routing, MalformedAnswersAreRefused)
{
    auto a = answer("mx.test", {{"a.test", 10}, {"b.test", 20}});
    char names[MXlookup::maxAnswers][Resolver::nameSize];
    int prefs[MXlookup::maxAnswers];
    // The first cut falls inside the last record's name (size - 3). The second falls inside the
    // question name, which spans bytes 12 to 20 (20). The third falls inside the header itself
    // (5). Each must fail rather than read past the length given.
    for (size_t cut : {a.size() - 3, size_t(20), size_t(5)}) {
        int count = MXlookup::maxAnswers;
        EXPECT_FALSE(Resolver::ParseQuery(a.data(), static_cast<int>(cut), names, prefs, count)) << cut;
    }
    auto bad = a;
    // The final host "b.test" fills the last eight bytes; its third and fourth bytes become the
    // pointer 0xc0ff, offset 255, while the whole answer is 69 bytes long.
    bad[bad.size() - 6] = 0xc0;  // a compression pointer past the end
    bad[bad.size() - 5] = 0xff;
    int count = MXlookup::maxAnswers;
    EXPECT_FALSE(Resolver::ParseQuery(bad.data(), static_cast<int>(bad.size()), names, prefs, count));
    // With room for one record and two in the answer, parsing still succeeds and keeps just the
    // first.
    count = 1;  // capacity
    EXPECT_TRUE(Resolver::ParseQuery(a.data(), static_cast<int>(a.size()), names, prefs, count));
    EXPECT_EQ(count, 1);
}

TEST(Routing, RelayTables)
{
    Tree tree;
    tree.table("ms: domain-relay *.corp.test 10.0.0.1 [10.0.0.2]\n"
               "ms: domain-relay exact.test. 10.0.0.3\n"
               "ms: domain-relay own.test 127.0.0.1\n"
               "ms: domain-relay lonely.test\n"
               "ms: domain-relay * 10.0.0.9\n"
               "ms: fallback-relay * 10.0.0.10\n");
    cfgrec *list = fwall::cfg_read("ms");
    // Initialisation reports the relay-less lonely.test line, the fourth of the table, and leaves
    // it out.
    std::string log = Syslogged([&] { DomainRelay::initialise(list); });
    EXPECT_NE(log.find("cfgerr: domain-relay needs a domain and at least one relay, line 4"),
              std::string::npos)
        << log;
    // *.corp.test covers corp.test itself and deeper names in any case, while badcorp.test only
    // shares a suffix and falls to "*". exact.test. matches with or without its trailing dot, but
    // not its subdomains. first is the first relay and count how many there are.
    struct Case {
        const char *domain;
        const char *first;
        int count;
    } cases[] = {
        {"corp.test", "10.0.0.1", 2},  {"a.b.CORP.test", "10.0.0.1", 2}, {"badcorp.test", "10.0.0.9", 1},
        {"exact.test", "10.0.0.3", 1}, {"EXACT.TEST.", "10.0.0.3", 1},   {"sub.exact.test", "10.0.0.9", 1},
        {"own.test", "10.0.0.9", 1},  // its only relay is this host: no entry at all
    };
    for (const Case &c : cases) {
        IPaddressList l;
        // ev starts as an unrelated event, so the check below proves that a successful look-up
        // sets eIDS_NULL itself.
        eventId ev = IDS_CYCLE_DETECTED;
        EXPECT_EQ(DomainRelay::stdRelays.getAddresses(c.domain, l, 10, ev), c.count) << c.domain;
        char text[16];
        EXPECT_STREQ(l.addr(0).format(text), c.first) << c.domain;
        EXPECT_EQ(ev, eIDS_NULL);
    }
    const DRinfo *e = DomainRelay::stdRelays.head();
    std::vector<std::string> names;
    for (; e; e = e->next)
        names.emplace_back(e->name);
    // Only three entries survive, because lonely.test was refused and own.test dropped. Names keep
    // their written form and order, and the fallback-relay line is kept out of this list.
    EXPECT_EQ(names, (std::vector<std::string>{"*.corp.test", "exact.test.", "*"}));
    // Once both lists are cleared, a domain that "*" covered before gets no address at all.
    DomainRelay::stdRelays.Clear();
    DomainRelay::fallbackRelays.Clear();
    IPaddressList none;
    eventId ev;
    EXPECT_EQ(DomainRelay::stdRelays.getAddresses("x.test", none, 10, ev), 0);
    fwall::cfg_free(list);
}
