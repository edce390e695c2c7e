// Reporting XML: parse errors with their position, a channel's filter,
// switch and language, lists and numbers, and applying and combining filters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLException.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ChannelUtils.h"
#include "syslog_capture.h"

using evrep::ChannelErrorReporter;
using evrep::ChannelUtils;
using evrep::GW_EVENT;
using evrep::GW_FILTER;
using evrep::XMLDocument;
using enum evrep::ReportableEvent;

namespace {

// XmlDir - a private directory for the fixture files of one test.
class XmlDir : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX of the writable array in place and returns null on failure;
    // ASSERT_NE then ends SetUp, so no test runs without its directory.
    void SetUp() override
    {
        char tmpl[] = "/tmp/evrep-xml-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // The single quotes keep the whole path one argument to rm.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the returned path is read.
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    // Every call writes doc.xml again, so each parse in a test replaces the text of the one
    // before.
    XMLDocument parse(const std::string &text)
    {
        return ChannelUtils::readXML(write("doc.xml", text).c_str());
    }
    std::string dir_;
};

// The oddities are the cases under test: a capitalised "Warning", an unknown audience, an inactive
// second filter with "16509 " (trailing space), an empty Manager, a doubled Twice, active="TRUE",
// and two Dup channels.
const char *kConfig = R"(<?xml version="1.0"?>
<Reporting>
  <SNMPChannel>
    <Filter active="true" LANG="de">
      <Severity value="warning"/>
      <Severity value="critical"/>
      <Severity value="Warning"/>
      <Audience value="administrators"/>
      <Audience value="nobody"/>
      <AlwaysInclude>18100</AlwaysInclude>
      <NeverInclude>4504</NeverInclude>
    </Filter>
    <Filter active="false">
      <Severity value="debug"/>
      <AlwaysInclude>16509 </AlwaysInclude>
      <AlwaysInclude>18100</AlwaysInclude>
    </Filter>
    <Manager value="a"/>
    <Manager>b</Manager>
    <Manager/>
    <Port>162</Port>
    <Twice>1</Twice>
    <Twice>2</Twice>
  </SNMPChannel>
  <EmailChannel/>
  <XMLLogChannel><Filter active="TRUE"/></XMLLogChannel>
  <Dup/><Dup/>
</Reporting>
)";

// The first filter's "warning" and "critical" give 160 and the inactive second filter's "debug"
// adds 1, so every Filter element is merged whatever its switch. AlwaysInclude entries keep
// document order and duplicates.
TEST_F(XmlDir, ExtractFilterMergesEveryFilterElement)
{
    XMLDocument doc = parse(kConfig);
    GW_FILTER f = ChannelUtils::extractFilter("SNMPChannel", doc.get());
    EXPECT_EQ(f.m_fSeverity, 160u | 1u);  // "Warning" is no severity name
    EXPECT_EQ(f.m_fAudience, 1u);
    EXPECT_EQ(f.m_eventAlways, (std::list<int>{18100, 0, 18100}));  // '16509 ' reads as 0
    EXPECT_EQ(f.m_eventNever, (std::list<int>{4504}));
}

// An unknown channel and the root element's own name both give an empty filter; a doubled channel
// is read from its first element.
TEST_F(XmlDir, ExtractFilterOfMissingOrDuplicatedChannel)
{
    XMLDocument doc = parse(kConfig);
    GW_FILTER none = ChannelUtils::extractFilter("NoChannel", doc.get());
    EXPECT_EQ(none.m_fSeverity, 0u);
    EXPECT_TRUE(none.m_eventAlways.empty());
    GW_FILTER root = ChannelUtils::extractFilter("Reporting", doc.get());  // the root is never the channel
    EXPECT_EQ(root.m_fSeverity, 0u);
    ChannelUtils::extractFilter("Dup", doc.get());  // uses the first; must not fail
}

