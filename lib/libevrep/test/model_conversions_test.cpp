// Text conversions: 7-bit and RFC 2047 tests, the UTF-8 validator, decoder
// and encoder, wide to UTF-8, code page 932 against the iconv program, and
// the scanned-object setter that chooses among them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "GWEvent.h"
#include "IJOXHeaderString.h"
#include "TextConvert.h"

using evrep::CDBCS932ToWide;
using evrep::ConvertToWide;
using evrep::getUTF8;
using evrep::GW_SCAN_CONTEXT;
using evrep::INVALID_ICONV;
using evrep::Is7BitData;
using evrep::IsHandledByHeaderString;
using evrep::IsRFC2047Encoded;
using evrep::ucs4_to_utf8;
using evrep::utf8_to_ucs4;
using evrep::utf8_valid;

namespace {

const unsigned char *U(const char *s)
{
    return reinterpret_cast<const unsigned char *>(s);
}

// Each case checks the whole length given: a byte of 0x7F still counts as 7-bit, any byte of 0x80
// or above anywhere makes the answer false, and an empty buffer is accepted.
TEST(EvrepModelConversions, Is7BitData)
{
    EXPECT_TRUE(Is7BitData(U("abc"), 3));
    EXPECT_FALSE(Is7BitData(U("\xc3\xa9"), 2));
    EXPECT_TRUE(Is7BitData(U(""), 0));
    EXPECT_TRUE(Is7BitData(U("\x7f"), 1));
    EXPECT_FALSE(Is7BitData(U("ab\x80"), 3));
}

TEST(EvrepModelConversions, IsRFC2047Encoded)
{
    EXPECT_TRUE(IsRFC2047Encoded("=?iso-8859-1?Q?a?="));
    EXPECT_FALSE(IsRFC2047Encoded("=?a?="));     // shorter than 9
    EXPECT_TRUE(IsRFC2047Encoded("=?abcde?="));  // exactly 9
    EXPECT_FALSE(IsRFC2047Encoded("plain text here"));
    // The text opens like an encoded word but lacks the closing "?=", so the length alone is not
    // enough for a true answer.
    EXPECT_FALSE(IsRFC2047Encoded("=?iso-8859-1?Q?a?"));
    // A null pointer is answered with false rather than dereferenced.
    EXPECT_FALSE(IsRFC2047Encoded(nullptr));
}

struct ValidCase {
    std::string bytes;
    bool valid;
};

class EvrepModelUtf8Valid : public ::testing::TestWithParam<ValidCase> {};

// Each row passes its explicit byte count, so validity is judged over exactly those bytes and not
// up to a terminator.
TEST_P(EvrepModelUtf8Valid, Table)
{
    const auto &c = GetParam();
    EXPECT_EQ(utf8_valid(U(c.bytes.data()), static_cast<unsigned>(c.bytes.size())), c.valid)
        << "bytes of length " << c.bytes.size();
}

// The table accepts the five- and six-byte forms up to 0x7FFFFFFF. It rejects overlong forms at
// every length from two to six bytes, a lone continuation byte, 0xFE and 0xFF, sequences cut short
// at the end, and a lead byte followed by a byte that is not a continuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvrepModelUtf8Valid,
    ::testing::Values(ValidCase{"", true}, ValidCase{"abc", true}, ValidCase{"\xc3\xa9", true},
                      ValidCase{"\xe2\x82\xac", true}, ValidCase{"\xf0\x9f\x98\x80", true},
                      ValidCase{"\xfd\xbf\xbf\xbf\xbf\xbf", true},  // six-byte form
                      ValidCase{"\xf8\x88\x80\x80\x80", true},      // smallest five-byte form
                      ValidCase{std::string("\xc0\x80", 2), false}, ValidCase{"\xc1\xbf", false},
                      ValidCase{"\xe0\x80\x80", false}, ValidCase{"\xf0\x80\x80\x80", false},
                      ValidCase{"\xf8\x80\x80\x80\x80", false}, ValidCase{"\xfc\x80\x80\x80\x80\x80", false},
                      ValidCase{"\x80", false}, ValidCase{"\xfe", false}, ValidCase{"\xff", false},
                      ValidCase{"a\xc3", false}, ValidCase{"\xe2\x82", false}, ValidCase{"\xc3\x41", false}));

