/* mimecharset_test - the decoders' own rules: charset names, the chain's
 * selection and retry, the converters' edge cases, the Shift-JIS table and
 * its lifetime, the JIS conversions, ICU converters, header values and text
 * files.  Whole-text decoding against Python lives in the oracle test. */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "JPCode.h"
#include "MIMEHeaderDecoder.h"
#include "MIMEProtocolBasic.h"
#include "MIMEProtocolICU.h"
#include "MIMEProtocolJapanese.h"
#include "MIMEProtocolTextFile.h"

using joxsdk::CMutableString;

using namespace mimecharset;

namespace {

/* Part - a parsed part from its text (headers, empty line, body). */
std::unique_ptr<mimekit::DwBodyPart> Part(const std::string &text)
{
    // The part lives on the heap so its address stays fixed while protocols bound to it with
    // SetMessage refer to it; the Chain test compares GetMessagePart against this very pointer.
    auto part = std::make_unique<mimekit::DwBodyPart>(mimekit::DwString(text.data(), text.size()));
    // Parsed here once, so each test can read the headers and body as soon as Part returns.
    part->Parse();
    return part;
}

// Decoded texts are read to the length the protocol reports rather than to the first NUL, because
// some rows carry NUL characters that a C-string comparison would stop at.
std::wstring Wide(const wchar_t *text, unsigned n)
{
    return std::wstring(text, n);
}

/* Decoded - a header value decoded, read to its length. */
std::wstring Decoded(CMIMEProtocolHeaderDecoder &decoder)
{
    // The header decoder also reports its length separately, so the wide result is read to
    // DecodedLength and not to its first NUL.
    const wchar_t *text = decoder.DecodeHeaderString();
    return std::wstring(text, decoder.DecodedLength());
}

/* FakeProtocol - answers as told and counts the questions. */
class FakeProtocol : public CMIMEProtocol {
public:
    // Each flag sets one answer: whether the part is offered as narrow text, as wide text, and
    // whether decoding throws the conversion error that makes the chain move on.
    FakeProtocol(bool ascii, bool unicode, bool throws, std::string text)
        : m_ascii(ascii), m_unicode(unicode), m_throws(throws), m_text(std::move(text))
    {}
    // Both forms have the narrow text's length, so Size is right after either DecodeBodyASCII or
    // DecodeBodyUnicode.
    unsigned Size() override { return static_cast<unsigned>(m_text.size()); }
    // The comma operator counts the question before returning the fixed answer; the Chain tests
    // read these counters to see which protocols were asked, and how often.
    bool CanDecodeUnicode() override { return ++unicodeAsked, m_unicode; }
    bool CanDecodeASCII() override { return ++asciiAsked, m_ascii; }
    const wchar_t *DecodeBodyUnicode() override
    {
        // A throwing fake stands for a decoder that recognised the part but failed on it.
        if (m_throws)
            throw CBadMIMEConversionException();
        // The wide text is widened char by char from the narrow one; the tests give it ASCII texts
        // only.
        m_wide.assign(m_text.begin(), m_text.end());
        return m_wide.c_str();
    }
    const char *DecodeBodyASCII() override
    {
        if (m_throws)
            throw CBadMIMEConversionException();
        return m_text.c_str();
    }
    bool m_ascii, m_unicode, m_throws;
    std::string m_text;
    std::wstring m_wide;
    int asciiAsked = 0, unicodeAsked = 0;
};

}  // namespace

// Rows trace the name rules: no Content-Type gives the unspecified marker, text/plain without a
// usable charset gets the TEXT/PLAIN prefix, text/html defaults to us-ascii, a non-text type gives
// the empty name, and with two charset parameters the last one wins, lowercased and unquoted.
TEST(CharsetName, FromTheContentTypeField)
{
    struct {
        const char *headers;
        const char *name;
    } rows[] = {
        {"X-Other: 1\n", ">unspecified<"},
        {"Content-Type: text/plain\n", "TEXT/PLAIN >unspecified<"},
        {"Content-Type: text/plain; charset=\"\"\n", "TEXT/PLAIN >unspecified<"},
        {"Content-Type: text/html\n", "us-ascii"},
        {"Content-Type: application/octet-stream; charset=utf-8\n", ""},
        {"Content-Type: text/plain; charset=UTF-8; CHARSET=Shift_JIS\n", "shift_jis"},
        {"Content-Type: TEXT/Plain; Charset=\"ISO-2022-JP\"\n", "iso-2022-jp"},
    };
    for (const auto &row : rows) {
        // The leading newline ends the header block, so "body" is the whole body.
        auto part = Part(std::string(row.headers) + "\nbody");
        CMIMEProtocolDefault p;
        p.SetMessage(*part);
        EXPECT_EQ(p.GetCharSetName(), row.name) << row.headers;
    }
}

