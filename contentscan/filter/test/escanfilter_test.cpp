/* The content-filter scanner: settings, contexts, results, descriptions and
 * the table cache with a real scan policy, and the plug-in file through the
 * policy loader with the test container and the default format object. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "JOXBaseError.h"
#include "JOXCFScanner.h"
#include "JOXRulebook.h"
#include "JOXScanPolicy.h"
#include "MemoryStream.h"
#include "RuleXml.h"
#include "RulebookTestDir.h"

using joxsdk::IJOXError;
using joxsdk::IJOXScanner;
using joxsdk::IJOXScanPolicy;
using joxsdk::IJOXScanResult;
using joxsdk::jox_query;
using joxsdk::JOXBaseError;
using joxsdk::XMLLoading;

// The plug-in entry point has C linkage. The tests call it to load the word-separator resources
// from a directory before any scanning. major and minor are passed by reference, and an error is
// reported through the IJOXError argument.
extern "C" void PluginInit(unsigned char &major, unsigned char &minor, IJOXError *error, const wchar_t *dir);

using escanfilter::JOXCFScanner;
using escanfilter::JOXCFScanResult;
using rulebook::JOXRulebook;
using rulebook::JOXScanPolicy;

namespace {

/* SettingsRoot - hands the document element to the scanner. */
class SettingsRoot : public XMLLoading {
public:
    // Only the scanner pointer is kept. The scanner must outlive the loading pass, which is why
    // Settings builds this object on its stack.
    explicit SettingsRoot(IJOXScanner *scanner) : m_scanner(scanner) {}
    // The document element's name goes straight to the scanner. A null return means the scanner
    // takes no such element, as SettingsElementAndSeparators expects for the lowercase name.
    XMLLoading *NewObject(const wchar_t *element, XERCES_CPP_NAMESPACE::AttributeList &) override
    {
        return m_scanner->GetXMLLoadingObject(element);
    }
    // Closing tags, text and whitespace at the root level carry nothing the scanner needs, so
    // these handlers do nothing.
    void EndObject() override {}
    void Characters(const wchar_t *, int) override {}
    void Spaces(const wchar_t *, int) override {}

private:
    IJOXScanner *m_scanner;
};

// Builds one record for the test container: a header with the byte count and the name, then the
// raw bytes. For example, part("a.txt", "a dog") gives "PART 5 a.txt\na dog". The count comes from
// bytes.size(), so parts may hold newlines.
std::string part(const std::string &name, const std::string &bytes)
{
    return "PART " + std::to_string(bytes.size()) + " " + name + "\n" + bytes;
}

