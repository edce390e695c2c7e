// Archive primitives: exact bytes of numbers and texts, and extraction that
// stays inside the data whatever lengths the data claim.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Archive.h"

using evrep::CArchive;
using evrep::CMemArchive;

namespace {
// Copies out the bytes written so far for comparison.
std::vector<unsigned char> bytes(const CMemArchive &ar)
{
    const auto *p = reinterpret_cast<const unsigned char *>(ar.GetBuffer());
    return {p, p + ar.Size()};
}

// reader - an archive over a copy of the given bytes
struct Reader {
    // data is declared before ar, so it is filled before ar is built over its buffer.
    explicit Reader(std::vector<unsigned char> b)
        : data(std::move(b)),
          ar(reinterpret_cast<const char *>(data.data()), static_cast<unsigned>(data.size()))
    {}
    std::vector<unsigned char> data;
    CMemArchive ar;
};
}  // namespace

TEST(EvrepTransportArchive, PrimitiveEncodings)
{
    struct Case {
        const char *name;
        void (*write)(CArchive &);
        std::vector<unsigned char> expect;
    };
    // Numbers are little-endian, long and unsigned long as 4 bytes; texts are a 4-byte length then
    // the bytes without terminator; wide lengths count bytes at 4 per character; empty and null
    // texts give a zero length.
    const Case cases[] = {
        {"int -2", [](CArchive &a) { a << -2; }, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"long is 4 bytes", [](CArchive &a) { a << 0x11223344L; }, {0x44, 0x33, 0x22, 0x11}},
        {"unsigned long is 4 bytes", [](CArchive &a) { a << 0xFFFFFFFFUL; }, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"short", [](CArchive &a) { a << static_cast<short>(0x0102); }, {0x02, 0x01}},
        {"char", [](CArchive &a) { a << 'x'; }, {'x'}},
        {"text abc", [](CArchive &a) { a << "abc"; }, {3, 0, 0, 0, 'a', 'b', 'c'}},
        {"empty string", [](CArchive &a) { a << std::string(); }, {0, 0, 0, 0}},
        {"null text", [](CArchive &a) { a << static_cast<const char *>(nullptr); }, {0, 0, 0, 0}},
        {"wide A", [](CArchive &a) { a << L"A"; }, {4, 0, 0, 0, 0x41, 0, 0, 0}},
        {"empty wide", [](CArchive &a) { a << L""; }, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        // A fresh archive per case keeps the bytes of one case out of the next.
        CMemArchive ar;
        c.write(ar);
        EXPECT_EQ(bytes(ar), c.expect) << c.name;
    }
}

TEST(EvrepTransportArchive, NumbersRoundTripAndShortReadKeepsTarget)
{
    CMemArchive ar;
    ar << -7 << 0xDEADBEEFu << static_cast<short>(-3) << -100000L;
    int i = 0;
    unsigned u = 0;
    short s = 0;
    long l = 0;
    ar >> i >> u >> s >> l;
    EXPECT_EQ(i, -7);
    EXPECT_EQ(u, 0xDEADBEEFu);
    EXPECT_EQ(s, -3);
    EXPECT_EQ(l, -100000L);
    EXPECT_FALSE(ar.Failed());
    // Reading past the end leaves the target at 42 and marks the archive failed.
    int more = 42;
    ar >> more;
    EXPECT_EQ(more, 42);
    EXPECT_TRUE(ar.Failed());
}

TEST(EvrepTransportArchive, TextExtraction)
{
    CMemArchive ar;
    ar << "hello" << std::string("") << L"wide";
    char *t = nullptr;
    // The reader allocates the text; it is released with delete[] here, while the wide text below
    // is released with free.
    ar >> &t;
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "hello");
    delete[] t;
    std::string kept = "unchanged";
    ar >> kept;  // length 0 leaves the string as it was
    EXPECT_EQ(kept, "unchanged");
    wchar_t *w = nullptr;
    ar >> &w;
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w, L"wide");
    std::free(w);
}