// Only the codes 5 and 6 change the text here: 5 turns "=3D" into "=" and 6 turns "YWJj" into
// "abc"; codes 0 to 4 return the input unchanged.
TEST(CharsetName, TransferDecodingOnlyUndoesQuotedPrintableAndBase64)
{
    CMIMEProtocolDefault p;
    for (int enc : {0, 1, 2, 3, 4})
        EXPECT_EQ(p.DecodeContentEncoding("a=3Db", enc), "a=3Db");
    EXPECT_EQ(p.DecodeContentEncoding("a=3Db", 5), "a=b");
    EXPECT_EQ(p.DecodeContentEncoding("YWJj", 6), "abc");
}

// The default protocol accepts anything textual the US-ASCII one does, plus other single-byte
// labels such as windows-1252; neither accepts utf-16, nor a non-text type even when it is
// labelled us-ascii.
TEST(AsciiProtocols, AcceptWhatTheirLabelsAllow)
{
    struct {
        const char *headers;
        bool usAscii, plain;
    } rows[] = {
        {"", true, true},
        {"Content-Type: text/plain; charset=iso-8859-1\n", true, true},
        {"Content-Type: text/plain; charset=us-ascii\n", true, true},
        {"Content-Type: text/plain; charset=windows-1252\n", false, true},
        {"Content-Type: text/plain; charset=utf-16\n", false, false},
        {"Content-Type: image/gif; charset=us-ascii\n", false, false},
    };
    for (const auto &row : rows) {
        auto part = Part(std::string(row.headers) + "\nbody");
        CMIMEProtocolUS_ASCII ascii;
        CMIMEProtocolDefault plain;
        ascii.SetMessage(*part);
        plain.SetMessage(*part);
        EXPECT_EQ(ascii.CanDecodeASCII(), row.usAscii) << row.headers;
        EXPECT_EQ(plain.CanDecodeASCII(), row.plain) << row.headers;
    }
}

// Every test in this fixture starts from the same image part and decoder, so only the fakes a test
// appends can answer.
class Chain : public ::testing::Test {
protected:
    // An image part: no protocol of the real chain recognises it, so only
    // the fakes appended here answer.
    void SetUp() override
    {
        part = Part("Content-Type: image/png\n\nxx");
        decoder.SetMessage(*part);
    }
    // The pointer is returned so a test can read a fake's counters after handing it to the
    // decoder.
    FakeProtocol *Add(bool ascii, bool unicode, bool throws, const char *text)
    {
        auto *p = new FakeProtocol(ascii, unicode, throws, text);
        decoder.AddProtocol(p);
        return p;
    }
    std::unique_ptr<mimekit::DwBodyPart> part;
    CCompositeMessageDecoder decoder{true};
};

// The "none" fake is passed over, "first" is chosen ahead of "second", and Size reports 5, the
// length of "first".
TEST_F(Chain, TheFirstProtocolThatRecognisesThePartDecodesIt)
{
    Add(false, false, false, "none");
    Add(true, true, false, "first");
    Add(true, true, false, "second");
    ASSERT_TRUE(decoder.CanDecodeASCII());
    EXPECT_STREQ(decoder.DecodeBodyASCII(), "first");
    EXPECT_EQ(decoder.Size(), 5u);
    EXPECT_EQ(decoder.GetMessagePart(), part.get());
}

// Trace: CanDecodeASCII picks b, since a refuses narrow text; CanDecodeUnicode then asks b first,
// b says no, and the walk restarts from a, so each is asked exactly once more.
TEST_F(Chain, TheChosenProtocolIsAskedFirstAndTheWalkRestartsWhenItSaysNo)
{
    FakeProtocol *a = Add(false, true, false, "a");
    FakeProtocol *b = Add(true, false, false, "b");
    ASSERT_TRUE(decoder.CanDecodeASCII());  // chooses b
    int aAsked = a->unicodeAsked;
    ASSERT_TRUE(decoder.CanDecodeUnicode());  // b says no: a from the start
    EXPECT_EQ(b->unicodeAsked, 1);
    EXPECT_EQ(a->unicodeAsked, aAsked + 1);
    EXPECT_STREQ(decoder.DecodeBodyUnicode(), L"a");
}

