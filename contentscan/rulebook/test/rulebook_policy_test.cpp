// The loader and its policies over real plug-in files: the default format
// object, the test container (EFMTtestbox) and the test scanner (ESCANtest).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "JOXRulebook.h"
#include "JOXScanPolicy.h"
#include "RulebookTestDir.h"
#include "support/MemoryStream.h"

using joxsdk::IJOXError;
using joxsdk::IJOXScanHost;
using joxsdk::IJOXScanner;
using joxsdk::IJOXScanResult;
using joxsdk::JOXExtensibleComponent;

using rulebook::JOXRulebook;
using rulebook::JOXScanPolicy;

namespace {

// The tests below expect the first "limit" entry to win and to read as 12 from its leading digits,
// "word" to be rejected as both a bool and an int, the setting whose name holds a non-ASCII
// character to stay unmatched, the Unclaimed section to load no scanner, and the "broken" word to
// raise a scan error rather than a finding.
const char kGoodPolicy[] = R"(<?xml version="1.0"?>
<Policy name="Strict" maxdepth="4">
  <GeneralSettings>
    <Setting name="limit" value="12abc"/>
    <Setting name="flag" value="1"/>
    <Setting name="word" value="true"/>
    <Setting name="limit" value="99"/>
    <Setting name="wide&#x20AC;" value="x"/>
  </GeneralSettings>
  <Unclaimed><Word text="ignored"/></Unclaimed>
  <TestScanner>
    <Word text="virus" name="W32/AB" action="delete"/>
    <Word text="worm" name="W32/A" action="quarantine,delete"/>
    <Word text="broken" error="1"/>
  </TestScanner>
</Policy>
)";

/* policy_text - a policy with the given "Policy" attributes and scanner
 * section attributes. */
std::string policy_text(const std::string &policyAttributes, const std::string &sectionAttributes)
{
    // Builds a one-line policy whose only scanner section holds the single "virus" word; for
    // example policy_text("name=\"d1\" maxdepth=\"1\"", "") gives a TestScanner element with no
    // attributes.
    return "<Policy " + policyAttributes + "><TestScanner " + sectionAttributes +
           "><Word text=\"virus\" name=\"W32/AB\" action=\"delete\"/></TestScanner></Policy>\n";
}

/* part - one part of a test box stream. */
std::string part(const std::string &name, const std::string &bytes)
{
    // The header carries the byte count, so a nested box can be embedded verbatim; part("a.txt",
    // "clean") gives "PART 5 a.txt\nclean".
    return "PART " + std::to_string(bytes.size()) + " " + name + "\n" + bytes;
}

/* LoaderTest - a plug-in directory with the default format object, the
 * test container and scanner and rulebook's texts; one loader per test. */
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With JOX_LANG set to en_GB the loader looks for rulebook_eng.xml. The variable that
        // makes the test scanner always loaded is cleared so that each policy needs a TestScanner
        // section.
        setenv("JOX_LANG", "en_GB", 1);
        unsetenv("JOX_TEST_ALWAYS_LOADED");
    }
    void TearDown() override
    {
        // m_loader stays null in tests that never call Load. Loaders made directly with Create are
        // released by their own tests.
        if (m_loader != nullptr)
            m_loader->Release();
        unsetenv("JOX_LANG");
        unsetenv("LANG");
    }
    void Populate(const RulebookTestDir &dir)
    {
        dir.DefaultFormat();
        dir.Fixture("EFMTtestbox", "EFMTtestbox.so");
        dir.Fixture("ESCANtest", "ESCANtest.so");
        dir.Resources();
    }
    JOXRulebook *Load(const RulebookTestDir &dir)
    {
        // Create answers an object even when loading fails, so callers must check LoadedOK before
        // using it.
        m_loader = JOXRulebook::Create(dir.WPath().c_str());
        return m_loader;
    }
    /* Policy - a loaded policy from text (released by the caller). */
    JOXScanPolicy *Policy(const std::string &text)
    {
        // CreateScanPolicy answers null when the loader failed to load. Each call rewrites
        // policy.xml in the fixture directory, and the load result is not checked here, so callers
        // test IsLoadedOK or GetError.
        auto *policy = reinterpret_cast<JOXScanPolicy *>(m_loader->CreateScanPolicy());
        if (policy != nullptr)
            policy->LoadXMLFromFile(m_dir.Write("policy.xml", text).c_str());
        return policy;
    }
    RulebookTestDir m_dir;
    JOXRulebook *m_loader = nullptr;
};