// Drives a JOXCFScanner directly against a real scan policy. Each scan pushes a context of the
// chosen type, scans, pops the context again, and then fishes the newest scanner result out of the
// policy.
class ScannerTest : public ::testing::Test {
protected:
    // The order matters: the environment and the plug-in directory come first, PluginInit then
    // loads the separators, and only then are the loader, the policy and the root context created.
    // An ASSERT failure here returns early with some members still null, which TearDown allows
    // for.
    void SetUp() override
    {
        setenv("JOX_LANG", "en", 1);
        m_dir.DefaultFormat();
        m_dir.Resources();
        m_dir.Copy(WORDENGINE_RESOURCE_PATH, "wordengine_eng.xml");
        m_dir.Copy(ESCANFILTER_PATH, "ESCANfilter.so");  // the loader wants a scanner plug-in
        unsigned char major = 1, minor = 0;
        JOXBaseError error;
        // Run here so the separator sets come from the copied wordengine_eng.xml before the first
        // scan.
        PluginInit(major, minor, &error, m_dir.WPath().c_str());
        ASSERT_FALSE(error.IsError());
        m_loader = JOXRulebook::Create(m_dir.WPath().c_str());
        m_policy = m_loader->CreateScanPolicy();
        ASSERT_NE(m_policy, nullptr) << m_loader->LoadedOK()->GetID();
        // Parts' contexts hang below one root, as a format plug-in's do.
        m_policy->PushScanContext("MESSAGE", L"", -1);
        // The scanner is created by the test rather than by the loader, so the test can call its
        // own members such as GetNarrowCache and GetSettings.
        m_scanner = new JOXCFScanner();
        m_scanner->SetScanPolicy(m_policy);
    }
    // Releases in reverse order of creation, scanner first and loader last. The stream is released
    // before the policy itself. Each step is guarded because SetUp may have stopped partway.
    void TearDown() override
    {
        if (m_scanner != nullptr)
            m_scanner->Release();
        if (m_policy != nullptr) {
            m_policy->ReleaseStream();
            m_policy->Release();
        }
        if (m_loader != nullptr)
            m_loader->Release();
        unsetenv("JOX_LANG");
    }
    // Wraps the fragment in a ContentSettings element and loads it into the scanner. The tests
    // show that each call replaces the earlier rules and empties both table caches.
    void Settings(const std::string &xml)
    {
        SettingsRoot root(m_scanner);
        ASSERT_TRUE(rulexml::Load("<ContentSettings>" + xml + "</ContentSettings>", &root));
    }
    /* ScanIn - one part in a context of that type; the result it added, if any. */
    JOXCFScanResult *ScanIn(const char *type, MemoryStream &stream, const wchar_t *name = L"part")
    {
        // The total over all scanners is compared afterwards. A binary part that is not searched
        // adds no result, and that case is returned as null.
        long before = Count();
        // The context is named after the part and given the type whose section the rules are
        // checked against. It is popped right after the scan so the next part is again a direct
        // child of MESSAGE.
        m_policy->PushScanContext(type, name, 0);
        m_scanner->Scan(stream, name);
        m_policy->PopScanContext();
        if (Count() == before)
            return nullptr;
        // Results pile up in the policy across scans. The last JOXCFScanner result the iteration
        // yields is taken as the one this scan added.
        long position = 0;
        IJOXScanResult *last = nullptr;
        for (IJOXScanResult *r = m_policy->FindFirstScanResult(position, "JOXCFScanner"); r != nullptr;
             r = m_policy->FindNextScanResult(position, "JOXCFScanner"))
            last = r;
        // Narrows the interface to the concrete result type so tests can reach GetInfectionList
        // and the named attributes.
        return jox_query<JOXCFScanResult>(last, "JOXCFScanResult");
    }
    JOXCFScanResult *ScanText(const char *type, const std::string &text)
    {
        MemoryStream stream(text);
        return ScanIn(type, stream);
    }
    // Passing a null class name counts the results of every scanner, not only this one.
    long Count()
    {
        long position = 0, n = 0;
        for (IJOXScanResult *r = m_policy->FindFirstScanResult(position, nullptr); r != nullptr;
             r = m_policy->FindNextScanResult(position, nullptr))
            ++n;
        return n;
    }
    // Joins the names of the matching rules with commas. An empty result gives an empty string.
    static std::wstring Names(JOXCFScanResult *result)
    {
        std::wstring names;
        result->GetInfectionList(names, L',');
        return names;
    }
    std::wstring Description(IJOXScanResult *result, int size = 512)
    {
        std::vector<wchar_t> buffer(static_cast<size_t>(size), L'#');
        if (!m_scanner->GetDescription(buffer.data(), size, result))
            return L"<none>";
        return buffer.data();
    }

    RulebookTestDir m_dir;
    JOXRulebook *m_loader = nullptr;
    IJOXScanPolicy *m_policy = nullptr;
    JOXCFScanner *m_scanner = nullptr;
};

// Parts whose context type is BINFILE produce no result at all unless GruntScan is set. Text parts
// are searched either way.
TEST_F(ScannerTest, BinaryPartsAreSkippedUnlessGruntScan)
{
    Settings("<Rule name='r'><Applies/><Match text='cat'/></Rule>");
    EXPECT_EQ(ScanText("BINFILE", "a cat"), nullptr);
    JOXCFScanResult *text = ScanText("TEXT", "a cat");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->InfectedItems(), 1);

    // The same rule with GruntScan set to 10, which the test treats as turned on, now finds the
    // word in the binary part too.
    Settings("<GruntScan value='10'/><Rule name='r'><Applies/><Match text='cat'/></Rule>");
    JOXCFScanResult *binary = ScanText("BINFILE", "a cat");
    ASSERT_NE(binary, nullptr);
    EXPECT_EQ(binary->InfectedItems(), 1);
}

// A rule is searched only where its Applies sections include the context type. A rule with no
// Applies element, like "nowhere", is never reported, even when its text occurs.
TEST_F(ScannerTest, OnlyRulesThatApplyAreSearchedAndReported)
{
    Settings("<Rule name='quiet'><Applies section='SUBJ'/><Action value='quarantine'/>"
             "<NotRule><Match text='secret'/></NotRule></Rule>"
             "<Rule name='pets'><Applies section='BODY'/><Action value='delete'/><Match text='cat'/></Rule>"
             "<Rule name='nowhere'><Match text='cat'/></Rule>");
    JOXCFScanResult *body = ScanText("BODY", "a cat");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(Names(body), L"pets");  // the NotRule of "quiet" is not reported on a body
    // The subject lacks "secret", so the NotRule fires there, while "pets" does not apply to SUBJ.
    JOXCFScanResult *subject = ScanText("SUBJ", "hello cat");
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(Names(subject), L"quiet");
    JOXCFScanResult *header = ScanText("HDR", "a cat");  // nothing applies: an empty result
    ASSERT_NE(header, nullptr);
    // An empty result still reports the unreplaced state, 1. Its description has an empty name
    // list, which leaves two spaces, and an empty action list before the final period.
    EXPECT_EQ(header->InfectedItems(), 0);
    EXPECT_EQ(header->IsCleaned(), 1);
    EXPECT_EQ(Description(header), L"The content filter rules  matched part: .");
}