// DecodeBodyASCII runs without a prior CanDecode call: the first fake throws, the second does not
// recognise the part, and "later" decodes it; retrying past "later" reaches the end of the chain,
// throws, and leaves Size at zero.
TEST_F(Chain, AFailingProtocolHandsThePartOnAndTheEndOfTheChainThrows)
{
    Add(true, true, true, "throws");
    Add(false, false, false, "skipped");
    Add(true, true, false, "later");
    EXPECT_STREQ(decoder.DecodeBodyASCII(), "later");
    EXPECT_STREQ(decoder.DecodeBodyUnicode(), L"later");
    EXPECT_THROW(decoder.TryDecodeNextBodyASCII(), CBadMIMEConversionException);
    EXPECT_EQ(decoder.Size(), 0u);
}

// When nothing recognises the part, both decode calls throw the same conversion error, and its
// message text is fixed.
TEST_F(Chain, NoProtocolRecognisingThePartIsAConversionError)
{
    Add(false, false, false, "none");
    EXPECT_FALSE(decoder.CanDecodeASCII());
    EXPECT_EQ(decoder.Size(), 0u);
    EXPECT_THROW(decoder.DecodeBodyUnicode(), CBadMIMEConversionException);
    try {
        decoder.DecodeBodyASCII();
        FAIL();
    } catch (const CBadMIMEConversionException &e) {
        EXPECT_STREQ(e.GetMessageA(),
                     "Error in attempt to convert MIME text, badly formed or unrecognised encoding");
    }
}

TEST(Converters, UTF8WellFormedOnly)
{
    // Literals such as "A\x7F" "B" are split because a hex escape takes every hex digit after it,
    // so "\x7FB" would be a single escape.
    struct {
        std::string in;
        bool ok;
        std::wstring out;
    } rows[] = {
        {"\xE6\x97\xA5", true, L"\u65E5"},
        {"\xC3\xA9", true, L"\u00E9"},
        {"A\x7F"
         "B",
         true,
         L"A\x7F"
         L"B"},
        {std::string("a\0b", 3), true, std::wstring(L"a\0b", 3)},
        {"\xF0\x9F\x98\x80", true, L"\U0001F600"},
        {"\x80", false, L""},
        {"\xC0\xAF", false, L""},      // overlong
        {"\xED\xA0\x80", false, L""},  // surrogate
        {"\xE6\x97", false, L""},      // cut short
        {"\xE6"
         "A"
         "\xA5",
         false, L""},                      // bad continuation
        {"\xF4\x90\x80\x80", false, L""},  // beyond U+10FFFF
    };
    // Only well-formed input converts: overlong forms, encoded surrogates, cut-off sequences, bad
    // continuation bytes and code points above U+10FFFF all return false, while NUL and DEL are
    // accepted.
    for (const auto &row : rows) {
        std::wstring out;
        EXPECT_EQ(CMIMEProtocolUTF8::DecodeUTF8(row.in.data(), row.in.size(), out), row.ok) << row.in;
        if (row.ok) {
            EXPECT_EQ(out, row.out);
        }
    }
}

// The rows show that "+-" stands for a literal plus, a zero unit is dropped, surrogate pairs are
// joined, a lone high surrogate becomes U+FFFD, and a "+" not followed by base64 simply ends the
// shift.
TEST(Converters, UTF7)
{
    struct {
        std::string in;
        std::wstring out;
    } rows[] = {
        {"Hi Mom -+Jjo--!", L"Hi Mom -\u263A-!"},
        {"A+-B", L"A+B"},
        {"+AGEAYgBj-", L"abc"},
        {"+AAAAQQ-", L"A"},           // zero unit dropped
        {"+2D3eAA-", L"\U0001F600"},  // surrogate pair joined
        {"+2D0-x", L"\uFFFDx"},       // lone high surrogate
        {"a+", L"a"},
        {"a+!b", L"a!b"},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const auto &row : rows)
        EXPECT_EQ(CMIMEProtocolUTF7::ConvertFromUTF7(row.in), row.out) << row.in;
    // An incomplete base64 run and any byte above 0x7F are conversion errors rather than partial
    // results.
    EXPECT_THROW(CMIMEProtocolUTF7::ConvertFromUTF7("+AG-"), CBadMIMEConversionException);
    EXPECT_THROW(CMIMEProtocolUTF7::ConvertFromUTF7("caf\xE9"), CBadMIMEConversionException);
}

// Repeated decoding returns the same pointer until SetMessage binds another part, and then the
// text is that new part's.
TEST(Converters, WideResultsAreKeptUntilRebound)
{
    auto first = Part("Content-Type: text/plain; charset=utf-8\n\nabc");
    auto second = Part("Content-Type: text/plain; charset=utf-8\n\nxyz");
    CMIMEProtocolUTF8 p;
    p.SetMessage(*first);
    const wchar_t *text = p.DecodeBodyUnicode();
    EXPECT_EQ(p.DecodeBodyUnicode(), text);
    // A UTF-8 protocol offers no narrow form, so asking for one throws.
    EXPECT_THROW(p.DecodeBodyASCII(), CBadMIMEConversionException);
    p.SetMessage(*second);
    EXPECT_STREQ(p.DecodeBodyUnicode(), L"xyz");
}