/* PolicyRef - releases a policy at the end of a block. */
struct PolicyRef {
    JOXScanPolicy *p;
    // A null pointer is allowed, so a failed Policy call still ends the block cleanly.
    ~PolicyRef()
    {
        if (p != nullptr)
            p->Release();
    }
    JOXScanPolicy *operator->() { return p; }
};

}  // namespace

// The loader itself cannot be cloned. GetFirstScanner hands out a fresh instance on each call, so
// the two pointers differ and each must be released; with one scanner plug-in, GetNextScanner has
// nothing further.
TEST_F(LoaderTest, LoadsAndHandsOutScannerClones)
{
    Populate(m_dir);
    JOXRulebook *loader = Load(m_dir);
    ASSERT_FALSE(loader->LoadedOK()->IsError()) << loader->LoadedOK()->GetID();
    EXPECT_EQ(loader->Clone(), nullptr);
    EXPECT_NE(loader->QueryInterface("IJOXRulebook"), nullptr);
    EXPECT_EQ(loader->QueryInterface("IJOXScanHost"), nullptr);
    IJOXScanner *a = loader->GetFirstScanner();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(loader->GetNextScanner(), nullptr);
    IJOXScanner *b = loader->GetFirstScanner();
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_STREQ(a->GetClassName(), "JOXTestScanner");
    a->Release();
    b->Release();
}

TEST_F(LoaderTest, SecondInitAnswersTheSameLoader)
{
    Populate(m_dir);
    JOXRulebook *first = Load(m_dir);
    ASSERT_FALSE(first->LoadedOK()->IsError());
    // A second Create ignores its path and answers the already-loaded loader, adding a reference.
    JOXRulebook *second = JOXRulebook::Create(L"/somewhere/else");
    EXPECT_EQ(second, first);
    EXPECT_FALSE(second->LoadedOK()->IsError());
    PolicyRef policy{reinterpret_cast<JOXScanPolicy *>(second->CreateScanPolicy())};
    ASSERT_NE(policy.p, nullptr);
    EXPECT_NE(policy->GetScanHostFactory(), nullptr);
    // This release balances that reference, so the loader stays registered and TearDown releases
    // the last one.
    second->Release();
    EXPECT_EQ(JOXRulebook::GetLoader(), first);
}

// Each block builds its own directory and loader. A failed loader is not registered, so GetLoader
// answers null afterwards.
TEST_F(LoaderTest, LoaderFailures)
{
    {
        SCOPED_TRACE("no resource file");
        RulebookTestDir dir;
        dir.DefaultFormat();
        JOXRulebook *loader = JOXRulebook::Create(dir.WPath().c_str());
        IJOXError *error = loader->LoadedOK();
        // ID 11 means the language resource file could not be used; its attribute names the file
        // that was looked for.
        EXPECT_EQ(error->GetID(), 11u);
        EXPECT_EQ(error->GetLevel(), IJOXError::JOXERR_ERROR);
        EXPECT_STREQ(error->GetContext(), L"JOX Content Management Rulebook");
        EXPECT_STREQ(error->GetAttribute(L"XML"), L"rulebook_eng.xml");
        EXPECT_EQ(loader->CreateScanPolicy(), nullptr);
        EXPECT_EQ(JOXRulebook::GetLoader(), nullptr);
        loader->Release();
    }
    {
        SCOPED_TRACE("another version, in French");
        setenv("JOX_LANG", "fr_FR", 1);
        RulebookTestDir dir;
        // A resource file that is present but carries this version still gives ID 11, the same as
        // a missing file.
        dir.Write("rulebook_fra.xml", "<resourceversion value=\"1.0\"/>\n");
        JOXRulebook *loader = JOXRulebook::Create(dir.WPath().c_str());
        EXPECT_EQ(loader->LoadedOK()->GetID(), 11u);
        EXPECT_STREQ(loader->LoadedOK()->GetAttribute(L"XML"), L"rulebook_fra.xml");
        loader->Release();
        // JOX_LANG is restored to an English value so the later blocks read rulebook_eng.xml.
        setenv("JOX_LANG", "en", 1);
    }
    {
        SCOPED_TRACE("no EFMT plug-in");
        RulebookTestDir dir;
        dir.Resources();
        dir.Fixture("ESCANtest", "ESCANtest.so");
        JOXRulebook *loader = JOXRulebook::Create(dir.WPath().c_str());
        // Without any EFMT plug-in the load fails with ID 6, and neither policies nor scanners are
        // handed out.
        EXPECT_EQ(loader->LoadedOK()->GetID(), 6u);
        EXPECT_EQ(loader->CreateScanPolicy(), nullptr);
        EXPECT_EQ(loader->GetFirstScanner(), nullptr);
        loader->Release();
    }
    {
        SCOPED_TRACE("no default format object");
        RulebookTestDir dir;
        dir.Resources();
        dir.Fixture("EFMTtestbox", "EFMTtestbox.so");
        JOXRulebook *loader = JOXRulebook::Create(dir.WPath().c_str());
        // ID 8 here means that a container plug-in alone is not enough: one format plug-in must
        // offer the default format object.
        EXPECT_EQ(loader->LoadedOK()->GetID(), 8u);
        EXPECT_STREQ(loader->LoadedOK()->GetDescription(),
                     L"No format plug-in offers the default format object.");
        loader->Release();
    }
    {
        SCOPED_TRACE("LANG=C reads rulebook_.xml; no scanner plug-in");
        // With JOX_LANG unset and LANG=C the language part of the name is empty, hence
        // rulebook_.xml. The resources are written under that name, so the failure comes only from
        // the missing scanner plug-in.
        unsetenv("JOX_LANG");
        setenv("LANG", "C", 1);
        RulebookTestDir dir;
        dir.DefaultFormat();
        dir.Resources("rulebook_.xml");
        JOXRulebook *loader = JOXRulebook::Create(dir.WPath().c_str());
        EXPECT_EQ(loader->LoadedOK()->GetID(), 6u);  // from the ESCAN scan
        EXPECT_EQ(loader->LoadedOK()->GetLevel(), IJOXError::JOXERR_ERROR);
        loader->Release();
    }
}

