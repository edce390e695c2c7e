// Translation tables: the file chosen by UISTATIC and JOX_LANG with its
// fallbacks, the answered ranges of each table, bad entries, long texts, and
// the sample tables of the installation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "TranslationTable.h"
#include "syslog_capture.h"

using evrep::GW_CRITICAL;
using evrep::Reason;
using evrep::ReportableEvent;
using evrep::ReportableEvents;
using evrep::TranslationTable;
using evrep::TranslationTableBase;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;
using enum evrep::SundryTranslatable;

namespace {

// TablesDir - a UISTATIC tree with one StringTables.xml per language.
class EvrepModelTranslation : public ::testing::Test {
protected:
    // Each test gets a fresh tree with an empty xml folder, UISTATIC pointing at it, and JOX_LANG
    // cleared so the default language applies until a test sets one.
    void SetUp() override
    {
        // mkdtemp rewrites the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/evrep-ui-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        mkdir((dir_ + "/xml").c_str(), 0755);
        setenv("UISTATIC", dir_.c_str(), 1);
        unsetenv("JOX_LANG");
    }
    void TearDown() override
    {
        unsetenv("UISTATIC");
        unsetenv("JOX_LANG");
        // Removes the whole tree, including every language folder the test wrote.
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Writes xml/<lang>/StringTables.xml with the given StringTable elements inside one Tables
    // root; an unbalanced body yields a malformed file.
    void language(const std::string &lang, const std::string &body)
    {
        mkdir((dir_ + "/xml/" + lang).c_str(), 0755);
        std::ofstream(dir_ + "/xml/" + lang + "/StringTables.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Tables>" << body << "</Tables>\n";
    }
    // The return value is ignored; only the text, empty when nothing was found, is compared.
    static std::string event(const TranslationTableBase &t, int id)
    {
        std::string text;
        t.translateEvent(static_cast<ReportableEvent>(id), text);
        return text;
    }
    std::string dir_;
};

TEST_F(EvrepModelTranslation, LanguageChoice)
{
    language("en",
             R"(<StringTable TableType="Event"><String Index="18100">Virus found</String></StringTable>)");
    language("de",
             R"(<StringTable TableType="Event"><String Index="18100">Virus gefunden</String></StringTable>)");
    // With JOX_LANG unset the en file is read.
    EXPECT_EQ(event(TranslationTable(), 18100), "Virus found");  // JOX_LANG unset
    // A JOX_LANG of de_DE picks the de file.
    setenv("JOX_LANG", "de_DE", 1);
    EXPECT_EQ(event(TranslationTable(), 18100), "Virus gefunden");
    // An explicit language overrides JOX_LANG.
    EXPECT_EQ(event(TranslationTable("en"), 18100), "Virus found");  // the argument wins
    // A null language does not fall back to JOX_LANG, still de_DE here, but gives the en text.
    EXPECT_EQ(event(TranslationTable(static_cast<const char *>(nullptr)), 18100), "Virus found");
    // Without a fr file the tables stay empty and every event translates to an empty text.
    EXPECT_EQ(event(TranslationTable("fr"), 18100), "");  // no such file: empty tables
    unsetenv("UISTATIC");
    std::string text = "x";
    std::unique_ptr<TranslationTable> table;
    // Logged wraps the construction because the complaint is written while the table is loaded.
    std::string log = Logged([&] { table = std::make_unique<TranslationTable>("en"); });
    EXPECT_NE(log.find("UISTATIC environment variable not set"), std::string::npos) << log;
    const TranslationTable &none = *table;
    // With no tables loaded a valid id still returns true, and the text "x" is overwritten with an
    // empty one.
    EXPECT_TRUE(none.translateEvent(EVENT_CI_VIRUS_FOUND, text));
    EXPECT_EQ(text, "");
}

TEST_F(EvrepModelTranslation, AnsweredRanges)
{
    language("en", R"(
      <StringTable TableType="Event"><String Index="32525">last</String><String Index="0">zero</String></StringTable>
      <StringTable TableType="Reason"><String Index="40">max</String></StringTable>
      <StringTable TableType="Severity"><String Index="128">critical</String></StringTable>
      <StringTable TableType="Action"><String Index="50">cleaned</String><String Index="500">past</String></StringTable>
      <StringTable TableType="Audience"><String Index="9">max</String></StringTable>
      <StringTable TableType="Sundries"><String Index="3">max</String></StringTable>
      <StringTable TableType="Property"><String Index="30">max</String></StringTable>)");
    // Each StringTable fills one table chosen by its TableType, and each table answers its own
    // range of codes.
    TranslationTable t("en");
    std::string s;
    // Captureless lambdas convert to plain function pointers, so one array holds a call per table
    // with its expected result and text.
    struct Case {
        bool ok;
        std::string text;
        bool (*call)(const TranslationTable &, std::string &);
    } cases[] = {
        {true, "last",
         [](const TranslationTable &t, std::string &s) { return t.translateEvent(EVENT_LAST, s); }},
        {true, "zero",
         [](const TranslationTable &t, std::string &s) { return t.translateEvent(EVENT_OTHER_OK, s); }},
        {false, "unknown event code in TranslationTableBase::translateEvent",
         [](const TranslationTable &t, std::string &s) {
             // 32526 is one past EVENT_LAST and is refused; a refused call writes its error
             // message into the text.
             return t.translateEvent(static_cast<ReportableEvent>(32526), s);
         }},
        {false, "unknown event code in TranslationTableBase::translateEvent",
         [](const TranslationTable &t, std::string &s) {
             return t.translateEvent(static_cast<ReportableEvent>(-1), s);
         }},
        {true, "max",
         [](const TranslationTable &t, std::string &s) { return t.translateReason(Reason_max, s); }},
        {true, "",
         [](const TranslationTable &t, std::string &s) { return t.translateReason(Reason_Null, s); }},
        {false, "unknown reason code in TranslationTableBase::translateReason",
         [](const TranslationTable &t, std::string &s) {
             // 41 is one past Reason_max, whose entry sits at 40.
             return t.translateReason(static_cast<Reason>(41), s);
         }},
        {true, "critical",
         [](const TranslationTable &t, std::string &s) { return t.translateSeverity(128, s); }},
        {true, "", [](const TranslationTable &t, std::string &s) { return t.translateSeverity(129, s); }},
        {false, "unknown property code in TranslationTableBase::translateSeverity",
         [](const TranslationTable &t, std::string &s) { return t.translateSeverity(0, s); }},
        {false, "unknown property code in TranslationTableBase::translateSeverity",
         [](const TranslationTable &t, std::string &s) { return t.translateSeverity(130, s); }},
        {false, "unknown property code in TranslationTableBase::translateAction",
         [](const TranslationTable &t, std::string &s) { return t.translateAction(GW_ACTION_SUCCESS, s); }},
        {true, "cleaned",
         [](const TranslationTable &t, std::string &s) { return t.translateAction(GW_ACTION_CLEANED, s); }},
        {true, "",
         [](const TranslationTable &t, std::string &s) { return t.translateAction(GW_ACTION_MAX, s); }},
        {true, "max", [](const TranslationTable &t, std::string &s) { return t.translateAudience(9, s); }},
        {false, "unknown property code in TranslationTableBase::translateAudience",
         [](const TranslationTable &t, std::string &s) { return t.translateAudience(10, s); }},
        {true, "max",
         [](const TranslationTable &t, std::string &s) { return t.translateSundry(SDRY_MAX, s); }},
        {false, "unknown property code in TranslationTableBase::translateSundry",
         [](const TranslationTable &t, std::string &s) { return t.translateSundry(SDRY_NULL, s); }},
        {true, "max",
         [](const TranslationTable &t, std::string &s) { return t.translateProperty(EPROP_REAL_MAX, s); }},
        {false, "unknown property code in TranslationTableBase::translateProperty",
         [](const TranslationTable &t, std::string &s) { return t.translateProperty(EPROP_NOPROPERTY, s); }},
    };
    // Traced by the cases: severities 1 to 129 are answered, 129 with an empty text; audiences up
    // to 9; GW_ACTION_SUCCESS is refused while GW_ACTION_MAX is answered empty.
    for (const auto &c : cases) {
        // Each call starts from "stale", so an output left untouched fails the text check.
        s = "stale";
        EXPECT_EQ(c.call(t, s), c.ok) << c.text;
        EXPECT_EQ(s, c.text);
    }
}

TEST_F(EvrepModelTranslation, BadEntriesAreSkipped)
{
    language("en", R"(
      <StringTable TableType="Event">
        <String Index="12x">bad</String>
        <String Index="">empty</String>
        <String Index=" 12">twelve</String>
        <String Index="13">first</String>
        <String Index="13">second</String>
        <String Index="14"/>
        <String Index="15"><b>element</b>after</String>
        <String Index="16">  spaced
</String>
      </StringTable>
      <StringTable TableType="event"><String Index="20">lower case type</String></StringTable>)");
    std::unique_ptr<TranslationTable> table;
    // Construction is wrapped because the complaints about bad indexes and table types are logged
    // while loading.
    std::string log = Logged([&] { table = std::make_unique<TranslationTable>("en"); });
    const TranslationTable &t = *table;
    // Each bad index is reported once and only its entry is skipped; the rest of the table still
    // loads.
    EXPECT_EQ(Count(log, "Found \"12x\" when expecting a number in XML"), 1u) << log;
    EXPECT_EQ(Count(log, "Found \"\" when expecting a number in XML"), 1u) << log;
    // TableType is matched with its case, so the lower-case table is refused whole and id 20 stays
    // empty.
    EXPECT_EQ(Count(log, "Didn't recognise table type \"event\" in translation table"), 1u) << log;
    // A leading space in the index is accepted, so " 12" lands at 12.
    EXPECT_EQ(event(t, 12), "twelve");
    // For a repeated index the later entry replaces the earlier one.
    EXPECT_EQ(event(t, 13), "second");
    // An empty element gives an empty text.
    EXPECT_EQ(event(t, 14), "");
    // Only the first text node counts, so the "element" text inside the child is lost.
    EXPECT_EQ(event(t, 15), "after");  // the first text node; the element is passed over
    // Leading spaces and the trailing newline are kept as written, not trimmed.
    EXPECT_EQ(event(t, 16), "  spaced\n");
    EXPECT_EQ(event(t, 20), "");
}

TEST_F(EvrepModelTranslation, TextsAreUtf8AndBounded)
{
    // 2000 single-byte characters, more than one entry holds.
    std::string longtext(2000, 'a');
    std::string euros;  // 1000 characters, 3000 bytes of UTF-8: more than an entry holds
    for (int i = 0; i < 1000; ++i)
        euros += "\xe2\x82\xac";
    language("en", "<StringTable TableType=\"Event\"><String Index=\"1\">caf\xc3\xa9 \xe2\x82\xac "
                   "\xf0\x9f\x98\x80</String>"
                   "<String Index=\"2\">" +
                       longtext +
                       "</String>"
                       "<String Index=\"3\">" +
                       euros + "</String></StringTable>");
    TranslationTable t("en");
    // Multi-byte UTF-8 comes back byte for byte.
    EXPECT_EQ(event(t, 1), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
    // A too-long single-byte text is cut to 1023 characters.
    EXPECT_EQ(event(t, 2), std::string(1023, 'a'));
    // A too-long multi-byte text is not cut but left empty.
    EXPECT_EQ(event(t, 3), "");
}

TEST_F(EvrepModelTranslation, MalformedFileLeavesTablesEmpty)
{
    // The String element is never closed, so the parse fails.
    language("en", R"(<StringTable TableType="Event"><String Index="1">one</StringTable>)");
    TranslationTable t("en");
    // Nothing is kept from a malformed file, not even the entry before the error.
    EXPECT_EQ(event(t, 1), "");
}

TEST_F(EvrepModelTranslation, SampleTablesOfTheInstallation)
{
    // Reads the sample tables from the source tree; the test is skipped when the environment names
    // none.
    const char *src = std::getenv("TARVENS_SOURCE_DIR");
    if (!src)
        GTEST_SKIP() << "TARVENS_SOURCE_DIR not set";
    setenv("UISTATIC", (std::string(src) + "/sample/usr/local/ui").c_str(), 1);
    TranslationTable t("en");
    // Every event listed in EventSeverities, up to EVENT_LASTslot, must have a nonempty text in
    // the sample en table.
    for (int i = 0; i < ReportableEvents::EVENT_LASTslot; ++i)
        EXPECT_NE(event(t, ReportableEvents::EventSeverities[i].event), "")
            << ReportableEvents::EventSeverities[i].event;
    std::string s;
    // Spot checks of the severity and reason tables in the same file.
    EXPECT_TRUE(t.translateSeverity(GW_CRITICAL, s));
    EXPECT_EQ(s, "critical");
    EXPECT_TRUE(t.translateReason(Reason_NotFound, s));
    EXPECT_EQ(s, "Not found");
}

}  // namespace