// The table is built explicitly and then counted: 9206 pairs, with the empty input converting
// successfully.
TEST(ShiftJIS, TableFromCodePage932WithoutDuplicates)
{
    ConstructSJISTable();
    SJISTable *table = SJISTable::Instance();
    ASSERT_NE(table, nullptr);
    std::wstring out;
    ASSERT_TRUE(CreateSJISToWide("", 0, out));
    EXPECT_EQ(table->PairCount(), 9206u);
    struct {
        std::string in;
        std::wstring out;
    } rows[] = {
        {"\x93\xFA\x96\x7B", L"\u65E5\u672C"},
        {"\x82\xA0", L"\u3042"},
        {"\xB1", L"\uFF71"},
        {"\x5C\x7E", L"\\~"},
        {"\xA0", L"\uF8F0"},
        {"\xF0\x40", L"\uE000"},
        {"\xF9\xFC", L"\uE757"},
        {"\x81\x60", L"\uFF5E"},
        {"\x81\x5F", L"\uFF3C"},
        {"\x81\x7C", L"\uFF0D"},
        {"\x81\xCA", L"\uFFE2"},
        {"\x87\x40", L"\u2460"},
        {"\xFA\x40", L"\u2170"},
        {"\xFC\x4B", L"\u9ED1"},
        {"\x80\xFD\xFE\xFF", L"\x80\uF8F1\uF8F2\uF8F3"},
        // Unmapped pairs and a lead byte at the end no longer end the text.
        {"A\xED\x40"
         "B",
         L"A\uFFFD@B"},
        {"A\x87\x90", L"A\uFFFD\uFFFD"},
        {"A\x81", L"A\uFFFD"},
        {std::string("A\0B", 3), std::wstring(L"A\0B", 3)},
    };
    // In the default mode an unmapped pair becomes U+FFFD and its trail byte is read again on its
    // own, hence "@" in the first such row; a lead byte left at the end also becomes U+FFFD.
    for (const auto &row : rows) {
        ASSERT_TRUE(CreateSJISToWide(row.in.data(), row.in.size(), out));
        EXPECT_EQ(out, row.out);
    }
    // With the strict flag those same inputs fail instead, which is what lets the text-file
    // protocol fall back to Latin-1.
    EXPECT_FALSE(CreateSJISToWide("A\xED\x40", 3, out, true));
    EXPECT_FALSE(CreateSJISToWide("A\x81", 2, out, true));
    DestroySJISTable();
}

// Without a holder, each conversion builds the table and drops it again; while a CMIMEProtocolSJIS
// exists the reference count is 1 and the table is built once for every call, and it is gone again
// once the holder is destroyed.
TEST(ShiftJIS, TableLivesWhileHeldAndIsBuiltOncePerInstance)
{
    ASSERT_EQ(SJISTable::RefCount(), 0);
    std::wstring out;
    CreateSJISToWide("\x82\xA0", 2, out);
    EXPECT_EQ(SJISTable::Instance(), nullptr);  // built and discarded for the call
    {
        CMIMEProtocolSJIS holder;
        EXPECT_EQ(SJISTable::RefCount(), 1);
        CreateSJISToWide("\x82\xA0", 2, out);
        CreateSJISToWide("\x82\xA0", 2, out);
        ASSERT_NE(SJISTable::Instance(), nullptr);
        EXPECT_EQ(SJISTable::Instance()->BuildCount(), 1u);
    }
    EXPECT_EQ(SJISTable::RefCount(), 0);
    EXPECT_EQ(SJISTable::Instance(), nullptr);
}

TEST(ShiftJIS, ProtocolsAcceptTheirLabelsOnly)
{
    struct {
        const char *charset;
        // The index matches the order of the array "all" below.
        int which;  // 0 SJIS, 1 JIS, 2 ISO-2022-JP, 3 EUC-JP, -1 none
    } rows[] = {{"Shift_JIS", 0}, {"x-sjis", -1},     {"csShiftJIS", -1},
                {"jis", 1},       {"ISO-2022-JP", 2}, {"EUC-JP", 3}};
    // Each protocol accepts only its own exact label; aliases such as x-sjis and csShiftJIS are
    // refused by all four, and none of them offers narrow text.
    for (const auto &row : rows) {
        auto part = Part(std::string("Content-Type: text/plain; charset=") + row.charset + "\n\nx");
        CMIMEProtocolSJIS sjis;
        CMIMEProtocolJIS jis;
        CMIMEProtocolISO2022jp iso;
        CMIMEProtocolEUC euc;
        CMIMEProtocol *all[] = {&sjis, &jis, &iso, &euc};
        for (int i = 0; i < 4; ++i) {
            all[i]->SetMessage(*part);
            EXPECT_EQ(all[i]->CanDecodeUnicode(), i == row.which) << row.charset << " " << i;
            EXPECT_FALSE(all[i]->CanDecodeASCII());
        }
    }
}