TEST_F(LoaderTest, GoodPolicyAndItsSettings)
{
    Populate(m_dir);
    Load(m_dir);
    PolicyRef policy{Policy(kGoodPolicy)};
    ASSERT_NE(policy.p, nullptr);
    EXPECT_TRUE(policy->IsLoadedOK());
    EXPECT_STREQ(policy->GetPolicyName(), L"Strict");
    EXPECT_EQ(policy->GetMaximumDepth(), 4);
    // Only the TestScanner section claims a scanner; the Unclaimed section is skipped without an
    // error.
    EXPECT_EQ(policy->LoadedScannerCount(), 1);
    int limit = 0;
    EXPECT_TRUE(policy->GetGeneralSettingInt("limit", limit, 5));
    EXPECT_EQ(limit, 12);
    bool flag = false;
    EXPECT_TRUE(policy->GetGeneralSettingBool("flag", flag, false));
    EXPECT_TRUE(flag);
    // A failed read returns false; flag stays false, which also matches the given default.
    EXPECT_FALSE(policy->GetGeneralSettingBool("word", flag, false));
    EXPECT_FALSE(flag);
    // On a failed read the output takes the default, here 7.
    EXPECT_FALSE(policy->GetGeneralSettingInt("word", limit, 7));
    EXPECT_EQ(limit, 7);
    EXPECT_STREQ(policy->GetGeneralSettingStr("missing", "dflt"), "dflt");
    EXPECT_FALSE(policy->HasGeneralSetting("wide\xE2\x82\xAC"));
    EXPECT_EQ(policy->QueryInterface("IJOXScanHost"), nullptr);
    EXPECT_NE(policy->QueryInterface("IJOXScanPolicy"), nullptr);
    JOXExtensibleComponent *clone = policy->Clone();
    ASSERT_NE(clone, nullptr);
    // A clone is a fresh, unloaded policy and does not copy the loaded XML.
    EXPECT_FALSE(reinterpret_cast<JOXScanPolicy *>(clone)->IsLoadedOK());
    clone->Release();
}

