// CMutableString and the Latin-1 conversion helpers.
#include <gtest/gtest.h>

#include "CMutableString.h"

using joxsdk::AnsiStringToWString;
using joxsdk::CMutableString;
using joxsdk::strlower;
using joxsdk::WStringToAnsiString;

TEST(SdkMutableString, NarrowSetAnswersWide)
{
    CMutableString s("abc");
    EXPECT_STREQ(s.GetWideValue(), L"abc");
    EXPECT_EQ(s.GetLength(), 3u);
    EXPECT_FALSE(s.ContainsUnicode());
    EXPECT_FALSE(s.IsConversionLoss());
}

TEST(SdkMutableString, WideSetAboveLatin1NarrowsToQuestionMark)
{
    // The euro sign lies above U+00FF and narrows to '?', while U+00E9 stays as the single byte
    // 0xE9; one lost character sets both flags.
    CMutableString s(L"a\u20ACb\u00E9");
    EXPECT_STREQ(s.GetAnsiValue(), "a?b\xE9");
    EXPECT_TRUE(s.ContainsUnicode());
    EXPECT_TRUE(s.IsConversionLoss());
}

TEST(SdkMutableString, ContainsUnicodeConvertsOnDemand)
{
    CMutableString s(L"\u20AC");
    // The flag reports only narrowing already done; ContainsUnicode does the narrowing, after
    // which the loss shows.
    EXPECT_FALSE(s.IsConversionLoss());  // nothing narrowed yet
    EXPECT_TRUE(s.ContainsUnicode());
    EXPECT_TRUE(s.IsConversionLoss());
}

TEST(SdkMutableString, NullLeavesStringCleared)
{
    CMutableString s("x");
    // The cast picks the narrow overload; a null pointer empties both forms instead of keeping
    // "x".
    s.SetAnsiValue(static_cast<const char *>(nullptr));
    EXPECT_EQ(s.GetLength(), 0u);
    EXPECT_STREQ(s.GetAnsiValue(), "");
    EXPECT_STREQ(s.GetWideValue(), L"");
}

TEST(SdkMutableString, ExplicitLengthPadsAndCuts)
{
    CMutableString s;
    // A length longer than the text (5 against 3) pads with NUL characters, and a shorter one (2
    // against 6) cuts it.
    s.SetWideValue(L"abc", 5);
    EXPECT_EQ(s.GetLength(), 5u);
    const wchar_t *w = s.GetWideValue();
    EXPECT_EQ(w[2], L'c');
    EXPECT_EQ(w[3], L'\0');
    EXPECT_EQ(w[4], L'\0');
    s.SetAnsiValue("abcdef", 2);
    EXPECT_STREQ(s.GetAnsiValue(), "ab");
    EXPECT_STREQ(s.GetWideValue(), L"ab");
}

TEST(SdkMutableString, CopiesKeepExplicitLengthAndAreWide)
{
    CMutableString source;
    // The explicit length 5 carries through both copy construction and assignment.
    source.SetAnsiValue("abc", 5);
    CMutableString copy(source);
    EXPECT_EQ(copy.GetLength(), 5u);
    CMutableString assigned;
    assigned = source;
    EXPECT_EQ(assigned.GetLength(), 5u);
    EXPECT_STREQ(assigned.GetWideValue(), L"abc");
    EXPECT_FALSE(assigned.ContainsUnicode());  // wide-held, but nothing lost
}

TEST(SdkMutableString, AmendReplacesOnlyTheWideCache)
{
    CMutableString s(L"abc");
    // The new text has four characters, yet the length stays 3, because amending replaces only the
    // wide cache.
    s.AmendWideValue(L"xyz!");
    EXPECT_STREQ(s.GetWideValue(), L"xyz!");
    EXPECT_EQ(s.GetLength(), 3u);
}

TEST(SdkMutableString, FreeConversions)
{
    std::wstring wide(3, L'\0');
    AnsiStringToWString(std::string("\xFF"
                                    "ab"),
                        wide, 3);
    EXPECT_EQ(wide[0], static_cast<wchar_t>(0xFF));
    std::string narrow(2, '\0');
    bool loss = true;
    // U+0100 is the first character outside Latin-1, so it becomes '?' and sets loss; the ASCII
    // call after it resets loss to false.
    WStringToAnsiString(L"a\u0100", narrow, 2, loss);
    EXPECT_EQ(narrow, "a?");
    EXPECT_TRUE(loss);
    WStringToAnsiString(L"ab", narrow, 2, loss);
    EXPECT_FALSE(loss);
    char text[] = "MiXeD";
    strlower(text);
    EXPECT_STREQ(text, "mixed");
}