// A channel is active only when its Filter says active="true" exactly or has no Filter at all; a
// missing or doubled channel is inactive and has no language.
TEST_F(XmlDir, ChannelSwitchAndLanguage)
{
    XMLDocument doc = parse(kConfig);
    EXPECT_TRUE(ChannelUtils::IsChannelActive("SNMPChannel", doc.get()));
    EXPECT_EQ(ChannelUtils::getChannelLang("SNMPChannel", doc.get()), "de");
    EXPECT_TRUE(ChannelUtils::IsChannelActive("EmailChannel", doc.get()));  // no Filter
    EXPECT_EQ(ChannelUtils::getChannelLang("EmailChannel", doc.get()), "");
    EXPECT_FALSE(ChannelUtils::IsChannelActive("XMLLogChannel", doc.get()));  // 'TRUE'
    EXPECT_FALSE(ChannelUtils::IsChannelActive("Dup", doc.get()));
    EXPECT_FALSE(ChannelUtils::IsChannelActive("Missing", doc.get()));
    EXPECT_EQ(ChannelUtils::getChannelLang("Dup", doc.get()), "");

    // Each value is a fresh document with a single channel C, so only the attribute decides.
    for (const char *value : {"false", "TRUE", "1", "yes", ""}) {
        XMLDocument d = parse(std::string("<R><C><Filter active=\"") + value + "\"/></C></R>");
        EXPECT_FALSE(ChannelUtils::IsChannelActive("C", d.get())) << value;
    }
    // A Filter without the attribute counts as active, like a channel with no Filter.
    XMLDocument noattr = parse("<R><C><Filter/></C></R>");
    EXPECT_TRUE(ChannelUtils::IsChannelActive("C", noattr.get()));
}

// getValueList empties the list first (the "stale" entry goes) and skips the empty Manager; a
// missing channel leaves the list empty. getlongValue falls back to the default for a doubled,
// absent or duplicated-channel element.
TEST_F(XmlDir, ValueListsAndNumbers)
{
    XMLDocument doc = parse(kConfig);
    std::list<std::string> values{"stale"};
    ChannelUtils::getValueList(doc.get(), "SNMPChannel", "Manager", values);
    EXPECT_EQ(values, (std::list<std::string>{"a", "b"}));
    ChannelUtils::getValueList(doc.get(), "Missing", "Manager", values);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(ChannelUtils::getlongValue(doc.get(), "SNMPChannel", "Port", 7), 162);
    EXPECT_EQ(ChannelUtils::getlongValue(doc.get(), "SNMPChannel", "Twice", 7), 7);
    EXPECT_EQ(ChannelUtils::getlongValue(doc.get(), "SNMPChannel", "Absent", 7), 7);
    EXPECT_EQ(ChannelUtils::getlongValue(doc.get(), "Dup", "Port", 7), 7);
}

// Leading space and a sign are accepted and comments are skipped, but any trailing character, even
// a space, or empty text gives 0.
TEST_F(XmlDir, NumbersFromText)
{
    struct {
        const char *xml;
        long value;
    } cases[] = {{"<N>42</N>", 42}, {"<N> -3</N>", -3}, {"<N>+5</N>", 5},         {"<N>42 </N>", 0},
                 {"<N>4x</N>", 0},  {"<N></N>", 0},     {"<N><!--c-->17</N>", 17}};
    for (const auto &c : cases) {
        XMLDocument d = parse(c.xml);
        EXPECT_EQ(ChannelUtils::getNumberFromTextSubnode(d->getDocumentElement()), c.value) << c.xml;
    }
}

// The file form never throws: a malformed or missing file yields an empty filter.
TEST_F(XmlDir, ExtractFilterFromFile)
{
    std::string path = write("ReportingConfig.xml", kConfig);
    GW_FILTER f = ChannelUtils::extractFilter("SNMPChannel", path.c_str());
    EXPECT_EQ(f.m_fAudience, 1u);
    std::string broken = write("broken.xml", "<R><SNMPChannel><Filter><Severity value=\"debug\"/></R>");
    GW_FILTER e = ChannelUtils::extractFilter("SNMPChannel", broken.c_str());
    EXPECT_EQ(e.m_fSeverity, 0u);
    GW_FILTER m = ChannelUtils::extractFilter("SNMPChannel", (dir_ + "/missing.xml").c_str());
    EXPECT_EQ(m.m_fSeverity, 0u);
}

