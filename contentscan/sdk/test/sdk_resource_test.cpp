// JOXResourceTable, JOXMiniXML and GetOSLanguage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "JOXResourceTable.h"

using joxsdk::GetOSLanguage;
using joxsdk::JOXMiniXML;
using joxsdk::JOXResourceTable;
using joxsdk::wStrToAnsiStr;

namespace {

// Each test gets a fresh temporary directory, removed afterwards; Write overwrites the same
// res.xml on every call.
class ResourceFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/sdk_resource_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Write(const std::string &text)
    {
        std::string path = (m_dir / "res.xml").string();
        std::ofstream(path) << text;
        return path;
    }
    std::filesystem::path m_dir;
};

char kVersion[] = "1.1";

// Holds an entry outside any table, two tables sharing ids, entities, valid multibyte text and
// malformed byte sequences.
const char kSample[] = "<?xml version=\"1.0\"?>\n"
                       "<resources>\n"
                       "<resourceversion value=\"1.1\"/>\n"
                       "<ResourceValue id=\"ERR_NOMEMORY\" value=\"outside\"/>\n"
                       "<resourcetable name=\"Plugins\">\n"
                       "<resourcevalue id=\"PL_MODNAME\" value=\"Loader\"/>\n"
                       "<resourcevalue id=\"DUP\" value=\"\"/>\n"
                       "<resourcevalue id=\"EMPTYHIT\" value=\"\"/>\n"
                       "<resourcevalue id=\"ENT\" value=\"a &lt; b &amp;lt; x&#x41;y &quot;q&quot;\"/>\n"
                       "<resourcevalue id=\"UTF\" value=\"caf\xC3\xA9 \xE2\x82\xAC\"/>\n"
                       "<resourcevalue id=\"BAD\" value=\"a\x80z\xE2\x82\"/>\n"
                       "</resourcetable>\n"
                       "<resourcetable name=\"Other\">\n"
                       "<resourcevalue id=\"DUP\" value=\"second\"/>\n"
                       "<resourcevalue id=\"EMPTYHIT\" value=\"other\"/>\n"
                       "<resourcevalue id=\"PL_MODNAME\" value=\"Other loader\"/>\n"
                       "</resourcetable>\n"
                       "</resources>\n";

}  // namespace

TEST_F(ResourceFile, LoadsEntriesAndLooksThemUp)
{
    JOXResourceTable table;
    // A bare id is looked up across the tables, the first table's value winning here; "Table.ID"
    // restricts the search to one table.
    ASSERT_TRUE(JOXResourceTable::Load(&table, Write(kSample).c_str(), kVersion));
    EXPECT_STREQ(JOXResourceTable::GetString(&table, "ERR_NOMEMORY"), L"outside");
    EXPECT_STREQ(JOXResourceTable::GetString(&table, "PL_MODNAME"), L"Loader");
    EXPECT_STREQ(JOXResourceTable::GetString(&table, "Other.PL_MODNAME"), L"Other loader");
    // An empty first match gives way to a later non-empty one ...
    EXPECT_STREQ(JOXResourceTable::GetString(&table, "DUP"), L"second");
    // ... but an exact table match wins even when empty.
    EXPECT_STREQ(JOXResourceTable::GetString(&table, "Plugins.EMPTYHIT"), L"");
    // A missing id answers an empty text, not null.
    const wchar_t *missing = JOXResourceTable::GetString(&table, "NOPE");
    ASSERT_NE(missing, nullptr);
    EXPECT_STREQ(missing, L"");
    // Entities are decoded in one pass: "&amp;lt;" becomes "&lt;" and stays so, while "&#x41;"
    // becomes A.
    EXPECT_STREQ(JOXResourceTable::GetString(&table, "ENT"), L"a < b &lt; xAy \"q\"");
    EXPECT_STREQ(JOXResourceTable::GetString(&table, "UTF"), L"caf\u00E9 \u20AC");
    // Malformed UTF-8 yields replacement characters; the load goes on.
    EXPECT_STREQ(JOXResourceTable::GetString(&table, "BAD"), L"a\uFFFDz\uFFFD\uFFFD");
}

