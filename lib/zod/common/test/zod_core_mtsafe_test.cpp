// Per-thread library copies, buffer copies, and the hash.
#include "Hash.h"
#include "LibCopies.h"
#include "MTSafe.h"
#include "zod_core_events.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using evrep::ErrorMode;
using enum evrep::PropEnum;
using enum evrep::Reason;

using zod::CopyGroupStruct;
using zod::CopyHostEnt;
using zod::FreeGroupStruct;
using zod::FreeHostEnt;
using zod::hash;
using zod::MTSafe;
using zod::round_to_next_power_of_2;
using zod::StoreHostentData;
using zod::StoreServentData;

namespace {

// Each of 16 threads converts its own address through its own holder and then keeps rechecking the
// returned string while the other threads keep converting.
TEST(ZodCoreMTSafe, ThreadsKeepTheirOwnDottedAddress)
{
    constexpr int kThreads = 16;
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i)
        ts.emplace_back([i, &bad] {
            // Current gives the calling thread's holder, so each thread below writes to a separate
            // buffer.
            MTSafe *m = MTSafe::Current();
            struct in_addr in;
            in.s_addr = htonl(0x0a000000u + static_cast<uint32_t>(i));
            std::string want = "10.0.0." + std::to_string(i);
            // mine points into this thread's holder, and the loop checks that other threads'
            // conversions never change it.
            char *mine = m->SAFE_inet_ntoa(in);
            for (int k = 0; k < 2000; ++k) {
                // other threads convert all the time; our copy must not move
                if (want != mine)
                    ++bad;
                // Yielding interleaves the threads, so a shared buffer would show up as a
                // mismatch.
                std::this_thread::yield();
            }
            struct in_addr other;
            other.s_addr = htonl(0x0b000000u + static_cast<uint32_t>(i));
            // A second conversion on the same holder must give the new address, 11.0.0.i.
            char *next = m->SAFE_inet_ntoa(other);
            if (std::string(next) != "11.0.0." + std::to_string(i))
                ++bad;
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

// Eight threads, two per row because of i % 4, look up a service by name and by port and a
// protocol by name, and every reply must match the row.
TEST(ZodCoreMTSafe, ConcurrentLookupsSeeTheirOwnResults)
{
    // services and protocols come from the local databases: no network.
    struct Want {
        const char *service;
        int port;
        const char *proto;
        int number;
    };
    // The protocol column is checked on its own; service look-ups always ask for "tcp", so smtp is
    // paired with udp only for the protocol check.
    const Want wants[] = {
        {"ssh", 22, "tcp", 6}, {"smtp", 25, "udp", 17}, {"http", 80, "icmp", 1}, {"pop3", 110, "tcp", 6}};
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
            const Want &w = wants[i % 4];
            MTSafe *m = MTSafe::Current();
            for (int k = 0; k < 200; ++k) {
                servent *s = m->SAFE_getservbyname(w.service, "tcp");
                protoent *p = m->SAFE_getprotobyname(w.proto);
                // s_port is in network order, so it goes through ntohs before it is compared with
                // the host-order port.
                if (!s || ntohs(static_cast<uint16_t>(s->s_port)) != w.port || !p || p->p_proto != w.number ||
                    strcmp(s->s_name, w.service) != 0)
                    ++bad;
                // getservbyport takes the port in network order, hence the htons.
                servent *byport = m->SAFE_getservbyport(htons(static_cast<uint16_t>(w.port)), "tcp");
                if (!byport || strcmp(byport->s_name, w.service) != 0)
                    ++bad;
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

// The tokenizer keeps its position in the holder, like strtok: consecutive delimiters collapse, so
// "a,,b" gives "a" then "b", and text of delimiters only gives nullptr at once.
TEST(ZodCoreMTSafe, StrtokKeepsPositionPerHolder)
{
    MTSafe m;
    char text[] = "a,,b";
    EXPECT_STREQ(m.SAFE_strtok(text, ","), "a");
    EXPECT_STREQ(m.SAFE_strtok(nullptr, ","), "b");
    EXPECT_EQ(m.SAFE_strtok(nullptr, ","), nullptr);
    char delims[] = ",,,";
    EXPECT_EQ(m.SAFE_strtok(delims, ","), nullptr);
    char more[] = "x y";
    char *tok = nullptr;
    EXPECT_STREQ(m.SAFE_strtok_r(more, " ", &tok), "x");
    EXPECT_STREQ(tok, "x");
}

// Each failed look-up returns nullptr and records one event, three in all, including one for the
// null group name.
TEST(ZodCoreMTSafe, UnknownNamesGiveNullAndEvents)
{
    MTSafe m;
    clear_events();
    ErrorMode = 1;
    EXPECT_EQ(m.SAFE_getpwnam("no-such-user-zodcore"), nullptr);
    EXPECT_EQ(m.SAFE_getgrnam(nullptr), nullptr);
    EXPECT_EQ(m.SAFE_getservbyname("no-such-service-zodcore", nullptr), nullptr);
    ErrorMode = 0;
    auto ev = seen_events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].id, 11502);
    EXPECT_EQ(ev[0].attribute, "User name");
    EXPECT_EQ(ev[0].location, "MTSafe::SAFE_getpwnam");
    EXPECT_EQ(ev[2].id, 10504);
    EXPECT_EQ(ev[2].attribute, "getservbyname");
    // 10504 is the id of the getservbyname event.
    EXPECT_EQ(text_prop(10504, EPROP_NOPROPERTY), "NULL");
    // The holder still works after failures: root resolves to uid 0.
    passwd *root = m.SAFE_getpwnam("root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->pw_uid, 0u);
}

/* fake_host - a hostent with n addresses 10.0.0.1... */
struct FakeHost {
    explicit FakeHost(int n, int len = 4)
    {
        for (int i = 0; i < n; ++i) {
            addrs.push_back({10, 0, 0, static_cast<char>(i + 1)});
        }
        // Pointers are taken only after every address is pushed, because push_back may reallocate
        // and move the earlier arrays.
        for (auto &a : addrs)
            ptrs.push_back(a.data());
        // The address list, like a hostent's, ends with a null pointer.
        ptrs.push_back(nullptr);
        h.h_name = const_cast<char *>("host.example");
        h.h_aliases = aliases;
        h.h_addrtype = AF_INET;
        h.h_length = len;
        h.h_addr_list = ptrs.data();
    }
    std::vector<std::array<char, 4>> addrs;
    std::vector<char *> ptrs;
    // A one-entry alias list, null-terminated.
    char *aliases[2] = {const_cast<char *>("alias"), nullptr};
    hostent h{};
};

// StoreHostentData packs the hostent into the caller's buffer and returns out, or nullptr when the
// buffer is too small (79 bytes here).
TEST(ZodCoreLibCopies, StoreHostentData)
{
    FakeHost fake(12);
    hostent out{};
    int err = -1;
    char small[79];
    EXPECT_EQ(StoreHostentData(&fake.h, &out, small, sizeof small, &err), nullptr);

    // The buffer is aligned to 8 so that skews 1 and 2 give known misaligned starts.
    alignas(8) char buf[1024];
    clear_events();
    ErrorMode = 1;
    // Each pass copies 12 addresses but gets back only 9, and each pass records one
    // buffer-overflow event, three in all.
    for (int skew = 0; skew < 3; ++skew) {  // unaligned buffers too
        hostent *r = StoreHostentData(&fake.h, &out, buf + skew, sizeof buf - skew, &err);
        ASSERT_EQ(r, &out);
        EXPECT_EQ(err, 0);
        EXPECT_STREQ(r->h_name, "host.example");
        EXPECT_STREQ(r->h_aliases[0], "alias");
        EXPECT_EQ(r->h_aliases[1], nullptr);
        int n = 0;
        while (r->h_addr_list[n]) {
            in_addr a;
            memcpy(&a, r->h_addr_list[n], 4);
            // Address n must read 10.0.0.(n + 1); for example, n = 8 gives 0x0a000009.
            EXPECT_EQ(ntohl(a.s_addr), 0x0a000001u + static_cast<uint32_t>(n));
            ++n;
        }
        EXPECT_EQ(n, 9);
    }
    ErrorMode = 0;
    auto ev = seen_events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].attribute, "IPaddress count");
    EXPECT_EQ(ev[0].reason, Reason_BufferOverflow);

    FakeHost six(2, 16);
    // An h_length of 16 is refused with nullptr.
    EXPECT_EQ(StoreHostentData(&six.h, &out, buf, sizeof buf, &err), nullptr);
}

// The copies own their data: a change to the source after copying must not show through, and
// FreeHostEnt accepts nullptr.
TEST(ZodCoreLibCopies, DeepCopiesAreIndependent)
{
    FakeHost fake(3);
    hostent *copy = CopyHostEnt(&fake.h);
    ASSERT_NE(copy, nullptr);
    // This overwrites the last byte of the source's first address; the copy must still hold 1.
    fake.addrs[0][3] = 99;
    EXPECT_EQ(copy->h_addr_list[0][3], 1);
    EXPECT_EQ(copy->h_addr_list[3], nullptr);
    EXPECT_STREQ(copy->h_aliases[0], "alias");
    FreeHostEnt(copy);
    FreeHostEnt(nullptr);

    char *members[] = {const_cast<char *>("a"), const_cast<char *>("b"), nullptr};
    group g{const_cast<char *>("grp"), const_cast<char *>("x"), 7, members};
    group *gc = CopyGroupStruct(&g);
    ASSERT_NE(gc, nullptr);
    EXPECT_STREQ(gc->gr_mem[1], "b");
    EXPECT_EQ(gc->gr_gid, 7u);
    FreeGroupStruct(gc);

    // The source has no alias list, yet the copy gets an empty, null-terminated one.
    servent s{const_cast<char *>("svc"), nullptr, htons(9), const_cast<char *>("tcp")};
    char sbuf[256];
    servent so{};
    ASSERT_EQ(StoreServentData(&s, &so, sbuf, sizeof sbuf), &so);
    EXPECT_STREQ(so.s_proto, "tcp");
    EXPECT_EQ(so.s_aliases[0], nullptr);
    // A 40-byte buffer is refused with nullptr.
    EXPECT_EQ(StoreServentData(&s, &so, sbuf, 40), nullptr);
}

/* mix_ref - the lookup2 mixing step, written out for the expected value. */
void mix_ref(uint32_t &a, uint32_t &b, uint32_t &c)
{
    a -= b;
    a -= c;
    a ^= (c >> 13);
    b -= c;
    b -= a;
    b ^= (a << 8);
    c -= a;
    c -= b;
    c ^= (b >> 13);
    a -= b;
    a -= c;
    a ^= (c >> 12);
    b -= c;
    b -= a;
    b ^= (a << 16);
    c -= a;
    c -= b;
    c ^= (b >> 5);
    a -= b;
    a -= c;
    a ^= (c >> 3);
    b -= c;
    b -= a;
    b ^= (a << 10);
    c -= a;
    c -= b;
    c ^= (b >> 15);
}

// With an empty key and initval 0, the hash equals c after one mix of the starting words set here,
// checked by the reference mix above.
TEST(ZodCoreHash, Lookup2)
{
    uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = 0;
    mix_ref(a, b, c);
    EXPECT_EQ(hash(nullptr, 0, 0), c);
    // values of an independent encoder (Python, from the algorithm's text)
    const unsigned char key[] = "Four score and seven years ago";
    EXPECT_EQ(hash(key, 30, 0), 0x50f2424bu);
    EXPECT_EQ(hash(key, 30, 1), 0x89deae7eu);
    EXPECT_EQ(hash(reinterpret_cast<const unsigned char *>("10.1.2.3"), 8, 0), 0x0cd27193u);
    // The literal value must agree with the mix computed above.
    EXPECT_EQ(hash(nullptr, 0, 0), 0xbd49d10du);
    // bytes past length never matter
    unsigned char k1[16] = "abcdefghijklm", k2[16] = "abcdefghijklX";
    // Only the first 12 bytes count, and they are equal. Length 13 takes in index 12, where 'm'
    // and 'X' differ.
    EXPECT_EQ(hash(k1, 12, 7), hash(k2, 12, 7));
    EXPECT_NE(hash(k1, 13, 7), hash(k2, 13, 7));
}

// The function returns the smallest power of two at or above the input, with its exponent, but
// never more than 2^31. For example, 33 gives 64 with 6 bits, 0 gives 1 with 0 bits, and
// 4000000000 is capped at 2147483648 with 31 bits.
TEST(ZodCoreHash, RoundToPowerOfTwo)
{
    struct Case {
        unsigned long in, out;
        int bits;
    };
    const Case cases[] = {{0, 1, 0},
                          {1, 1, 0},
                          {32, 32, 5},
                          {33, 64, 6},
                          {1024, 1024, 10},
                          {2147483648UL, 2147483648UL, 31},
                          {4000000000UL, 2147483648UL, 31}};
    for (const Case &c : cases) {
        // bits starts at -1 so the test can tell that the call wrote it.
        int bits = -1;
        EXPECT_EQ(round_to_next_power_of_2(c.in, &bits), c.out) << c.in;
        EXPECT_EQ(bits, c.bits) << c.in;
    }
}

}  // namespace