TEST(ShiftJIS, EUCAndJISBodies)
{
    std::wstring out;
    ASSERT_TRUE(CreateEUCToWide("\xA4\xA2", 2, out));
    EXPECT_EQ(out, L"\u3042");
    ASSERT_TRUE(CreateEUCToWide("\x8E\xB1", 2, out));
    EXPECT_EQ(out, L"\uFF71");
    ASSERT_TRUE(CreateEUCToWide("\x8F\xA2\xAF", 3, out));
    EXPECT_EQ(out, L"??");
    EXPECT_FALSE(CreateEUCToWide("\xA4", 1, out));

    auto part = Part("Content-Type: text/plain; charset=euc-jp\n\nA\xA4");
    CMIMEProtocolEUC euc;
    euc.SetMessage(*part);
    // The protocol turns that failure into the conversion error and leaves Size at zero.
    EXPECT_THROW(euc.DecodeBodyUnicode(), CBadMIMEConversionException);
    EXPECT_EQ(euc.Size(), 0u);

    auto iso = Part("Content-Type: text/plain; charset=iso-2022-jp\n\n\x1B$BF|K\\\x1B(B");
    CMIMEProtocolISO2022jp jp;
    jp.SetMessage(*iso);
    EXPECT_STREQ(jp.DecodeBodyUnicode(), L"\u65E5\u672C");
}

// The rows show that lower-case final escape bytes are accepted, that an escape cut off at the end
// is copied as it stands, and that a failed conversion produces no result.
TEST(JPCode, Conversions)
{
    enum { JIS2SJIS, EUC2JIS, SJIS2JIS };
    struct {
        int how;
        std::string in;
        bool ok;
        std::string out;
    } rows[] = {
        {JIS2SJIS, "\x1B$BF|K\\\x1B(B", true, "\x93\xFA\x96\x7B"},
        {JIS2SJIS, "\x1B$bF|K\\\x1B(b", true, "\x93\xFA\x96\x7B"},
        {JIS2SJIS, "\x1B(B\x1B$B$\"", true, "\x82\xA0"},
        {JIS2SJIS, "ab\x1B$", true, "ab\x1B$"},
        {JIS2SJIS, "\x1B(I1", true, "\xB1"},
        {JIS2SJIS,
         "\x1B\x0F"
         "1\x1B\x0E"
         "A",
         true,
         "\xB1"
         "A"},
        {EUC2JIS,
         "\xA4\xA2"
         "A",
         true, "\x1B$B$\"\x1B(BA"},
        {EUC2JIS, "\x8E\xB1", true, "\x1B(I1\x1B(B"},
        {EUC2JIS, "\x8F\xA2\xAF", true, "??"},
        {EUC2JIS, "\xA4", false, ""},
        {SJIS2JIS, "\xB6\xDE", true, "\x1B$B%,\x1B(B"},
        {SJIS2JIS, "\xB1\xDE", true, "\x1B$B%\"!+\x1B(B"},
        {SJIS2JIS, "\x81", false, ""},
    };
    for (const auto &row : rows) {
        CJPCode code;
        bool ok = row.how == JIS2SJIS  ? code.CvJIStoSJIS(row.in.data(), row.in.size())
                  : row.how == EUC2JIS ? code.CvEUCtoJIS(row.in.data(), row.in.size())
                                       : code.CvSJIStoJIS(row.in.data(), row.in.size());
        EXPECT_EQ(ok, row.ok) << row.in;
        if (ok) {
            EXPECT_EQ(std::string(code.GetResultPt(), code.GetResultSize()), row.out) << row.in;
            // Each successful result is NUL-terminated just past its reported size.
            EXPECT_EQ(code.GetResultPt()[code.GetResultSize()], '\0');
        }
    }
}