TEST_F(XmlDir, MalformedFileRaisesWithPosition)
{
    std::string path = write("bad.xml", "<R>\n  <A>\n</R>\n");
    try {
        ChannelUtils::readXML(path.c_str());
        FAIL() << "no exception";
    } catch (const xercesc::SAXParseException &e) {
        EXPECT_EQ(e.getLineNumber(), 3u);
        std::string line = ChannelErrorReporter::message("Fatal error in Brackwell's XML parsing: ", e);
        EXPECT_EQ(line.rfind("Fatal error in Brackwell's XML parsing: \"", 0), 0u) << line;
        EXPECT_NE(line.find("\" at file \"" + path + "\", line 3, column "), std::string::npos) << line;
    }
}

// The inline DOCTYPE declares R EMPTY, so its X child is a validation error that throws; a
// document without a grammar is not validated.
TEST_F(XmlDir, GrammarViolationIsAnErrorButNoGrammarNoValidation)
{
    std::string invalid =
        write("invalid.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE R [<!ELEMENT R EMPTY>]>\n<R><X/></R>\n");
    EXPECT_THROW(ChannelUtils::readXML(invalid.c_str()), xercesc::SAXParseException);
    std::string free = write("free.xml", "<R><X/></R>");
    EXPECT_NO_THROW(ChannelUtils::readXML(free.c_str()));
}

TEST_F(XmlDir, MissingFileRaises)
{
    // the library's own exception, not a parse error: nothing is logged for it
    EXPECT_THROW(ChannelUtils::readXML((dir_ + "/nothing.xml").c_str()), xercesc::XMLException);
}

// Logged returns the text written to the log while the lambda runs. The wording differs by caller:
// "Oops." from extractFilter and "Error." from IsChannelActive for the same doubled channel, while
// getlongValue logs nothing for a doubled element.
TEST_F(XmlDir, ProblemsAreLogged)
{
    XMLDocument doc = parse(kConfig);
    std::string log = Logged([&] { ChannelUtils::extractFilter("SNMPChannel", doc.get()); });
    EXPECT_NE(log.find("Unknown severity code: Warning"), std::string::npos) << log;
    EXPECT_NE(log.find("unknown audience code: nobody"), std::string::npos) << log;
    EXPECT_NE(log.find("Found \"16509 \" when expecting a number in XML"), std::string::npos) << log;
    log = Logged([&] { ChannelUtils::extractFilter("Dup", doc.get()); });
    EXPECT_NE(log.find("Oops. Found 2 Dup tags where one was expected"), std::string::npos) << log;
    log = Logged([&] { ChannelUtils::IsChannelActive("Dup", doc.get()); });
    EXPECT_NE(log.find("Error. Found 2 Dup tags where one was expected"), std::string::npos) << log;
    log = Logged([&] { EXPECT_EQ(ChannelUtils::getlongValue(doc.get(), "SNMPChannel", "Twice", 3), 3); });
    EXPECT_EQ(log, "");
}

TEST_F(XmlDir, MalformedFileIsLoggedWithPositionAndDefaultsFollow)
{
    // The "%s" in the file name checks that the path reaches the log verbatim.
    std::string path = write("bad%s.xml", "<R>\n <SNMPChannel>\n  <Filter>\n</R>\n");
    GW_FILTER f;
    // Starting from 99 shows that the result is replaced by an empty filter, not left as it was.
    f.m_fSeverity = 99;
    std::string log = Logged([&] { f = ChannelUtils::extractFilter("SNMPChannel", path.c_str()); });
    EXPECT_EQ(f.m_fSeverity, 0u);
    EXPECT_NE(log.find("Fatal error in Brackwell's XML parsing: \""), std::string::npos) << log;
    EXPECT_NE(log.find("\" at file \"" + path + "\", line 4, column "), std::string::npos) << log;
    EXPECT_NE(log.find("An error occurred during XML parsing"), std::string::npos) << log;

    // A missing file gives no positioned "Fatal error" line, only the general message followed by
    // its indented Message text.
    log = Logged([&] { ChannelUtils::extractFilter("SNMPChannel", (dir_ + "/absent.xml").c_str()); });
    EXPECT_EQ(log.find("Fatal error"), std::string::npos) << log;
    EXPECT_NE(log.find("An error occurred during XML parsing\n   Message: "), std::string::npos) << log;
}