TEST_F(ScannerTest, ResultsCarryActionsAndDescriptions)
{
    // A lists three Action elements, one of them empty. The count of 3 below is A's two non-empty
    // actions plus B's one, so an empty value is dropped. Rule C sets no replace attribute.
    Settings("<Rule name='A' replace='0'><Applies/><Action value='quarantine'/><Action value=''/>"
             "<Action value='notify'/><Match text='cat'/></Rule>"
             "<Rule name='B' replace='yes'><Applies/><Action value='delete'/><Match text='dog'/></Rule>"
             "<Rule name='C'><Applies/><Match text='bird'/></Rule>");
    JOXCFScanResult *result = ScanText("BODY", "cat and dog");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->InfectedItems(), 2);
    EXPECT_EQ(result->IsCleaned(), 1);  // neither A nor B replaces
    // Attribute names are matched case-sensitively: E_ACTION is found and e_action is not.
    EXPECT_EQ(result->GetNamedAttributeValCount(L"E_ACTION"), 3u);
    EXPECT_FALSE(result->HasNamedAttribute(L"e_action"));
    const wchar_t *expected[] = {L"quarantine", L"notify", L"delete"};
    for (unsigned i = 0; i < 3; ++i) {
        wchar_t value[32];
        unsigned size = 32;
        // size goes in as the buffer length in wide characters. Values come back in rule order,
        // and within a rule in document order.
        ASSERT_TRUE(result->GetNamedAttributeValue(L"E_ACTION", value, size, i));
        EXPECT_STREQ(value, expected[i]);
    }
    wchar_t small[6];
    unsigned size = 6;  // "delete" needs 7
    // Too small a buffer makes the call fail and sets size to the length needed with the
    // terminator: 6 letters plus 1 gives 7.
    EXPECT_FALSE(result->GetNamedAttributeValue(L"E_ACTION", small, size, 2));
    EXPECT_EQ(size, 7u);
    size = 32;
    // An index past the last value fails and leaves size untouched at 32.
    EXPECT_FALSE(result->GetNamedAttributeValue(L"E_ACTION", small, size, 3));
    EXPECT_EQ(size, 32u);
    // Nothing was replaced: the actions stand where %ACTIONNAME% was.
    EXPECT_EQ(Description(result), L"The content filter rules A,B matched part: quarantine,notify,delete.");
    // A limit of 10 keeps 9 characters and the terminator.
    EXPECT_EQ(Description(result, 10), L"The conte");

    JOXCFScanResult *replaced = ScanText("BODY", "a bird");
    ASSERT_NE(replaced, nullptr);
    // A replacing rule gives the cleaned state 5 and carries no actions. The description then says
    // the content was replaced instead of listing actions.
    EXPECT_EQ(replaced->IsCleaned(), 5);  // C replaces by default
    EXPECT_EQ(replaced->GetNamedAttributeValCount(L"E_ACTION"), 0u);
    EXPECT_EQ(Description(replaced), L"The content filter rules C matched part: the content was replaced.");
    // The clone is expected to carry no findings. It is released here because nothing else owns
    // it.
    auto *empty = static_cast<JOXCFScanResult *>(replaced->Clone());
    EXPECT_EQ(empty->InfectedItems(), 0);
    EXPECT_EQ(Names(empty), L"");
    empty->Release();

    // With a custom Message, only the first %FILTERNAME% is filled in. The second stays as literal
    // text, and %ATTACHMENTNAME% becomes the part name.
    Settings("<Message text='%FILTERNAME% / %FILTERNAME% in %ATTACHMENTNAME%'/>"
             "<Rule name='A'><Applies/><Match text='cat'/></Rule>");
    EXPECT_EQ(Description(ScanText("BODY", "cat")), L"A / %FILTERNAME% in part");
    // A null result yields no description at all.
    EXPECT_EQ(Description(nullptr), L"<none>");
}