TEST_F(LoaderTest, ScanCollectsFindingsWithTheirContexts)
{
    Populate(m_dir);
    Load(m_dir);
    PolicyRef policy{Policy(kGoodPolicy)};
    ASSERT_TRUE(policy->IsLoadedOK());
    std::string inner = "BOX\n" + part("c.txt", "a virus again");
    // The header line itself carries "virus", which becomes the SUBJ finding; a.txt is clean,
    // b.txt holds "worm", and the part named inner is a nested box whose c.txt holds "virus"
    // again.
    MemoryStream message("BOX hello virus\n" + part("a.txt", "clean") + part("b.txt", "a worm here") +
                         part("inner", inner));
    ASSERT_TRUE(policy->SetInputStream(message, "JOXTestBox"));
    IJOXScanHost *host = policy->GetScanHost();
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host->GetClassName(), "JOXTestBox");
    host->Release();
    ASSERT_TRUE(policy->Scan()) << policy->GetError()->GetID();
    EXPECT_TRUE(policy->IsInfected(nullptr));
    EXPECT_TRUE(policy->CheckInContext("BOX", false));

    wchar_t text[512];
    ASSERT_TRUE(policy->GetInfectionNames(text, 512, L';', nullptr));
    // Infection names are deduplicated: W32/AB is found twice but listed once.
    EXPECT_STREQ(text, L"W32/AB;W32/A");
    ASSERT_TRUE(policy->GetInfectedComponentNames(text, 512, L';', "JOXTestScanner"));
    // The leading empty entry belongs to the header finding, which has no component name.
    EXPECT_STREQ(text, L";b.txt;c.txt");
    ASSERT_TRUE(policy->GetInfectionDescription(text, 512, nullptr));
    // Descriptions are not deduplicated: one line per finding, joined by CR LF.
    EXPECT_STREQ(text, L"found W32/AB\r\nfound W32/A\r\nfound W32/AB");
    EXPECT_TRUE(policy->DidActionOccur(L"delete", nullptr));
    EXPECT_TRUE(policy->DidActionOccur(L"quarantine", nullptr));
    EXPECT_FALSE(policy->DidActionOccur(L"passmod", nullptr));
    // Three findings each carry an action, and IsCleaned answers 3 here.
    EXPECT_EQ(policy->IsCleaned(nullptr), 3);
    EXPECT_FALSE(policy->IsScanError(nullptr));

    std::vector<std::wstring> contexts;
    long position = 0;
    for (IJOXScanResult *r = policy->FindFirstScanResult(position, "JOXTestScanner"); r != nullptr;
         r = policy->FindNextScanResult(position, "JOXTestScanner")) {
        r->GetScanPolContext()->GetScanContextString(text, 512, L'/', L':');
        contexts.push_back(text);
    }
    ASSERT_EQ(contexts.size(), 3u);
    // Levels are joined by '/', and ':' puts a part's name after its context. Part indexes start
    // at zero inside each box, so b.txt is PART1 after a.txt, and c.txt is PART0 inside the nested
    // box.
    EXPECT_EQ(contexts[0], L"BOX/SUBJ");
    EXPECT_EQ(contexts[1], L"BOX/PART1:b.txt");
    EXPECT_EQ(contexts[2], L"BOX/PART2:inner/BOX/PART0:c.txt");

    // Releasing the stream drops the results and the host, as the next two checks show.
    policy->ReleaseStream();
    EXPECT_EQ(policy->FindFirstScanResult(position, nullptr), nullptr);
    EXPECT_EQ(policy->GetScanHost(), nullptr);
    MemoryStream plain("broken text");
    // With no format name, only the default format object accepts plain text. The "broken" word
    // then makes the scan report a scan error while Scan itself still succeeds.
    ASSERT_TRUE(policy->SetInputStream(plain, nullptr));  // only the default object represents it
    ASSERT_TRUE(policy->Scan());
    EXPECT_TRUE(policy->IsScanError(nullptr));
    EXPECT_FALSE(policy->IsInfected(nullptr));
    EXPECT_TRUE(policy->CheckInContext("UNKNOWN", false));
}