TEST(EvrepModelConversions, Utf8DecodeAndEncodeRoundTrip)
{
    struct Case {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"\xc3\xa9", L"\u00e9"},
        {"\xe2\x82\xac", L"\u20ac"},
        {"\xf0\x9f\x98\x80", L"\U0001F600"},
        {"a\xc3\xa9z", L"a\u00e9z"},
        {"\xfd\xbf\xbf\xbf\xbf\xbf", std::wstring(1, static_cast<wchar_t>(0x7FFFFFFF))},
        {"\xf8\x88\x80\x80\x80", std::wstring(1, static_cast<wchar_t>(0x200000))},
    };
    for (const auto &c : cases) {
        // One spare slot beyond the byte count is enough, because each decoded character consumes
        // at least one input byte; n is the number of wide characters written.
        std::vector<wchar_t> out(c.utf8.size() + 1);
        int n = utf8_to_ucs4(out.data(), static_cast<unsigned>(c.utf8.size()), U(c.utf8.data()));
        EXPECT_EQ(std::wstring(out.data(), n), c.wide);
        // Six bytes per character is the longest form the encoder writes, as the 0x7FFFFFFF row
        // shows; m is the number of bytes written.
        std::vector<unsigned char> back(c.wide.size() * 6);
        int m = ucs4_to_utf8(c.wide.data(), static_cast<unsigned>(c.wide.size()), back.data());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back.data()), m), c.utf8);
    }
}

// A value with its top bit set has no encoded form here, so it is dropped rather than replaced;
// the result counts only the one byte written for 'A'.
TEST(EvrepModelConversions, EncoderSkipsValuesWithTopBitSet)
{
    const wchar_t in[] = {static_cast<wchar_t>(0x80000000u), L'A'};
    unsigned char out[12];
    EXPECT_EQ(ucs4_to_utf8(in, 2, out), 1);
    EXPECT_EQ(out[0], 'A');
}

// The decoder reports how many characters it completed: 'a' is written, and the lone lead byte
// 0xE2 at the end yields nothing.
TEST(EvrepModelConversions, DecoderStopsAtIncompleteTail)
{
    wchar_t out[4] = {};
    EXPECT_EQ(utf8_to_ucs4(out, 2, U("a\xe2")), 1);
    EXPECT_EQ(out[0], L'a');
}

// room is in and out: on entry it is the buffer size in bytes, and on success it holds the bytes
// written, without relying on a terminator.
TEST(EvrepModelConversions, GetUtf8)
{
    iconv_t cd = iconv_open("UTF-8", "WCHAR_T");
    ASSERT_NE(cd, INVALID_ICONV);
    char buf[16] = {};
    unsigned room = sizeof buf;
    ASSERT_TRUE(getUTF8(cd, L"a\u00e9\u20ac", buf, &room));
    EXPECT_EQ(std::string(buf, room), "a\xc3\xa9\xe2\x82\xac");

    // With room of 1, converting "a" is refused even though 'a' needs only one byte, and the
    // buffer is not touched.
    room = 1;
    buf[0] = 'X';
    EXPECT_FALSE(getUTF8(cd, L"a", buf, &room));
    EXPECT_EQ(buf[0], 'X');
    room = sizeof buf;
    // An empty string, a null string and an unopened descriptor are each refused.
    EXPECT_FALSE(getUTF8(cd, L"", buf, &room));
    EXPECT_FALSE(getUTF8(cd, nullptr, buf, &room));
    EXPECT_FALSE(getUTF8(INVALID_ICONV, L"a", buf, &room));
    room = 3;  // too small for three characters of five bytes
    EXPECT_FALSE(getUTF8(cd, L"\u00e9\u00e9\u00e9", buf, &room));
    // On failure room keeps the value passed in, so callers cannot read a partial length from it.
    EXPECT_EQ(room, 3u);
    iconv_close(cd);
}