// Skipped when the source tree is unknown. The shipped configuration must give each channel a
// non-empty severity and audience mask and English, and must log nothing.
TEST(EvrepModelSampleConfig, ChannelsReadCleanly)
{
    const char *src = std::getenv("TARVENS_SOURCE_DIR");
    if (!src)
        GTEST_SKIP() << "TARVENS_SOURCE_DIR not set";
    std::string path = std::string(src) + "/sample/usr/local/etc/xml/ReportingConfig.xml";
    XMLDocument doc;
    std::string log = Logged([&] { doc = ChannelUtils::readXML(path.c_str()); });
    ASSERT_TRUE(doc);
    for (const char *channel : {"XMLLogChannel", "SNMPChannel", "EmailChannel", "qORChannel"}) {
        GW_FILTER f;
        log += Logged([&] { f = ChannelUtils::extractFilter(channel, doc.get()); });
        EXPECT_NE(f.m_fSeverity, 0u) << channel;
        EXPECT_NE(f.m_fAudience, 0u) << channel;
        EXPECT_EQ(ChannelUtils::getChannelLang(channel, doc.get()), "en");
    }
    EXPECT_EQ(log, "");
    EXPECT_TRUE(ChannelUtils::IsChannelActive("XMLLogChannel", doc.get()));
    EXPECT_EQ(ChannelUtils::getlongValue(doc.get(), "XMLLogChannel", "FlushRate", 0), 20);
}

// Severity 32 lies in mask 160, but audience 2 is not in mask 1, so the event is refused. An
// always entry wins even over a never entry. With the audience matching, a never entry still
// refuses, and only clearing it lets the event through.
TEST(EvrepModelFilters, ApplyFilterRules)
{
    GW_FILTER f;
    f.m_fSeverity = 160;
    f.m_fAudience = 1;
    GW_EVENT e;
    e.m_EventID = EVENT_AUTH_ERROR;
    e.m_EventContext.m_Severity = 32;
    e.m_intendedAudience = 2;
    EXPECT_FALSE(ChannelUtils::applyFilter(e, f));
    f.m_eventAlways = {EVENT_AUTH_ERROR};
    f.m_eventNever = {EVENT_AUTH_ERROR};
    EXPECT_TRUE(ChannelUtils::applyFilter(e, f));
    f.m_eventAlways.clear();
    e.m_intendedAudience = 1;
    EXPECT_FALSE(ChannelUtils::applyFilter(e, f));  // never beats matching masks
    f.m_eventNever.clear();
    EXPECT_TRUE(ChannelUtils::applyFilter(e, f));
}

// The masks are ORed (32|16 = 48, 1|4 = 5). Always lists are united, sorted and without duplicates
// ({1,2,3}), while never lists keep only their common entries ({7}).
TEST(EvrepModelFilters, CombineFilter)
{
    GW_FILTER a, b;
    a.m_fSeverity = 32;
    b.m_fSeverity = 16;
    a.m_fAudience = 1;
    b.m_fAudience = 4;
    a.m_eventAlways = {3, 1};
    b.m_eventAlways = {1, 2};
    a.m_eventNever = {5, 7};
    b.m_eventNever = {7, 9};
    GW_FILTER c = ChannelUtils::combineFilter(a, b);
    EXPECT_EQ(c.m_fSeverity, 48u);
    EXPECT_EQ(c.m_fAudience, 5u);
    EXPECT_EQ(c.m_eventAlways, (std::list<int>{1, 2, 3}));
    EXPECT_EQ(c.m_eventNever, (std::list<int>{7}));
}

}  // namespace