TEST_F(LoaderTest, ScanRefusals)
{
    Populate(m_dir);
    Load(m_dir);
    PolicyRef policy{Policy(kGoodPolicy)};
    // ID 5: no input stream has been set.
    EXPECT_FALSE(policy->Scan());
    EXPECT_EQ(policy->GetError()->GetID(), 5u);
    EXPECT_STREQ(policy->GetError()->GetContext(), L"Content Management Scan Policy");
    MemoryStream message("BOX\n");
    // An unknown format name fails with ID 2, and the following Scan fails with ID 6 instead of 5.
    EXPECT_FALSE(policy->SetInputStream(message, "NoSuchFormat"));
    EXPECT_EQ(policy->GetError()->GetID(), 2u);
    EXPECT_FALSE(policy->Scan());
    EXPECT_EQ(policy->GetError()->GetID(), 6u);

    PolicyRef bare{reinterpret_cast<JOXScanPolicy *>(m_loader->CreateScanPolicy())};
    ASSERT_TRUE(bare->SetInputStream(message, "JOXTestBox"));
    EXPECT_FALSE(bare->Scan());
    // A policy with no XML loaded has no scanners (ID 7), a maximum depth of 500 and no name.
    EXPECT_EQ(bare->GetError()->GetID(), 7u);
    EXPECT_EQ(bare->GetMaximumDepth(), 500);
    EXPECT_EQ(bare->GetPolicyName(), nullptr);

    // The THROW part name makes the scan fail with ID 3 and records where it happened in the
    // ScanContext attribute, after which the current context is back at the root box.
    MemoryStream throwing("BOX\n" + part("THROW", "x"));
    ASSERT_TRUE(policy->SetInputStream(throwing, "JOXTestBox"));
    EXPECT_FALSE(policy->Scan());
    EXPECT_EQ(policy->GetError()->GetID(), 3u);
    EXPECT_NE(policy->GetError()->GetAttribute(L"ScanContext"), nullptr);
    EXPECT_EQ(policy->GetCurrentScanContextComponentType(), std::string("BOX"));  // root again
}

TEST_F(LoaderTest, MaximumDepth)
{
    Populate(m_dir);
    Load(m_dir);
    std::string inner = "BOX\n" + part("c.txt", "virus");
    // The root box delegates to the box inside part "inner", whose c.txt is a second delegation;
    // the failures below report depth 2 for the c.txt context, then depth 1.
    MemoryStream message("BOX\n" + part("inner", inner));
    {
        PolicyRef policy{Policy(policy_text("name=\"d1\" maxdepth=\"1\"", ""))};
        ASSERT_TRUE(policy->IsLoadedOK());
        ASSERT_TRUE(policy->SetInputStream(message, "JOXTestBox"));
        EXPECT_FALSE(policy->Scan());
        IJOXError *error = policy->GetError();
        EXPECT_EQ(error->GetID(), 12u);
        // maxdepth 1 allows the first delegation and stops at the second, so nothing is reported
        // as infected.
        EXPECT_STREQ(error->GetAttribute(L"DelegateDepth"), L"2");
        EXPECT_STREQ(error->GetAttribute(L"ScanContext"), L"BOX/PART0:inner/BOX/PART0:c.txt");
        EXPECT_FALSE(policy->IsInfected(nullptr));
    }
    {
        PolicyRef policy{Policy(policy_text("name=\"d0\"", ""))};
        ASSERT_TRUE(policy->IsLoadedOK());
        // A loaded policy without maxdepth gets 0, unlike the 500 of a bare policy, so the first
        // delegation already fails.
        EXPECT_EQ(policy->GetMaximumDepth(), 0);
        ASSERT_TRUE(policy->SetInputStream(message, "JOXTestBox"));
        EXPECT_FALSE(policy->Scan());
        EXPECT_EQ(policy->GetError()->GetID(), 12u);
        EXPECT_STREQ(policy->GetError()->GetAttribute(L"DelegateDepth"), L"1");
    }
    {
        PolicyRef policy{Policy(policy_text("name=\"d2\" maxdepth=\"2\"", ""))};
        ASSERT_TRUE(policy->SetInputStream(message, "JOXTestBox"));
        EXPECT_TRUE(policy->Scan());
        EXPECT_TRUE(policy->IsInfected(nullptr));
    }
}

