// DwString: copy-on-write sharing, binary safety, searching and editing.
#include <gtest/gtest.h>

#include <cstring>

#include "mimekit/DwString.h"
#include "mimekit_print.h"

using mimekit::DwString;

// b and sub start out sharing a's buffer; each change must detach only the string that changes.
TEST(DwString, CopiesAndSubstringsNeverSeeEachOthersChanges)
{
    DwString a("hello world");
    DwString b = a;
    DwString sub = a.substr(6, 5);
    b.append("!");
    sub.ConvertToUpperCase();
    EXPECT_EQ(a, "hello world");
    EXPECT_EQ(b, "hello world!");
    EXPECT_EQ(sub, "WORLD");
    a.replace(0, 5, "HELLO");
    EXPECT_EQ(a, "HELLO world");
    EXPECT_EQ(b, "hello world!");
}

TEST(DwString, SubstringIsAViewWithItsOwnTerminator)
{
    DwString a("abcdef");
    DwString mid = a.substr(1, 3);
    // Equal pointers show that substr copied nothing.
    EXPECT_EQ(mid.data(), a.data() + 1);  // shares the buffer
    // mid does not end where the buffer ends, so c_str copies it rather than writing a NUL into
    // the shared buffer.
    EXPECT_STREQ(mid.c_str(), "bcd");     // NUL-terminated on request
    EXPECT_STREQ(a.c_str(), "abcdef");    // the buffer it shared is untouched
}

TEST(DwString, HoldsNulBytes)
{
    // The length-taking constructor keeps NULs; the const char * constructor would stop at the
    // first one.
    DwString s("a\0b\0c", 5);
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(s.find('b'), 2u);
    EXPECT_EQ(s.find(DwString("\0c", 2)), 3u);
    s.append(DwString("\0", 1));
    EXPECT_EQ(s.size(), 6u);
    EXPECT_EQ(s, DwString("a\0b\0c\0", 6));
    EXPECT_NE(s, DwString("a"));
}

TEST(DwString, Searching)
{
    // Offsets: "--b" at 0 and 5, CR at 3 and 10, LF at 4 and 11, so size() is 12.
    DwString s("--b\r\n--b--\r\n");
    EXPECT_EQ(s.find("--b"), 0u);
    EXPECT_EQ(s.find("--b", 1), 5u);
    EXPECT_EQ(s.rfind("--b"), 5u);
    // rfind with pos 4 takes only matches starting at or before 4, which leaves the one at 0.
    EXPECT_EQ(s.rfind("--b", 4), 0u);
    EXPECT_EQ(s.rfind('\n'), s.size() - 1);
    EXPECT_EQ(s.find("zz"), DwString::npos);
    EXPECT_EQ(s.find("--b", 100), DwString::npos);
    EXPECT_EQ(s.find_first_of("\r\n"), 3u);
    EXPECT_EQ(s.find_first_not_of("-"), 2u);
    EXPECT_EQ(s.find_last_of("b"), 7u);
    EXPECT_EQ(s.find_last_not_of("\r\n"), 9u);
    EXPECT_EQ(DwString().rfind("a"), DwString::npos);
}

TEST(DwString, EditingClampsPositionsPastTheEnd)
{
    DwString s("abc");
    s.insert(1, "XY");
    EXPECT_EQ(s, "aXYbc");
    // Position 100 is clamped to the end, so the text is appended.
    s.insert(100, "!");
    EXPECT_EQ(s, "aXYbc!");
    s.erase(1, 2);
    EXPECT_EQ(s, "abc!");
    // replace(3, 100, ...) on "abc!" replaces only the "!", since the length is clamped.
    s.replace(3, 100, "def");
    EXPECT_EQ(s, "abcdef");
    s.replace(1, 1, 3, 'z');
    EXPECT_EQ(s, "azzzcdef");
    s.truncate(3);
    EXPECT_EQ(s, "azz");
    s.truncate(10);
    EXPECT_EQ(s, "azz");
    EXPECT_EQ(s.substr(10), "");
    // Reading past the end answers NUL rather than failing.
    EXPECT_EQ(s[10], '\0');
    s.resize(5, '.');
    EXPECT_EQ(s, "azz..");
    // A string edited with a piece of itself.
    s.append(s);
    EXPECT_EQ(s, "azz..azz..");
    // The substring view "azz" matches bytes 0..2, so a right self-replace leaves the text
    // unchanged.
    s.replace(0, 3, s.substr(5, 3));
    EXPECT_EQ(s, "azz..azz..");
}

TEST(DwString, CaseAndWhiteSpaceHelpers)
{
    DwString s(" \tText/PLAIN \r\n");
    s.Trim();
    EXPECT_EQ(s, "Text/PLAIN");
    EXPECT_EQ(mimekit::DwStrcasecmp(s, "text/plain"), 0);
    // "Text/PLAIN" is a prefix of "text/plainx" and shorter, so it compares less.
    EXPECT_LT(mimekit::DwStrcasecmp(s, "text/plainx"), 0);
    EXPECT_EQ(mimekit::DwStrncasecmp(s, "TEXT/", 5), 0);
    s.ConvertToLowerCase();
    EXPECT_EQ(s, "text/plain");
    DwString blank("  \n");
    blank.Trim();
    EXPECT_TRUE(blank.empty());
}