// Each distinct set of applying rules gets its own search table, cached separately for narrow and
// wide input. The keys the test expects list the indexes of the applying rules joined by colons:
// SUBJ matches s(0) and all(2), giving "0:2", and BODY matches b(1) and all, giving "1:2".
TEST_F(ScannerTest, TablesAreCachedPerRuleSetAndWidth)
{
    Settings("<WSCacheMax value='2'/>"
             "<Rule name='s'><Applies section='SUBJ'/><Match text='cat'/></Rule>"
             "<Rule name='b'><Applies section='BODY'/><Match text='dog'/></Rule>"
             "<Rule name='all'><Applies/><Match text='bird'/></Rule>");
    auto keys = [this] {
        std::vector<std::string> out;
        for (const auto &entry : m_scanner->GetNarrowCache())
            out.push_back(entry.first);
        return out;
    };
    ScanText("SUBJ", "x");
    ScanText("BODY", "x");
    // With a limit of 2, both fit.
    EXPECT_EQ(keys(), (std::vector<std::string>{"0:2", "1:2"}));
    ScanText("SUBJ", "x");  // found again: now the most recently used
    ScanText("HDR", "x");   // a third set evicts the least recently used, "1:2"
    // HDR matches only rule 2, and the cache still holds at most two tables.
    EXPECT_EQ(keys(), (std::vector<std::string>{"0:2", "2"}));
    // A wide stream fills the wide cache instead. The narrow entries are left as they were.
    MemoryStream wide(std::wstring(L"a bird"));
    JOXCFScanResult *result = ScanIn("BODY", wide);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Names(result), L"all");
    EXPECT_EQ(m_scanner->GetWideCache().size(), 1u);
    EXPECT_EQ(m_scanner->GetWideCache().count("1:2"), 1u);

    // A non-numeric limit falls back to 5. Here the only rule applies to the part, and the test
    // expects the key "*" rather than an index.
    Settings("<WSCacheMax value='abc'/><Rule name='all'><Applies section='ALL'/><Match text='bird'/></Rule>");
    EXPECT_TRUE(m_scanner->GetNarrowCache().empty());  // new settings, new caches
    EXPECT_EQ(m_scanner->GetSettings().GetCacheLimit(), 5);
    ScanText("BODY", "x");
    EXPECT_EQ(keys(), (std::vector<std::string>{"*"}));
    // A limit of zero is raised to 1, so the cache always has room for one table.
    Settings("<WSCacheMax value='0'/>");
    EXPECT_EQ(m_scanner->GetSettings().GetCacheLimit(), 1);
}

// The scanner accepts its element name only in the exact case "ContentSettings". The wide
// separator set includes an em dash, while the narrow set does not include byte 0xA0.
TEST_F(ScannerTest, SettingsElementAndSeparators)
{
    EXPECT_EQ(m_scanner->GetXMLLoadingObject(L"contentsettings"), nullptr);
    EXPECT_NE(cfengine::BasicWord::Wide::m_WordEnds.find(L'\u2014'), std::wstring::npos);
    EXPECT_EQ(cfengine::BasicWord::Narrow::m_WordEnds.find('\xa0'), std::string::npos);
    Settings("<Rule name='r'><Applies/><Match text='cat'/></Rule>");
    // Parentheses and the hyphen end words, so "cat" matches inside them. In "cats" the word runs
    // on and does not match.
    EXPECT_EQ(ScanText("BODY", "(cat)")->InfectedItems(), 1);
    EXPECT_EQ(ScanText("BODY", "cat-like")->InfectedItems(), 1);
    EXPECT_EQ(ScanText("BODY", "cats")->InfectedItems(), 0);
}