TEST(JPCode, BufferAndByteTests)
{
    // "abc" and its NUL fill the four bytes exactly, so adding "d" has to grow the buffer.
    CCodeMem mem;
    ASSERT_TRUE(mem.InitMem(4));
    ASSERT_TRUE(mem.MemAdd("abc", 3));  // exactly full with its NUL
    ASSERT_TRUE(mem.MemAdd("d", 1));
    EXPECT_GT(mem.GetCapacity(), 4u);
    EXPECT_STREQ(mem.GetResultPt(), "abcd");
    // IsLowerSJIS checks whether the byte at the given index is the trail byte of a pair: index 1
    // is, while index 0, the lead byte, and index 2, the ASCII byte after the pair, are not.
    EXPECT_TRUE(IsLowerSJIS("\x82\xA0"
                            "A",
                            1));
    EXPECT_FALSE(IsLowerSJIS("\x82\xA0"
                             "A",
                             2));
    EXPECT_FALSE(IsLowerSJIS("\x82\xA0"
                             "A",
                             0));
    // CheckJISStr accepts printable ASCII and rejects 0x7F.
    EXPECT_TRUE(CheckJISStr("abc", 3));
    EXPECT_FALSE(CheckJISStr("a\x7F", 2));
}

// Converters are opened by charset name and cached: a second windows-1251 part reuses the first
// converter, so the count stays at 1.
TEST(ICU, ConvertersAreOpenedByNameAndKept)
{
    ASSERT_TRUE(CMIMEProtocolIBMICU::CheckICUInstalledOK());
    auto ru1 = Part("Content-Type: text/plain; charset=windows-1251\n\n\xCF\xF0\xE8\xE2\xE5\xF2");
    auto ru2 = Part("Content-Type: text/plain; charset=windows-1251\n\n\xEC\xE8\xF0");
    CMIMEProtocolIBMICU icu;
    icu.SetMessage(*ru1);
    ASSERT_TRUE(icu.CanDecodeUnicode());
    EXPECT_FALSE(icu.CanDecodeASCII());
    EXPECT_THROW(icu.DecodeBodyASCII(), CBadMIMEConversionException);
    EXPECT_STREQ(icu.DecodeBodyUnicode(), L"Привет");
    EXPECT_EQ(icu.Size(), 6u);
    icu.SetMessage(*ru2);
    ASSERT_TRUE(icu.CanDecodeUnicode());
    EXPECT_EQ(icu.CachedConverters(), 1u);
    EXPECT_STREQ(icu.DecodeBodyUnicode(), L"мир");

    std::string tooLong(51, 'a');
    // An unknown name and a 51-character name are both refused without adding to the cache.
    for (const std::string &name : {std::string("x-no-such-charset"), tooLong}) {
        auto part = Part("Content-Type: text/plain; charset=" + name + "\n\nabc");
        icu.SetMessage(*part);
        EXPECT_FALSE(icu.CanDecodeUnicode()) << name;
        EXPECT_EQ(icu.CachedConverters(), 1u);
    }
    // A part that is not text is refused rather than decoded with some default converter.
    auto image = Part("Content-Type: image/png\n\n\x89PNG");
    icu.SetMessage(*image);
    EXPECT_FALSE(icu.CanDecodeUnicode());  // not "the default converter"

    // An empty body still decodes, to an empty text with size zero.
    auto empty = Part("Content-Type: text/plain; charset=koi8-r\n\n");
    icu.SetMessage(*empty);
    ASSERT_TRUE(icu.CanDecodeUnicode());
    EXPECT_STREQ(icu.DecodeBodyUnicode(), L"");
    EXPECT_EQ(icu.Size(), 0u);
}

// On failure the output keeps its earlier value, as "kept" shows; an empty input succeeds even
// under an unknown charset and empties the output.
TEST(ICU, DecodeCharsetConvertsOneText)
{
    CMutableString out(L"kept");
    EXPECT_TRUE(CMIMEProtocolIBMICU::DecodeCharset("\xEC\xE8\xF0", "windows-1251", &out));
    EXPECT_STREQ(out.GetWideValue(), L"мир");
    out.SetWideValue(L"kept");
    EXPECT_FALSE(CMIMEProtocolIBMICU::DecodeCharset("abc", "x-no-such-charset", &out));
    EXPECT_FALSE(CMIMEProtocolIBMICU::DecodeCharset("abc", std::string(51, 'a').c_str(), &out));
    EXPECT_FALSE(CMIMEProtocolIBMICU::DecodeCharset(nullptr, "utf-8", &out));
    EXPECT_STREQ(out.GetWideValue(), L"kept");
    EXPECT_TRUE(CMIMEProtocolIBMICU::DecodeCharset("", "x-no-such-charset", &out));
    EXPECT_STREQ(out.GetWideValue(), L"");
}