TEST(EvrepTransportArchive, WideTextOfOddByteCountIsTerminatedAfterWholeCharacters)
{
    // A length of 5 bytes covers one whole 4-byte character and one stray byte; the result holds
    // only 'A', terminated, and the read does not fail.
    Reader r({5, 0, 0, 0, 'A', 0, 0, 0, 'B'});
    wchar_t *w = nullptr;
    r.ar >> &w;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::wcslen(w), 1u);
    EXPECT_EQ(w[0], L'A');
    std::free(w);
    EXPECT_FALSE(r.ar.Failed());
}

TEST(EvrepTransportArchive, HostileLengthsNeverAllocateOrReadPastTheData)
{
    // lengths near the top of the range must not wrap the allocation
    const std::vector<std::vector<unsigned char>> inputs = {
        {0xFC, 0xFF, 0xFF, 0xFF, 'a'},
        {0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b'},
        {0x10, 0, 0, 0, 'a'},
        {0x01, 0x00},
    };
    // The inputs claim a length just below the top of the 32-bit range, a huge positive length, 16
    // bytes with one present, and a length cut short; each must leave the pointer null.
    for (const auto &in : inputs) {
        Reader r1(in);
        wchar_t *w = nullptr;
        r1.ar >> &w;
        EXPECT_EQ(w, nullptr);
        EXPECT_TRUE(r1.ar.Failed());

        // A fresh reader per decoder, so each starts at the length word.
        Reader r2(in);
        char *t = nullptr;
        r2.ar >> &t;
        EXPECT_EQ(t, nullptr);
        // a negative 8-bit length reads as "no text", which is not a failure
        std::string s = "keep";
        Reader r3(in);
        r3.ar >> s;
        EXPECT_EQ(s, "keep");
    }
}

TEST(EvrepTransportArchive, BoundedExtractionIntoCallerBuffers)
{
    CMemArchive ar;
    ar << "abcdefgh" << 99 << L"wxyz" << 7;
    char small[4];
    // Only 3 characters and a terminator fit the 4-byte buffer; the other five are skipped, so the
    // next int reads 99.
    EXPECT_TRUE(ar.ReadText(small, sizeof small));
    EXPECT_STREQ(small, "abc");
    int after = 0;
    ar >> after;  // the rest of the text was consumed
    EXPECT_EQ(after, 99);
    wchar_t w[3];
    // Three wide slots hold two characters and the terminator, and the rest is skipped so 7
    // follows.
    EXPECT_TRUE(ar.ReadWideText(w, 3));
    EXPECT_STREQ(w, L"wx");
    ar >> after;
    EXPECT_EQ(after, 7);
    // A null buffer is refused.
    EXPECT_FALSE(ar.ReadText(nullptr, 10));
}

TEST(EvrepTransportArchive, CanHoldRefusesCountsBeyondTheData)
{
    Reader r({1, 2, 3, 4, 5, 6, 7, 8});
    // 2 items of 4 bytes fit the 8 bytes exactly.
    EXPECT_TRUE(r.ar.CanHold(2, 4));
    EXPECT_FALSE(r.ar.Failed());
    // 0xFFFFFFFF items of 4 bytes would overflow 32 bits; the request is refused and the archive
    // marked failed.
    EXPECT_FALSE(r.ar.CanHold(0xFFFFFFFFu, 4));
    EXPECT_TRUE(r.ar.Failed());
}

TEST(EvrepTransportArchive, FixedBufferReceivesInPieces)
{
    char buf[6];
    CMemArchive ar(buf, sizeof buf);
    // Over a fixed buffer, BytesLeftToRead reports the room still free to receive data.
    EXPECT_EQ(ar.BytesLeftToRead(), 6u);
    // Bytes copied straight into the buffer count only once Received is called.
    std::memcpy(ar.CurrentWritePtr(), "ab", 2);
    ar.Received(2);
    EXPECT_EQ(ar.BytesLeftToRead(), 4u);
    // Write clips to the 4 bytes of room and returns how many it took.
    EXPECT_EQ(ar.Write("cdefXX", 6), 4u);  // never past the buffer
    EXPECT_EQ(ar.BytesLeftToRead(), 0u);
    EXPECT_EQ(std::string(ar.GetBuffer(), ar.Size()), "abcdef");
}