// Reads back how each Rule's attributes were parsed, without scanning.
TEST_F(ScannerTest, NamedRuleAttributes)
{
    Settings(
        "<GruntScan value='true'/>"
        "<Rule name='none'><Match text='a'/></Rule>"
        "<Rule name='all' replace='0'><Applies/><Action/><Action value='passmod'/></Rule>"
        "<Rule name='all-then-subj' replace='1x'><Applies section='ALL'/><Applies section='SUBJ'/></Rule>"
        "<Rule name='subj-then-all' replace='yes'><Applies section='SUBJ'/><Applies section='ALL'/></Rule>"
        "<Rule name='two'><Applies section='SUBJ'/><Applies section='BODY'/></Rule>");
    const auto &rules = m_scanner->GetSettings().GetRules();
    ASSERT_EQ(rules.size(), 5u);
    // GruntScan "true" is not taken as on, although the numeric values in other tests are.
    EXPECT_FALSE(m_scanner->GetSettings().GetGruntScan());
    // Without Applies, a rule has no sections and does not apply everywhere. With no replace
    // attribute, it replaces.
    EXPECT_FALSE(rules[0]->AppliesEverywhere());
    EXPECT_TRUE(rules[0]->GetSections().empty());
    EXPECT_TRUE(rules[0]->ShouldReplace());
    EXPECT_TRUE(rules[1]->AppliesEverywhere());
    EXPECT_FALSE(rules[1]->ShouldReplace());
    EXPECT_EQ(rules[1]->GetActions(), std::vector<std::wstring>{L"passmod"});
    // ALL after SUBJ keeps SUBJ in the list, while SUBJ after ALL leaves the list empty. Both make
    // the rule apply everywhere. replace="1x" gives true and replace="yes" gives false.
    EXPECT_TRUE(rules[2]->AppliesEverywhere());
    EXPECT_EQ(rules[2]->GetSections(), std::vector<std::string>{"SUBJ"});
    EXPECT_TRUE(rules[2]->ShouldReplace());
    EXPECT_TRUE(rules[3]->AppliesEverywhere());
    EXPECT_TRUE(rules[3]->GetSections().empty());
    EXPECT_FALSE(rules[3]->ShouldReplace());
    // AppliesForContext reads the context type from the policy, so a context is pushed for each
    // check and popped before the next one.
    m_policy->PushScanContext("BODY", L"", 0);
    EXPECT_TRUE(rules[4]->AppliesForContext(m_policy));
    m_policy->PopScanContext();
    m_policy->PushScanContext("HDR", L"", 0);
    EXPECT_FALSE(rules[4]->AppliesForContext(m_policy));
    m_policy->PopScanContext();
}

// Runs PluginInit against a second directory and rewrites its resource file between calls. The
// separator sets are static members, so each expectation reads what the last successful load left
// behind.
TEST_F(ScannerTest, SeparatorsAndVersionAtPluginInit)
{
    RulebookTestDir other;
    auto write = [&](const std::string &lines) {
        other.Write("wordengine_eng.xml",
                    "<?xml version=\"1.0\"?>\n<resources>\n<resourceversion value=\"1.2\"/>\n" + lines +
                        "</resources>\n");
    };
    auto init = [&](unsigned char major, unsigned char minor) {
        JOXBaseError error;
        PluginInit(major, minor, &error, other.WPath().c_str());
        // Maps the outcome to 0 on success or the error's ID, so one expression can check both.
        return error.IsError() ? static_cast<int>(error.GetID()) : 0;
    };
    // The value list mixes several forms and includes an empty entry. The test expects exactly
    // three characters in the wide set from these five entries.
    write("<resourcevalue id=\"WORD_SEP_COUNT\" value=\"1\"/>\n"
          "<resourcevalue id=\"WORD_SEP_CHARS1\" value=\"20;2C;;0x3B;110000\"/>\n");
    EXPECT_EQ(init(1, 0), 0);
    EXPECT_EQ(cfengine::BasicWord::Wide::m_WordEnds, L" ,;");
    // A count of zero is accepted without error and leaves the earlier set unchanged.
    write("<resourcevalue id=\"WORD_SEP_COUNT\" value=\"0\"/>\n");
    EXPECT_EQ(init(1, 0), 0);
    EXPECT_EQ(cfengine::BasicWord::Wide::m_WordEnds, L" ,;");  // no separators: the sets stay
    write("<resourcevalue id=\"WORD_SEP_COUNT\" value=\"1\"/>\n"
          "<resourcevalue id=\"WORD_SEP_CHARS1\" value=\"2E\"/>\n");
    // Version 1.1 is accepted but loads no separators.
    EXPECT_EQ(init(1, 1), 0);  // another host version: nothing is loaded
    EXPECT_EQ(cfengine::BasicWord::Wide::m_WordEnds, L" ,;");
    // A file with this resourceversion and no separator entries makes PluginInit fail with ID 1.
    other.Write("wordengine_eng.xml", "<resources><resourceversion value=\"1.1\"/></resources>\n");
    EXPECT_EQ(init(1, 0), 1);
}

/* PluginTest - ESCANfilter.so in a plug-in directory with the test
 * container and the default format object, driven through a policy. */
class PluginTest : public ::testing::Test {
protected:
    // SetUp copies no wordengine_eng.xml. Tests that need a working plug-in copy it themselves,
    // and MissingResourceFileStopsThePlugin relies on its absence.
    void SetUp() override
    {
        setenv("JOX_LANG", "en", 1);
        m_dir.DefaultFormat();
        m_dir.Resources();
        m_dir.Fixture("EFMTtestbox", "EFMTtestbox.so");
        m_dir.Copy(ESCANFILTER_PATH, "ESCANfilter.so");
    }
    // m_policy is released only when a test created one, and its stream goes before the policy
    // itself.
    void TearDown() override
    {
        if (m_policy != nullptr) {
            m_policy->ReleaseStream();
            m_policy->Release();
        }
        if (m_loader != nullptr)
            m_loader->Release();
        unsetenv("JOX_LANG");
    }
    RulebookTestDir m_dir;
    JOXRulebook *m_loader = nullptr;
    IJOXScanPolicy *m_policy = nullptr;
};