// A simple header is left for the caller to widen and is never decoded; whitespace between
// adjacent encoded words is removed, an unfinished encoded word stays as written, and a raw 8-bit
// value is decoded only when a default charset is given.
TEST(HeaderDecoder, ValuesDecodeToWideText)
{
    struct {
        const char *value;
        const char *charset;
        bool simple;
        std::wstring out;
    } rows[] = {
        {"=?x?Q?a?=", "", true, L""},
        {"=?utf-8?B?w6k=?=", "", false, L"\u00E9"},
        {"=?iso-8859-1?Q?a_b?=", "", false, L"a b"},
        // White space between adjacent words goes (RFC 2047); elsewhere it stays.
        {"=?utf-8?Q?a?= =?utf-8?Q?b?=\t\r\n =?utf-8?Q?c?=", "", false, L"abc"},
        {"x =?utf-8?Q?a?= y =?utf-8?Q?b?= z", "", false, L"x a y b z"},
        {"Subject =?nocharset", "", false, L"Subject =?nocharset"},
        {"Re: =?utf-8?Q?ab?cd", "", false, L"Re: ab?c"},
        {"=?utf-8?Q?a?= =?bad", "", false, L"a =?bad"},
        {"\x1B$BF|\x1B(B", "", false, L"\u65E5"},
        {"\x1B(Bplain text", "", false, L"plain text"},
        {"a+AGEAYgBj-b", "", false, L"aabcb"},
        {"Q+A - notes", "", true, L""},
        {"a+-b", "", false, L"a+b"},
        {"5+3-2", "", false, L"5+3-2"},  // not UTF-7 after all: kept as written
        {"\xCF\xF0\xE8\xE2\xE5\xF2", "windows-1251", false, L"Привет"},
        {"\xCF\xF0\xE8\xE2\xE5\xF2", "", true, L""},
        {"=?utf-8?Q?=E6=97=A5?= \x1B$BF|\x1B(B", "", false, L"\u65E5 \x1B$BF|\x1B(B"},
    };
    // Only non-simple rows are decoded, so the expected text of the simple rows is unused.
    for (const auto &row : rows) {
        CMIMEProtocolHeaderDecoder decoder(row.value, row.charset);
        EXPECT_EQ(decoder.IsSimpleHeader(), row.simple) << row.value;
        if (!row.simple) {
            EXPECT_EQ(Decoded(decoder), row.out) << row.value;
        }
    }
}

TEST(HeaderDecoder, EncodedWordSections)
{
    // A Q-encoded word longer than the usual 75-character limit is still decoded whole.
    std::string longQ = "=?us-ascii?Q?" + std::string(76, '_') + "?=";
    CMIMEProtocolHeaderDecoder decoder(longQ.c_str(), nullptr);
    EXPECT_EQ(Decoded(decoder), std::wstring(76, L'_'));

    std::string value = "=?UTF-8?q?x_y?= rest";
    CEncodedHeaderTriplet word(value, 0);
    // 15 is the length of "=?UTF-8?q?x_y?=", the encoded word up to its closing "?=".
    EXPECT_EQ(word.SeparateSections(), 15u);
    EXPECT_EQ(word.Charset(), "UTF-8");
    // The encoding letter is reported upper-case, while the charset keeps its original case.
    EXPECT_EQ(word.Encoding(), 'Q');
    // Underscores in the Q text are rewritten as "=20", so the quoted-printable decoding of the
    // part yields spaces.
    EXPECT_EQ(word.RawValue(), "x=20y");
    mimekit::DwBodyPart &part = word.GetAsMessagePart();
    CMIMEProtocolDefault plain;
    plain.SetMessage(part);
    // Read back through the part, the charset name comes out lowercased and the body decodes to "x
    // y".
    EXPECT_EQ(plain.GetCharSetName(), "utf-8");
    EXPECT_STREQ(plain.DecodeBodyASCII(), "x y");
}