TEST_F(LoaderTest, PolicyFilesThatDoNotLoad)
{
    Populate(m_dir);
    Load(m_dir);
    {
        SCOPED_TRACE("enabled=\"0\" leaves the scanner out");
        // enabled="0" drops the only scanner, so loading reports ID 8 and a later scan fails with
        // ID 7 for having no scanners.
        PolicyRef policy{Policy(policy_text("name=\"off\"", "enabled=\"0\""))};
        EXPECT_FALSE(policy->IsLoadedOK());
        EXPECT_EQ(policy->GetError()->GetID(), 8u);
        MemoryStream message("BOX\n");
        ASSERT_TRUE(policy->SetInputStream(message, "JOXTestBox"));
        EXPECT_FALSE(policy->Scan());
        EXPECT_EQ(policy->GetError()->GetID(), 7u);
    }
    // Any nonzero value, or no attribute at all, keeps the section enabled.
    for (const char *on : {"enabled=\"1\"", "enabled=\"10\"", ""}) {
        SCOPED_TRACE(on);
        PolicyRef policy{Policy(policy_text("name=\"on\"", on))};
        EXPECT_TRUE(policy->IsLoadedOK());
    }
    {
        SCOPED_TRACE("malformed XML");
        PolicyRef policy{Policy("<Policy name=\"x\"><TestScanner></Policy>\n")};
        EXPECT_FALSE(policy->IsLoadedOK());
        EXPECT_EQ(policy->GetError()->GetID(), 10u);
        const wchar_t *message = policy->GetError()->GetAttribute(L"XMLError");
        ASSERT_NE(message, nullptr);
        EXPECT_NE(std::wstring(message).find(L"line 1"), std::wstring::npos);
    }
    {
        SCOPED_TRACE("missing file");
        PolicyRef policy{reinterpret_cast<JOXScanPolicy *>(m_loader->CreateScanPolicy())};
        EXPECT_FALSE(policy->LoadXMLFromFile(m_dir.Path("none.xml").c_str()));
        EXPECT_TRUE(policy->GetError()->IsError());
    }
    {
        SCOPED_TRACE("a scanner that is always loaded needs no section");
        // When the test scanner is always loaded it needs no section. A GeneralSettings section
        // with enabled="0" contributes no settings.
        setenv("JOX_TEST_ALWAYS_LOADED", "1", 1);
        PolicyRef policy{Policy("<Policy name=\"always\"><GeneralSettings enabled=\"0\">"
                                "<Setting name=\"a\" value=\"1\"/></GeneralSettings></Policy>")};
        EXPECT_TRUE(policy->IsLoadedOK());
        EXPECT_EQ(policy->LoadedScannerCount(), 1);
        EXPECT_FALSE(policy->HasGeneralSetting("a"));
        unsetenv("JOX_TEST_ALWAYS_LOADED");
    }
}

TEST_F(LoaderTest, PolicyFromStreamAndFromDOM)
{
    Populate(m_dir);
    Load(m_dir);
    {
        PolicyRef policy{reinterpret_cast<JOXScanPolicy *>(m_loader->CreateScanPolicy())};
        MemoryStream xml(kGoodPolicy);
        EXPECT_TRUE(policy->LoadXMLFromStream(xml));
        EXPECT_STREQ(policy->GetPolicyName(), L"Strict");
    }
    XERCES_CPP_NAMESPACE_USE
    const std::string document =
        "<policies><group><Policy name=\"FromDOM\" maxdepth=\"3\"><TestScanner>"
        "<Word text=\"virus\" name=\"V\"/></TestScanner></Policy></group></policies>";
    XercesDOMParser parser;
    // MemBufInputSource reads from the string's buffer, so document must outlive the parse.
    MemBufInputSource source(reinterpret_cast<const XMLByte *>(document.data()), document.size(), "mem");
    parser.parse(source);
    DOMDocument *doc = parser.getDocument();
    ASSERT_NE(doc, nullptr);
    // XMLCh is a 16-bit Xerces character type, so the tag name is spelt out instead of using a
    // char literal.
    XMLCh tag[] = {'P', 'o', 'l', 'i', 'c', 'y', 0};
    DOMNode *element = doc->getElementsByTagName(tag)->item(0);
    ASSERT_NE(element, nullptr);
    PolicyRef policy{reinterpret_cast<JOXScanPolicy *>(m_loader->CreateScanPolicy())};
    // LoadXMLFromDOM takes the Policy element even when it is nested below other elements. The
    // document belongs to parser, which stays alive for the rest of the test.
    EXPECT_TRUE(policy->LoadXMLFromDOM(*element));
    EXPECT_STREQ(policy->GetPolicyName(), L"FromDOM");
    EXPECT_EQ(policy->GetMaximumDepth(), 3);
    MemoryStream plain("a virus");
    // The default format object can also be chosen by name.
    ASSERT_TRUE(policy->SetInputStream(plain, "DefaultFormatPlugin"));
    ASSERT_TRUE(policy->Scan());
    EXPECT_TRUE(policy->IsInfected(nullptr));
}