// Loads the filter through the rulebook from a policy file and scans a test container. The
// container's header line becomes a subject context, and the two records become parts.
TEST_F(PluginTest, PolicyScansTextPartsWithTheFilter)
{
    m_dir.Copy(WORDENGINE_RESOURCE_PATH, "wordengine_eng.xml");
    m_loader = JOXRulebook::Create(m_dir.WPath().c_str());
    IJOXScanPolicy *policy = m_policy = m_loader->CreateScanPolicy();
    ASSERT_NE(policy, nullptr);
    ASSERT_TRUE(policy->LoadXMLFromFile(m_dir
                                            .Write("policy.xml", R"(<Policy name="p" maxdepth="4">
  <ContentSettings>
    <Rule name="Pets"><Applies section="PART"/><Action value="quarantine"/><Match text="cat"/></Rule>
    <Rule name="Subject"><Applies section="SUBJ"/><Action value="delete"/><Match text="urgent"/></Rule>
  </ContentSettings>
</Policy>)")
                                            .c_str()))
        << policy->GetError()->GetID() << " " << m_loader->LoadedOK()->GetID();
    // "Urgent" matches the rule text "urgent", so the test expects matching to ignore case.
    MemoryStream box("BOX Urgent offer\n" + part("a.txt", "my cat sleeps") + part("b.txt", "a dog"));
    ASSERT_TRUE(policy->SetInputStream(box, "JOXTestBox"));
    ASSERT_TRUE(policy->Scan()) << policy->GetError()->GetID();
    EXPECT_TRUE(policy->DidActionOccur(L"quarantine", "JOXCFScanner"));
    EXPECT_TRUE(policy->DidActionOccur(L"delete", "JOXCFScanner"));
    EXPECT_FALSE(policy->DidActionOccur(L"passmod", nullptr));
    wchar_t text[1024];
    // The description gathers every JOXCFScanner result. The subject's entry has no part name, so
    // only "rules Subject matched" is looked for.
    ASSERT_TRUE(policy->GetInfectionDescription(text, 1024, "JOXCFScanner"));
    std::wstring description = text;
    EXPECT_NE(description.find(L"rules Subject matched"), std::wstring::npos)
        << std::string(description.begin(), description.end());
    EXPECT_NE(description.find(L"rules Pets matched a.txt"), std::wstring::npos);
    long position = 0, results = 0;
    for (IJOXScanResult *r = policy->FindFirstScanResult(position, "JOXCFScanner"); r != nullptr;
         r = policy->FindNextScanResult(position, "JOXCFScanner"))
        ++results;
    // A text part with no matches still adds a result, so three results are expected for the
    // subject and the two parts.
    EXPECT_EQ(results, 3);  // the subject and both parts, also the one where nothing fired
}

TEST_F(PluginTest, MissingResourceFileStopsThePlugin)
{
    // Without the resource file the plug-in fails to load, and LoadedOK carries that error.
    m_loader = JOXRulebook::Create(m_dir.WPath().c_str());
    // The plug-in reports error 1 at level 2 and is not used; with no other
    // scanner the loader has nothing to offer.
    EXPECT_TRUE(m_loader->LoadedOK()->IsError());
    EXPECT_EQ(m_loader->CreateScanPolicy(), nullptr);
}

}  // namespace