// iconv_program - what the iconv program makes of bytes in code page 932.
std::wstring iconv_program(const std::string &bytes)
{
    // mkstemp replaces the X's in place, so path names the created file for the iconv command and
    // for unlink.
    char path[] = "/tmp/evrep-cp932-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    // Running the iconv program gives an independent reference decoding to compare against
    // CDBCS932ToWide.
    std::string cmd = std::string("iconv -f CP932 -t UTF-32LE ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::wstring out;
    unsigned char q[4];
    // Output is read four bytes at a time as little-endian 32-bit values, and a short tail is
    // dropped. The top byte is widened to uint32_t before the shift of 24 so it does not shift
    // into a signed int. If popen fails the result is empty, and the comparison then fails.
    while (p && fread(q, 1, 4, p) == 4)
        out += static_cast<wchar_t>(q[0] | q[1] << 8 | q[2] << 16 | static_cast<uint32_t>(q[3]) << 24);
    if (p)
        pclose(p);
    // The temporary file is removed whatever the conversion produced.
    unlink(path);
    return out;
}

TEST(EvrepModelConversions, Cp932MatchesIconvProgram)
{
    // m_conversionID must already hold an opened descriptor; every later Convert call in this test
    // uses it.
    ASSERT_NE(CDBCS932ToWide::m_conversionID, INVALID_ICONV);
    const std::string samples[] = {
        "\x83\x65\x83\x58\x83\x67",      // katakana
        "ABC\x82\xa0\x82\xa2",           // ASCII and hiragana
        "\xb1\xb2\xb3",                  // half-width katakana
        "\x87\x40\x87\x41",              // NEC special characters
        "\xfa\x40\xed\x40",              // IBM extensions
        "\x93\xfa\x96\x7b\x8c\xea.txt",  // a file name
        "dir\\\x95\x5c.doc",             // second byte 0x5C
    };
    for (const auto &s : samples) {
        std::vector<wchar_t> out(64, L'\0');
        // room is in bytes and leaves the last of the 64 zeroed slots free. On return it holds the
        // bytes written, hence the division by sizeof(wchar_t) below.
        unsigned room = 63 * sizeof(wchar_t);
        ASSERT_TRUE(CDBCS932ToWide::Convert(CDBCS932ToWide::m_conversionID, s.c_str(), out.data(), &room))
            << s;
        EXPECT_EQ(std::wstring(out.data(), room / sizeof(wchar_t)), iconv_program(s)) << s;
    }
}

TEST(EvrepModelConversions, Cp932RefusesAndFails)
{
    wchar_t out[8] = {};
    // room leaves one wide slot of out unused.
    unsigned room = sizeof out - sizeof(wchar_t);
    EXPECT_FALSE(CDBCS932ToWide::Convert(INVALID_ICONV, "a", out, &room));
    // Empty input is refused even with a valid descriptor and enough room.
    EXPECT_FALSE(CDBCS932ToWide::Convert(CDBCS932ToWide::m_conversionID, "", out, &room));
    room = 1;
    // One byte is less than a single wide character, so nothing fits.
    EXPECT_FALSE(CDBCS932ToWide::Convert(CDBCS932ToWide::m_conversionID, "a", out, &room));
    room = 2 * sizeof(wchar_t);  // three characters do not fit
    EXPECT_FALSE(CDBCS932ToWide::Convert(CDBCS932ToWide::m_conversionID, "abc", out, &room));
    room = sizeof out;
    // 0x81 is a lead byte with no second byte, so the conversion fails instead of emitting a
    // partial character.
    EXPECT_FALSE(CDBCS932ToWide::Convert(CDBCS932ToWide::m_conversionID, "\x81", out, &room));  // incomplete
}

TEST(EvrepModelConversions, ConvertToWideAndHeaderStringDetection)
{
    wchar_t out[4];
    // Each byte becomes the wide character of the same value (0xE9 stays 0xE9), and a terminator
    // is written after the last one, so out needs length plus one slots.
    ConvertToWide(U("a\xe9"), 2, out);
    EXPECT_EQ(out[0], L'a');
    EXPECT_EQ(out[1], static_cast<wchar_t>(0xe9));
    EXPECT_EQ(out[2], L'\0');

    IJOXHeaderString h;
    // For text that is not an encoded word the answer is false, yet the plain text is still stored
    // as the ANSI value.
    EXPECT_FALSE(IsHandledByHeaderString("plain", 5, h));
    EXPECT_STREQ(h.GetAnsiValue(), "plain");
    EXPECT_FALSE(IsHandledByHeaderString("caf\xe9", 4, h));
    const char *word = "=?utf-8?q?caf=C3=A9?=";
    // An encoded word returns true, and its decoded text is stored as the wide value.
    EXPECT_TRUE(IsHandledByHeaderString(word, static_cast<unsigned>(strlen(word)), h));
    EXPECT_STREQ(h.GetWideValue(), L"caf\u00e9");
}

TEST(EvrepModelConversions, ScannedObjectChoosesEncoding)
{
    struct Case {
        std::string in;
        std::wstring wide;
        std::string ansi;
    } cases[] = {
        {"report.doc", L"report.doc", "report.doc"},                             // ASCII kept byte for byte
        {"\xc3\xa9t\xc3\xa9.txt", L"\u00e9t\u00e9.txt", "\xe9t\xe9.txt"},        // UTF-8 decoded
        {"\x83\x65\x83\x58\x83\x67.txt", L"\u30c6\u30b9\u30c8.txt", "???.txt"},  // code page 932
        {"=?utf-8?q?=E2=82=AC?=", L"\u20ac", "=?utf-8?q?=E2=82=AC?="},  // decoded by the header string
    };
    // Each case checks both views. UTF-8 input gives single 8-bit bytes in the ANSI view (é as
    // 0xE9). Code page 932 characters with no single-byte form become '?' there. An encoded word
    // keeps its raw text in the ANSI view while the wide view holds the decoded text.
    for (const auto &c : cases) {
        GW_SCAN_CONTEXT ctx;
        ctx.setScannedObject(c.in.c_str());
        EXPECT_EQ(std::wstring(ctx.getWideScannedObject(L"")), c.wide) << c.in;
        EXPECT_EQ(std::string(ctx.getAnsiScannedObject("")), c.ansi) << c.in;
    }
}

TEST(EvrepModelConversions, ScannedObjectKeepsBytesThatDoNotDecode)
{
    GW_SCAN_CONTEXT ctx;
    // neither UTF-8 nor code page 932: the bytes stay as they came
    std::string bad = "\xff\xfe\xfd";
    // Bytes that decode neither as UTF-8 nor as code page 932 come back byte for byte from the
    // ANSI getter.
    ctx.setScannedObject(bad.c_str());
    EXPECT_EQ(std::string(ctx.getAnsiScannedObject("")), bad);

    // more than 1023 decoded characters: the 8-bit text is kept unchanged
    std::string longname;
    // 1100 two-byte sequences decode to 1100 characters, past the 1023 limit, so no conversion is
    // kept.
    for (int i = 0; i < 1100; ++i)
        longname += "\xc3\xa9";
    GW_SCAN_CONTEXT big;
    big.setScannedObject(longname.c_str());
    EXPECT_EQ(std::string(big.getAnsiScannedObject("")), longname);

    // exactly 1023 characters still decode
    std::string fits;
    // 1023 characters is the largest count that is still decoded.
    for (int i = 0; i < 1023; ++i)
        fits += "\xc3\xa9";
    GW_SCAN_CONTEXT ok;
    ok.setScannedObject(fits.c_str());
    EXPECT_EQ(std::wstring(ok.getWideScannedObject(L"")), std::wstring(1023, L'\u00e9'));

    GW_SCAN_CONTEXT untouched;
    untouched.setScannedObject("keep");
    // A null pointer leaves the earlier value in place.
    untouched.setScannedObject(static_cast<const char *>(nullptr));
    EXPECT_STREQ(untouched.getAnsiScannedObject(""), "keep");
}

}  // namespace
