// Tests of the text holder: both forms of 8-bit and wide values, encoded
// words, and repeated initialisation.
#include <gtest/gtest.h>

#include <string>

#include "IJOXHeaderString.h"

namespace {

TEST(MorphtextHeaderString, EmptyHolderGivesEmptyTexts)
{
    IJOXHeaderString h;
    EXPECT_STREQ(h.GetAnsiValue(), "");
    EXPECT_STREQ(h.GetWideValue(), L"");
    // The cast selects the 8-bit overload, since a bare nullptr would match both SetValue
    // overloads; a null text must store the empty value.
    h.SetValue(static_cast<const char *>(nullptr));
    EXPECT_STREQ(h.GetAnsiValue(), "");
}

struct EightBitCase {
    const char *in;
    const wchar_t *wide;
};

class MorphtextEightBit : public ::testing::TestWithParam<EightBitCase> {};

TEST_P(MorphtextEightBit, KeepsBytesAndDecodesWideForm)
{
    IJOXHeaderString h;
    h.SetValue(GetParam().in);
    // The 8-bit form stays the exact input bytes even when encoded words are decoded for the wide
    // form.
    EXPECT_STREQ(h.GetAnsiValue(), GetParam().in);
    EXPECT_EQ(std::wstring(h.GetWideValue()), std::wstring(GetParam().wide));
}

// In the B case, "w6k=" decodes to the bytes C3 A9, which are U+00E9 in UTF-8. In the unterminated
// case, no "?=" follows, so parse_word fails and every byte is widened unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, MorphtextEightBit,
    ::testing::Values(EightBitCase{"plain.txt", L"plain.txt"},
                      EightBitCase{"caf\xe9", L"caf\u00e9"},                  // byte widened
                      EightBitCase{"=?iso-8859-1?Q?caf=E9?=", L"caf\u00e9"},  // Q word
                      EightBitCase{"=?UTF-8?B?w6k=?=", L"\u00e9"},            // B word
                      EightBitCase{"=?utf-8?q?a?= =?utf-8?q?b?=", L"ab"},     // blank between words dropped
                      EightBitCase{"x =?utf-8?q?a_b?= y", L"x a b y"},        // text around a word kept
                      EightBitCase{"=?no-such-charset?Q?a?=",
                                   L"=?no-such-charset?Q?a?="},                 // unknown charset stays
                      EightBitCase{"=?utf-8?Q?bad=Z?=", L"=?utf-8?Q?bad=Z?="},  // broken escape stays
                      EightBitCase{"=?utf-8?B?w6k", L"=?utf-8?B?w6k"}));        // unterminated stays

TEST(MorphtextHeaderString, WideValueKeepsLatin1AndMarksOthers)
{
    IJOXHeaderString h;
    // Code points below 256 survive into the 8-bit form; the test expects one "?" for each of the
    // two higher ones, which holds where wchar_t holds a whole code point.
    h.SetValue(L"a\u00e9\u20ac\U0001F600z");
    EXPECT_EQ(std::wstring(h.GetWideValue()), std::wstring(L"a\u00e9\u20ac\U0001F600z"));
    EXPECT_STREQ(h.GetAnsiValue(), "a\xe9??z");
}

TEST(MorphtextHeaderString, CopiesAreIndependent)
{
    IJOXHeaderString a;
    a.SetValue("one");
    // Changing the copy must leave the original untouched.
    IJOXHeaderString b(a);
    b.SetValue("two");
    EXPECT_STREQ(a.GetAnsiValue(), "one");
    a = b;
    EXPECT_STREQ(a.GetAnsiValue(), "two");
}

TEST(MorphtextLibrary, InitAndShutdownMayRepeat)
{
    // Shutting down first, initialising twice with different flags and shutting down twice must
    // all leave decoding working.
    ShutdownWideCODECLibrary();
    InitialiseWideCODECLibrary(3);
    InitialiseWideCODECLibrary(0);
    ShutdownWideCODECLibrary();
    ShutdownWideCODECLibrary();
    IJOXHeaderString h;
    h.SetValue("=?utf-8?q?ok?=");
    EXPECT_STREQ(h.GetWideValue(), L"ok");
}

}  // namespace