#ifdef EFMT_MIME_PATH
namespace {

/* MailTest - ESCANfilter.so with the MIME plug-in and the default format
 * object: a real multi-part message (made by Python's email) scanned. */
class MailTest : public PluginTest {
protected:
    // Adds the MIME plug-in and both resource files to the base directory, then creates the loader
    // once. Each test builds its policies with Load.
    void SetUp() override
    {
        PluginTest::SetUp();
        m_dir.Copy(EFMT_MIME_PATH, "EFMTmime.so");
        m_dir.Copy(MIME_RESOURCE_PATH, "mimemsg_eng.xml");
        m_dir.Copy(WORDENGINE_RESOURCE_PATH, "wordengine_eng.xml");
        m_loader = JOXRulebook::Create(m_dir.WPath().c_str());
    }
    /* Load - a policy with these content settings. */
    void Load(const std::string &settings)
    {
        // Load may run more than once in a test, so the earlier policy and its stream are released
        // first.
        if (m_policy != nullptr) {
            m_policy->ReleaseStream();
            m_policy->Release();
        }
        m_policy = m_loader->CreateScanPolicy();
        ASSERT_NE(m_policy, nullptr) << m_loader->LoadedOK()->GetID();
        ASSERT_TRUE(m_policy->LoadXMLFromFile(
            m_dir
                .Write("policy.xml", "<Policy name='p' maxdepth='5'><ContentSettings>" + settings +
                                         "</ContentSettings></Policy>")
                .c_str()))
            << m_policy->GetError()->GetID();
    }
    /* ScanMail - the fixture message through the policy. */
    void ScanMail(const std::string &file = "offer.eml")
    {
        // Reads the whole fixture in binary. An empty read, for example a missing file, fails at
        // once.
        std::ifstream in(std::string(FILTER_FIXTURE_DIR) + "/" + file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(bytes.empty());
        // Kept as a member so the message bytes outlive the scan. They are destroyed only after
        // TearDown has released the policy.
        m_mail = std::make_unique<MemoryStream>(bytes);
        ASSERT_TRUE(m_policy->SetInputStream(*m_mail, "JOXMIMEMsg")) << m_policy->GetError()->GetID();
        ASSERT_TRUE(m_policy->Scan()) << m_policy->GetError()->GetID();
    }
    /* Fired - "context: names [actions] description" for each result with findings. */
    std::vector<std::string> Fired()
    {
        // Scans results from the scanner the policy loaded. Results without findings are skipped,
        // so each line is one context where a rule fired.
        std::vector<std::string> out;
        IJOXScanner *scanner = Scanner();
        long position = 0;
        for (IJOXScanResult *r = m_policy->FindFirstScanResult(position, "JOXCFScanner"); r != nullptr;
             r = m_policy->FindNextScanResult(position, "JOXCFScanner")) {
            EXPECT_STREQ(r->GetScannerClassName(), "JOXCFScanner");
            if (r->InfectedItems() <= 0)
                continue;
            wchar_t where[256] = L"";
            // Contexts are joined with '/' and a type is separated from its text by ':'. The last
            // test expects strings such as "SUBJ:Message subject".
            r->GetScanPolContext()->GetScanContextString(where, 256, L'/', L':');
            wchar_t names[256];
            r->GetInfectionList(names, 256, L',');
            std::wstring line = std::wstring(where) + L": " + names + L" [";
            for (unsigned i = 0; i < r->GetNamedAttributeValCount(L"E_ACTION"); ++i) {
                wchar_t value[64];
                unsigned size = 64;
                EXPECT_TRUE(r->GetNamedAttributeValue(L"E_ACTION", value, size, i));
                line += (i > 0 ? L"," : L"") + std::wstring(value);
            }
            wchar_t description[512];
            EXPECT_TRUE(scanner->GetDescription(description, 512, r));
            line += std::wstring(L"] ") + description;
            out.emplace_back(line.begin(), line.end());
        }
        return out;
    }
    IJOXScanner *Scanner() { return m_policy->GetFirstScanner(); }
    /* CacheKeys - the loaded plug-in's cached tables, narrow then wide (marked). */
    std::vector<std::string> CacheKeys()
    {
        std::vector<std::string> keys;
        // The scanner here was made by the loader, so it is narrowed to JOXCFScanner to reach the
        // caches. Wide keys get a "wide " prefix so both lists can be compared in one vector.
        for (const auto &entry : jox_query<JOXCFScanner>(Scanner(), "JOXCFScanner")->GetNarrowCache())
            keys.push_back(entry.first);
        for (const auto &entry : jox_query<JOXCFScanner>(Scanner(), "JOXCFScanner")->GetWideCache())
            keys.push_back("wide " + entry.first);
        return keys;
    }
    std::unique_ptr<MemoryStream> m_mail;
};

// Checks in one message that text parts get both actions and descriptions, and that the binary
// part is searched only once GruntScan is on.
TEST_F(MailTest, TextPartsCarryActionsAndDescriptionsBinaryPartsAreSkipped)
{
    Load("<Message text='%FILTERNAME% in %ATTACHMENTNAME%: %ACTIONNAME%'/>"
         "<Rule name='Pets'><Applies/><Action value='quarantine'/><Action value='notify'/><Match "
         "text='cat'/></Rule>"
         "<Rule name='Offers' replace='no'><Applies/><Action value='delete'/>"
         "<NearRule distance='20'><Match text='free'/><Match text='money'/></NearRule></Rule>"
         "<Rule name='Subject' replace='no'><Applies section='SUBJ'/><Action value='delete'/>"
         "<Match text='urgent'/></Rule>");
    ScanMail();
    EXPECT_TRUE(m_policy->DidActionOccur(L"quarantine", "JOXCFScanner"));
    EXPECT_TRUE(m_policy->DidActionOccur(L"notify", "JOXCFScanner"));
    EXPECT_TRUE(m_policy->DidActionOccur(L"delete", "JOXCFScanner"));
    EXPECT_FALSE(m_policy->DidActionOccur(L"passmod", "JOXCFScanner"));
    // blob.bin holds "cat" and "free money" too: it is not searched.
    std::vector<std::string> fired = Fired();
    for (const std::string &line : fired)
        EXPECT_EQ(line.find("BINFILE"), std::string::npos) << line;
    // Three lines: the subject, the part with "cat", and notes.txt.
    EXPECT_EQ(fired.size(), 3u) << ::testing::PrintToString(fired);
    auto has = [&](const std::string &text) {
        for (const std::string &line : fired)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(has(": Subject [delete] Subject in "));
    EXPECT_TRUE(has(": Pets [quarantine,notify] Pets in "));
    // Offers' NearRule is expected to fire only in notes.txt. The Message text puts the part name
    // and the joined actions into the description.
    EXPECT_TRUE(has(": Offers [delete] Offers in notes.txt: delete")) << ::testing::PrintToString(fired);

    // GruntScan set to 1 makes blob.bin searched, so "cat" is found there too.
    Load("<GruntScan value='1'/><Rule name='Pets'><Applies/><Action value='quarantine'/><Match "
         "text='cat'/></Rule>");
    ScanMail();
    fired = Fired();
    EXPECT_TRUE(std::any_of(fired.begin(), fired.end(), [](const std::string &l) {
        return l.find("blob.bin") != std::string::npos;
    })) << ::testing::PrintToString(fired);
}

// A NotRule fires in its own sections only: SUBJ lacks "ticket", while the body and attachments
// are never checked by that rule.
TEST_F(MailTest, NotRuleStaysInItsSections)
{
    // Neither the body nor the attachments say "ticket"; the rule applies
    // to the subject only, which does not say it either.
    Load("<Rule name='NoTicket'><Applies section='SUBJ'/><Action value='delete'/>"
         "<NotRule><Match text='ticket'/></NotRule></Rule>"
         "<Rule name='Pets'><Applies section='BODY'/><Action value='quarantine'/><Match text='cat'/></Rule>");
    ScanMail();
    std::vector<std::string> fired = Fired();
    ASSERT_EQ(fired.size(), 2u) << ::testing::PrintToString(fired);
    for (const std::string &line : fired) {
        if (line.find("NoTicket") != std::string::npos)
            EXPECT_NE(line.find("SUBJ"), std::string::npos) << line;
        else
            EXPECT_NE(line.find(": Pets [quarantine]"), std::string::npos) << line;
    }
}

TEST_F(MailTest, SearchTablesAreSharedAndEvicted)
{
    // Rule s occupies index 0 and rule a index 1. Only wide tables are expected, because the MIME
    // plug-in hands the scanner wide text.
    Load("<WSCacheMax value='2'/>"
         "<Rule name='s'><Applies section='SUBJ'/><Match text='urgent'/></Rule>"
         "<Rule name='a'><Applies/><Match text='cat'/></Rule>");
    ScanMail();
    // The parts reach the scanner as wide text. The subject has a rule set
    // of its own; the other headers, the names and the text parts share the
    // table of the rule that applies everywhere.
    const std::vector<std::string> shared{"wide 0:1", "wide 1"};
    EXPECT_EQ(CacheKeys(), shared);
    ScanMail();  // the same sets again: found in the cache
    EXPECT_EQ(CacheKeys(), shared);
    // Two contexts fire: the subject and the part holding "cat".
    EXPECT_EQ(Fired().size(), 2u);

    // Room for one table: the subject's goes when the body's is built, and
    // both rules are still found.
    Load("<WSCacheMax value='1'/>"
         "<Rule name='s'><Applies section='SUBJ'/><Match text='urgent'/></Rule>"
         "<Rule name='b'><Applies section='BODY'/><Match text='cat'/></Rule>");
    // With room for one table, building the body's table for rule 1 evicts the subject's. The
    // subject is still scanned and reported, as the first fired line shows.
    ScanMail();
    EXPECT_EQ(CacheKeys(), std::vector<std::string>{"wide 1"});
    std::vector<std::string> fired = Fired();
    ASSERT_EQ(fired.size(), 2u) << ::testing::PrintToString(fired);
    EXPECT_NE(fired[0].find("SUBJ:Message subject: s"), std::string::npos) << fired[0];
    EXPECT_NE(fired[1].find("BODY/TXTFILE:Message body: b"), std::string::npos) << fired[1];
}

}  // namespace
#endif