TEST(HeaderDecoder, EmbeddedTextIdentifier)
{
    // A full UTF-8 mark is needed; two of its three bytes are not enough.
    EXPECT_TRUE(CEmbeddedTextIdentifier("\xEF\xBB\xBF"
                                        "abc")
                    .ContainsUTF8File());
    EXPECT_FALSE(CEmbeddedTextIdentifier("\xEF\xBB").ContainsUTF8File());
    EXPECT_TRUE(CEmbeddedTextIdentifier("\xFE\xFF", 2).ContainsUnicodeBigFile());
    EXPECT_TRUE(CEmbeddedTextIdentifier("\xFF\xFE", 2).ContainsUnicodeLittleFile());
    // ESC $ @ counts as JIS, while an ESC [ sequence does not.
    EXPECT_TRUE(CEmbeddedTextIdentifier("x \x1B$@ y").ContainsJis());
    EXPECT_FALSE(CEmbeddedTextIdentifier("x \x1B[0m y").ContainsJis());
    // "C++ rocks -ok" contains no UTF-7 run; in "a+b c+AGE-" the first one starts at index 5, the
    // "+" after "c", so "+b" is passed over.
    EXPECT_EQ(CEmbeddedTextIdentifier::FindFirstUTF7("C++ rocks -ok", 0, std::string_view::npos),
              std::string_view::npos);
    EXPECT_EQ(CEmbeddedTextIdentifier::FindFirstUTF7("a+b c+AGE-", 0, std::string_view::npos), 5u);
    // The whole body is looked into, past a NUL byte.
    std::string withNul("a\0\x1B$B", 5);
    // The length form looks into the whole buffer, past the NUL at index 1.
    EXPECT_TRUE(CEmbeddedTextIdentifier(withNul.data(), withNul.size()).ContainsJis());
}

// An untyped body with embedded JIS is decoded through a delegate: "Hello " plus one kanji is 7
// wide characters.
TEST(TextFiles, UntypedAndLabelledBodies)
{
    auto jis = Part("X-A: 1\n\nHello \x1B$BF|\x1B(B");
    CMIMEProtocolExtraASCII extra;
    extra.SetMessage(*jis);
    EXPECT_TRUE(extra.CanDecodeUnicode());
    EXPECT_FALSE(extra.CanDecodeASCII());
    EXPECT_STREQ(extra.DecodeBodyUnicode(), L"Hello \u65E5");
    EXPECT_EQ(extra.Size(), 7u);

    // A uuencoded body is not tested for embedded text, so the same protocol then offers it as
    // narrow text.
    auto uu = Part("X-A: 1\n\nbegin 644 f\nM+AGE-\n`\nend\n");
    extra.SetMessage(*uu);
    EXPECT_FALSE(extra.CanDecodeUnicode());
    EXPECT_TRUE(extra.CanDecodeASCII());

    // A part labelled us-ascii is not a text file, so even JIS bytes in it go the narrow way.
    auto ascii = Part("Content-Type: text/plain; charset=us-ascii\n\n\x1B$BF|\x1B(B");
    CMIMEProtocolTextFile text;
    text.SetMessage(*ascii);
    EXPECT_FALSE(text.IsTextFile());
    EXPECT_FALSE(text.CanDecodeUnicode());
    EXPECT_TRUE(text.CanDecodeASCII());
}

// The rows show that a UTF-16 mark stays as U+FEFF, a final odd byte is dropped, a marked UTF-8
// body keeps its mark, and bodies that are not strict Shift-JIS are widened byte by byte as
// Latin-1, NULs and mark bytes included.
TEST(TextFiles, TextPlainWithoutCharset)
{
    struct {
        std::string body;
        std::wstring out;
    } rows[] = {
        {std::string("\xFF\xFE"
                     "A\0B\0",
                     6),
         L"\uFEFFAB"},
        {std::string("\xFF\xFE"
                     "A\0B",
                     5),
         L"\uFEFFA"},
        {std::string("\xFE\xFF\0A", 4), L"\uFEFFA"},
        {"\xEF\xBB\xBF\xC3\xA9", L"\uFEFF\u00E9"},
        {"plain 7-bit \\ ~", L"plain 7-bit \\ ~"},
        {"\x93\xFA\x96\x7B", L"\u65E5\u672C"},
        // Not Shift-JIS: read as Latin-1 rather than cut at "caf".
        {"caf\xE9 au lait", L"caf\u00E9 au lait"},
        {std::string("caf\xE9\0 au", 8), std::wstring(L"caf\u00E9\0 au", 8)},
        // A marked UTF-8 file that is not UTF-8 falls back to Latin-1 too.
        {"\xEF\xBB\xBF\xE9t\xE9", L"\u00EF\u00BB\u00BF\u00E9t\u00E9"},
    };
    for (const auto &row : rows) {
        // Each row gets a fresh protocol, so no cached test result or delegate carries over from
        // the row before.
        auto part = Part("Content-Type: text/plain\n\n" + row.body);
        CMIMEProtocolTextFile text;
        text.SetMessage(*part);
        ASSERT_TRUE(text.IsTextFile());
        ASSERT_TRUE(text.CanDecodeUnicode());
        EXPECT_FALSE(text.CanDecodeASCII());
        const wchar_t *out = text.DecodeBodyUnicode();
        // The text is read to Size because some expected results contain a NUL.
        EXPECT_EQ(Wide(out, text.Size()), row.out);
    }
}