TEST_F(ResourceFile, VersionRules)
{
    JOXResourceTable table;
    // A version other than the file's makes Load answer false, yet the entries it read remain.
    char other[] = "9.9";
    EXPECT_FALSE(JOXResourceTable::Load(&table, Write(kSample).c_str(), other));
    EXPECT_STREQ(JOXResourceTable::GetString(&table, "PL_MODNAME"), L"Loader");  // entries stay
    JOXResourceTable unversioned;
    // A file without resourceversion loads under any expected version.
    EXPECT_TRUE(JOXResourceTable::Load(&unversioned, Write("<resourcevalue id=\"A\" value=\"1\"/>\n").c_str(),
                                       other));
    JOXResourceTable missing;
    // A missing file fails and adds no entries.
    EXPECT_FALSE(JOXResourceTable::Load(&missing, (m_dir / "none.xml").c_str(), kVersion));
    EXPECT_EQ(missing.Count(), 0u);
}

TEST_F(ResourceFile, WidePathsAreNarrowed)
{
    JOXResourceTable table;
    std::string path = Write(kSample);
    std::wstring wide(path.begin(), path.end());
    // Wide paths are narrowed before opening; a path holding U+20AC and one of 1100 characters
    // both make Load fail.
    EXPECT_TRUE(JOXResourceTable::Load(&table, wide.c_str(), kVersion));
    EXPECT_FALSE(JOXResourceTable::Load(&table, L"/tmp/\u20AC.xml", kVersion));
    std::wstring tooLong(1100, L'a');
    EXPECT_FALSE(JOXResourceTable::Load(&table, tooLong.c_str(), kVersion));
}

// An entity is taken as "&#x", two hex digits and one more character: six are consumed whatever
// the sixth is, so "&#x41!" becomes A, while a non-hex digit or a text cut short is left as is.
TEST(SdkMiniXML, HexEntitiesConsumeSixCharacters)
{
    std::wstring text = L"&#x41;&#x4Z;&#x42";
    JOXMiniXML::ReplaceHexEntities(text);
    EXPECT_EQ(text, L"A&#x4Z;&#x42");
    std::wstring loose = L"&#x41!x";
    JOXMiniXML::ReplaceHexEntities(loose);
    EXPECT_EQ(loose, L"Ax");
}

TEST(SdkMiniXML, WStrToAnsiStr)
{
    char buffer[4];
    // Four bytes hold three characters and the terminator; four characters fail, as does U+0100.
    EXPECT_TRUE(wStrToAnsiStr(L"abc", buffer, 4));
    EXPECT_STREQ(buffer, "abc");
    EXPECT_FALSE(wStrToAnsiStr(L"abcd", buffer, 4));
    EXPECT_FALSE(wStrToAnsiStr(L"\u0100", buffer, 4));
}

// JOX_LANG wins over LANG even when it maps to nothing ("x" gives ""); "ko" maps to nothing where
// "ko_KR" works, zh_HK maps to nothing, and the country is always left empty.
TEST(SdkLanguage, PrefixTable)
{
    const struct {
        const char *jox;
        const char *lang;
        const char *expected;
    } cases[] = {
        {nullptr, nullptr, ""},           {nullptr, "C", ""},        {nullptr, "en_GB.UTF-8", "eng"},
        {nullptr, "de_DE", "ger"},        {nullptr, "fr_FR", "fra"}, {nullptr, "sp", "spn"},
        {nullptr, "ja_JP", "jpn"},        {nullptr, "ko", ""},       {nullptr, "ko_KR", "kor"},
        {nullptr, "zh_CN.GB2312", "sch"}, {nullptr, "zh_TW", "tch"}, {nullptr, "zh_HK", ""},
        {"fr", "de_DE", "fra"},           {"x", "en", ""},
    };
    for (const auto &c : cases) {
        c.jox ? setenv("JOX_LANG", c.jox, 1) : unsetenv("JOX_LANG");
        c.lang ? setenv("LANG", c.lang, 1) : unsetenv("LANG");
        // Both buffers start non-empty so the test sees that GetOSLanguage overwrites them.
        char language[8] = "zzz";
        char country[8] = "zzz";
        EXPECT_TRUE(GetOSLanguage(language, country));
        EXPECT_STREQ(language, c.expected) << (c.jox ? c.jox : "-") << "/" << (c.lang ? c.lang : "-");
        EXPECT_STREQ(country, "");
    }
    // Cleared so later tests see neither variable.
    unsetenv("JOX_LANG");
    unsetenv("LANG");
}
