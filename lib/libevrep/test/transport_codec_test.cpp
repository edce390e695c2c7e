// Event, bag, filter and statistics encodings: byte tables for the shapes
// that peers rely on, round trips for every property type and member kind,
// and a seeded fuzz of the decoders (run under the sanitizers too).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "EventArchive.h"

using evrep::CMemArchive;
using evrep::CPropertyBag;
using evrep::GW_EVENT;
using evrep::GW_FILTER;
using evrep::GW_FTP;
using evrep::GW_SCAN_CONTEXT;
using evrep::GW_STATS_CONTEXT;
using evrep::PropEnum;
using evrep::ReportableEvent;
using evrep::StringValuePairList;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::GW_PROTO;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::StorageType;

namespace {
using Bytes = std::vector<unsigned char>;

// Copies out the bytes written so far for comparison.
Bytes bytes(const CMemArchive &ar)
{
    const auto *p = reinterpret_cast<const unsigned char *>(ar.GetBuffer());
    return {p, p + ar.Size()};
}

// small independent writers of the expected bytes
void le32(Bytes &b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// The length counts bytes, and no terminator follows.
void text8(Bytes &b, const std::string &s)
{
    le32(b, static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
// The length counts 4 bytes per character, and each character is written as a 32-bit word.
void wide(Bytes &b, const std::wstring &s)
{
    le32(b, static_cast<std::uint32_t>(s.size() * 4));
    for (wchar_t c : s)
        le32(b, static_cast<std::uint32_t>(c));
}

// Encodes any value through its archive operator << into a fresh archive and returns the bytes.
template <typename T>
Bytes encode(const T &v)
{
    CMemArchive ar;
    ar << v;
    return bytes(ar);
}

// Reads over b without copying it, so b must outlive the View.
struct View {
    explicit View(const Bytes &b)
        : ar(reinterpret_cast<const char *>(b.data()), static_cast<unsigned>(b.size()))
    {}
    CMemArchive ar;
};
}  // namespace

// The expected bytes are built field by field with the writers above, so a change in the order,
// width or count of any event field fails here.
TEST(EvrepTransportCodec, PlainManagementlessEventBytes)
{
    GW_EVENT ev;
    ev.m_EventID = static_cast<ReportableEvent>(4504);
    ev.m_intendedAudience = 2;
    ev.m_EventContext.m_Severity = 32;
    ev.m_EventContext.setSubSystemName("HTTP proxy");
    ev.m_EventContext.setSubSystemVersion("v1");

    Bytes want;
    le32(want, 0);
    le32(want, 4504);
    le32(want, 2);
    for (int i = 0; i < 5; ++i)
        le32(want, 0);  // empty host texts
    le32(want, 0);
    le32(want, 0);  // the two times
    wide(want, L"HTTP proxy");
    wide(want, L"v1");
    le32(want, 32);
    le32(want, 1);
    text8(want, "Default Property Bag");
    le32(want, 0);
    le32(want, 0);  // discriminant, no member
    EXPECT_EQ(encode(ev), want);
}

// Properties are set out of id order; the trailing comments give each id.
TEST(EvrepTransportCodec, BagWritesAscendingIdsWithTypeCodes)
{
    CPropertyBag bag("b");
    bag.Set(EPROP_SIZE, 5);                // 17
    bag.Set(EPROP_CODE_LOCATION, "x::y");  // 2
    bag.Set(EPROP_COUNT, 4294967295u);     // 10
    bag.Set(EPROP_LINE_NUMBER, -9L);       // 15
    bag.Set(EPROP_HOST, L"h\u00e9");       // 6

    // After the identifier text comes the count 5, then per property a type code, its id and its
    // value, in ascending id order 2, 6, 10, 15, 17.
    Bytes want;
    le32(want, 1);
    text8(want, "b");
    le32(want, 5);
    le32(want, 3), le32(want, 2), text8(want, "x::y");
    le32(want, 4), le32(want, 6), wide(want, L"h\u00e9");
    le32(want, 6), le32(want, 10), le32(want, 0xFFFFFFFFu);
    le32(want, 2), le32(want, 15), le32(want, static_cast<std::uint32_t>(-9));
    le32(want, 1), le32(want, 17), le32(want, 5);
    Bytes got = encode(bag);
    EXPECT_EQ(got, want);

    // The target already holds two properties and another identifier.
    CPropertyBag back("other");
    back.Set(EPROP_SERVER, "kept");
    back.Set(EPROP_SIZE, "replaced");
    View v(got);
    v.ar >> back;
    EXPECT_FALSE(v.ar.Failed());
    // The read replaces the identifier, overwrites EPROP_SIZE with the int from the data and keeps
    // EPROP_SERVER, which the data lacks, giving 6.
    EXPECT_STREQ(back.Identifier(), "b");
    EXPECT_EQ(back.Count(), 6u);  // five read, one kept
    char buf[64];
    EXPECT_TRUE(back.Get(EPROP_SERVER, buf, sizeof buf, ""));
    EXPECT_STREQ(buf, "kept");
    EXPECT_TRUE(back.Get(EPROP_COUNT, buf, sizeof buf, ""));
    // The unsigned maximum comes back as unsigned text, not as -1.
    EXPECT_STREQ(buf, "4294967295");
    EXPECT_EQ(back.Find(EPROP_COUNT)->GetType(), ST_UINT);
    EXPECT_EQ(back.Find(EPROP_SIZE)->GetType(), ST_INT);
    EXPECT_TRUE(back.Get(EPROP_LINE_NUMBER, buf, sizeof buf, ""));
    EXPECT_STREQ(buf, "-9");
    EXPECT_STREQ(static_cast<const wchar_t *>(*back.Find(EPROP_HOST)), L"h\u00e9");
}

TEST(EvrepTransportCodec, EmptyAndLargeBagsRoundTrip)
{
    CPropertyBag empty("");
    Bytes e = encode(empty);
    // Even an empty bag writes its leading word, a zero identifier length and a zero count.
    EXPECT_EQ(e, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    CPropertyBag big("Default Property Bag");
    std::string longText(100000, 'z');
    // Odd ids get 100000-character texts and even ids the int id * 1000, covering every id below
    // EPROP_REAL_MAX.
    for (int id = 1; id < EPROP_REAL_MAX; ++id)
        id % 2 ? big.Set(static_cast<PropEnum>(id), longText.c_str())
               : big.Set(static_cast<PropEnum>(id), id * 1000);
    Bytes b = encode(big);
    CPropertyBag back("x");
    View v(b);
    v.ar >> back;
    EXPECT_FALSE(v.ar.Failed());
    // The whole input is consumed and re-encoding gives the same bytes.
    EXPECT_EQ(v.ar.Remaining(), 0u);
    EXPECT_EQ(encode(back), b);
}

TEST(EvrepTransportCodec, EventsOfEveryKindRoundTripByteForByte)
{
    // One event per member kind; calling a non-const getter makes that member and sets the
    // discriminant.
    std::vector<GW_EVENT> events(4);
    events[0].m_EventID = static_cast<ReportableEvent>(6502);
    events[0].m_CommonContext.setComputerName("gw1");
    events[0].m_CommonContext.setIPAddress("10.0.0.1");
    events[0].m_CommonContext.setMacAddress("00:11");
    events[0].m_CommonContext.setOSPlatform("Linux");
    events[0].m_CommonContext.setOSVersion("6");
    events[0].m_CommonContext.m_tmLocal = 1000;
    events[0].m_CommonContext.m_tmGMT = -1;
    events[0].m_PropertyBag.Set(EPROP_PORT, 80);
    events[1].getManagementContext()->m_iReasonID = Reason_TimeOut;
    GW_SCAN_CONTEXT *sc = events[2].getScanContext();
    sc->setDatVersion("4.1");
    sc->setEngineVersion("e");
    sc->setScanRule("EICAR");
    sc->setScanRuleType("virus");
    sc->setScannedObject("file.com");
    sc->setUser("bob");
    sc->m_ActionTaken = GW_ACTION_DELETED;
    GW_STATS_CONTEXT *st = events[3].getStatsContext();
    st->setDomainName("example.org");
    st->m_Protocol = GW_PROT_POP3;
    st->m_outPop3.m_lTotalMails = 12;
    // One distribution slot and two attachment pairs are set so the list is encoded with content.
    st->m_outPop3.m_lMessageSizeDistribution[13] = 3;
    st->m_outPop3.m_pAttachments = std::make_unique<StringValuePairList>();
    st->m_outPop3.m_pAttachments->Append("doc", 2);
    st->m_outPop3.m_pAttachments->Append("exe", 1);
    st->m_http.m_lTotalGets = 77;

    for (const GW_EVENT &ev : events) {
        Bytes b = encode(ev);
        GW_EVENT back;
        View v(b);
        v.ar >> back;
        EXPECT_FALSE(v.ar.Failed());
        EXPECT_EQ(v.ar.Remaining(), 0u);
        EXPECT_EQ(back.m_iUnionDiscriminant, ev.m_iUnionDiscriminant);
        // Re-encoding byte for byte checks that no field is lost or changed on the way back.
        EXPECT_EQ(encode(back), b);
    }
}

TEST(EvrepTransportCodec, StatisticsBytesOfAnAbsentListAreZeroPairs)
{
    GW_STATS_CONTEXT st;
    // With no list attached every list is written as a zero count, so all 81 words, 324 bytes, are
    // zero.
    Bytes b = encode(st);
    // domain, protocol, 4 mails of (1 + 14 + 1 + 1) words, 2 ftp of 4, http of 3
    EXPECT_EQ(b.size(), 4u * (1 + 1 + 4 * 17 + 2 * 4 + 3));
    for (unsigned char c : b)
        EXPECT_EQ(c, 0);
}

TEST(EvrepTransportCodec, FilterBytesAndAppendingReader)
{
    GW_FILTER f;
    f.m_fSeverity = 0xE0;
    f.m_fAudience = 3;
    f.m_eventAlways = {4504, 16509};
    f.m_eventNever = {1};
    Bytes want;
    // Severity, audience, then each list as a count followed by its ids.
    le32(want, 0xE0), le32(want, 3);
    le32(want, 2), le32(want, 4504), le32(want, 16509);
    le32(want, 1), le32(want, 1);
    EXPECT_EQ(encode(f), want);

    // Reading appends to the lists: the 7 already in m_eventAlways stays in front.
    GW_FILTER into;
    into.m_eventAlways = {7};
    View v(want);
    v.ar >> into;
    EXPECT_EQ(into.m_eventAlways, (std::list<int>{7, 4504, 16509}));
    EXPECT_EQ(into.m_eventNever, (std::list<int>{1}));
    EXPECT_EQ(into.m_fSeverity, 0xE0u);
}

TEST(EvrepTransportCodec, HostileCountsAndTypesStopTheReader)
{
    struct Case {
        const char *name;
        Bytes data;
    };
    // A filter whose always list claims 0xFFFFFFFC ids with none present.
    Bytes hugeIds;
    le32(hugeIds, 0), le32(hugeIds, 0), le32(hugeIds, 0xFFFFFFFCu);
    // A bag claiming 0x7FFFFFFF properties.
    Bytes hugeBag;
    le32(hugeBag, 1), text8(hugeBag, "b"), le32(hugeBag, 0x7FFFFFFF);
    // A bag of two properties whose first carries type 5, marked ST_BLOB, which the reader
    // refuses.
    Bytes unknownType;
    le32(unknownType, 1), text8(unknownType, "b"), le32(unknownType, 2);
    le32(unknownType, 5), le32(unknownType, 1), le32(unknownType, 0);  // ST_BLOB
    le32(unknownType, 1), le32(unknownType, 2), le32(unknownType, 3);
    for (const Case &c : {Case{"huge id count", hugeIds}, Case{"huge bag count", hugeBag},
                          Case{"unknown type", unknownType}}) {
        View v(c.data);
        // The id-count case goes to the filter reader, the other two to the bag reader.
        if (std::string(c.name) == "huge id count") {
            GW_FILTER f;
            v.ar >> f;
            // No partial ids are kept.
            EXPECT_TRUE(f.m_eventAlways.empty()) << c.name;
        } else {
            CPropertyBag bag("x");
            v.ar >> bag;
            // The bag keeps no properties from the refused data.
            EXPECT_EQ(bag.Count(), 0u) << c.name;
        }
        EXPECT_TRUE(v.ar.Failed()) << c.name;
    }
}

TEST(EvrepTransportCodec, MemberOfAnotherKindIsRefused)
{
    // An event of scan kind is decoded into one already of management kind.
    GW_EVENT scan;
    scan.getScanContext()->setScanRule("x");
    Bytes b = encode(scan);
    GW_EVENT mgmt;
    mgmt.getManagementContext();
    View v(b);
    v.ar >> mgmt;
    // The read fails, and the target keeps its management kind without gaining a scan member.
    EXPECT_TRUE(v.ar.Failed());
    EXPECT_EQ(mgmt.m_iUnionDiscriminant, GW_EVENT::MANAGEMENT_CONTEXT);
    EXPECT_EQ(mgmt.m_ScanContext, nullptr);
}

TEST(EvrepTransportCodec, SeededFuzzOfTheDecoders)
{
    // The seeds carry text, wide and unsigned properties and a stats list, so mutations reach each
    // decoding path.
    GW_EVENT ev;
    ev.m_EventID = static_cast<ReportableEvent>(4504);
    ev.m_PropertyBag.Set(EPROP_FILENAME, "a.txt");
    ev.m_PropertyBag.Set(EPROP_HOST, L"host");
    ev.m_PropertyBag.Set(EPROP_SIZE, 12u);
    GW_STATS_CONTEXT *st = ev.getStatsContext();
    st->m_inFtp.m_pExtensions = std::make_unique<StringValuePairList>();
    st->m_inFtp.m_pExtensions->Append("zip", 4);
    const Bytes seed = encode(ev);
    GW_FILTER f;
    f.m_eventAlways = {1, 2, 3};
    const Bytes fseed = encode(f);

    // A fixed seed makes every run apply the same mutations, so a failure repeats.
    std::mt19937 rng(20261217);
    for (int round = 0; round < 4000; ++round) {
        // Odd rounds mutate the event bytes and even rounds the filter bytes; both decoders read
        // every mutated buffer.
        Bytes b = round % 2 ? seed : fseed;
        // Between 1 and 8 edits per round.
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
            case 0:  // flip a byte
                b[rng() % b.size()] = static_cast<unsigned char>(rng());
                break;
            case 1:  // cut the tail
                b.resize(rng() % (b.size() + 1));
                break;
            case 2: {  // plant a big length
                if (b.size() >= 4) {
                    // Offsets stop 3 short of the end so all 4 planted bytes fit.
                    std::size_t at = rng() % (b.size() - 3);
                    // Values from 0xFFFFFFF0 to 0xFFFFFFFF, near the top of the range, where size
                    // sums would wrap.
                    std::uint32_t big = 0xFFFFFFF0u + (rng() % 16);
                    std::memcpy(&b[at], &big, 4);
                }
                break;
            }
            default:  // random bytes
                b.push_back(static_cast<unsigned char>(rng()));
            }
            // Keeps b nonempty, since flipping a byte takes rng() modulo b.size().
            if (b.empty())
                b.push_back(0);
        }
        View v1(b);
        GW_EVENT out;
        v1.ar >> out;
        // The reader never moves past the data, whatever the lengths claim.
        EXPECT_LE(v1.ar.ReadPosition(), b.size());
        View v2(b);
        GW_FILTER fo;
        v2.ar >> fo;
        // Each id costs 4 bytes, so the ids read can never outnumber b.size() / 4.
        EXPECT_LE(fo.m_eventAlways.size() + fo.m_eventNever.size(), b.size() / 4);
    }
}

TEST(EvrepTransportCodec, DiagnosticDumps)
{
    GW_FILTER f;
    f.m_fSeverity = 32;
    f.m_fAudience = 2;
    f.m_eventAlways = {5};
    std::ostringstream os;
    // The dump puts audience before severity and a size line before each list's ids.
    os << f;
    EXPECT_EQ(os.str(), "Intended Audience 2\nSeverity 32\nAlways Include events \nList Size 1\nID 5\n"
                        "Always Exclude events \nList Size 0\n");
    GW_FTP ftp;
    ftp.m_lTotalTransfers = 3;
    ftp.m_pExtensions = std::make_unique<StringValuePairList>();
    ftp.m_pExtensions->Append("zip", 2);
    std::ostringstream fs;
    // Counts print even when zero, and each extension pair prints on its own line.
    fs << ftp;
    EXPECT_EQ(fs.str(), "Bytes Transferred: 0\nTotal Transfers: 3\nTotal Drops: 0\nExtensions:\n"
                        "String Name: zip Count: 2\n");
}
