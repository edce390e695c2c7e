/* The rule tree over scanned text: words, logical and counting rules,
 * patterns and nearness, loaded from rule XML. */
#include <gtest/gtest.h>

#include "EngineHarness.h"
#include "NearRules.h"
#include "PatternRule.h"
#include "Prototypes.h"

using namespace harness;

namespace {

// The engine is set up once for the whole suite. The separator test calls InitEngine again after
// it changes shared state.
class RulesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitEngine(); }
};

std::string narrow(const std::wstring &text)
{
    std::string out;
    for (wchar_t c : text)
        out.push_back(static_cast<unsigned>(c) < 256 ? static_cast<char>(c) : '?');
    return out;
}

// A single long word of 'x' letters, used to push other words n characters apart.
std::wstring pad(size_t n)
{
    return std::wstring(n, L'x');
}

struct Case {
    const char *rule;  // the content of a <Rule> element
    std::wstring text;
    // The expected result over the narrowed copy of text.
    bool narrowFires;
    // The expected result over text itself.
    bool wideFires;
};

/* check - every case in 8-bit and in wide text, each on a fresh rule set. */
void check(const std::vector<Case> &cases)
{
    // Each case and each width gets a new RuleSet, so no match state carries over from the
    // previous case or from the other width.
    for (const Case &c : cases) {
        std::string xml = std::string("<Rule name='r'>") + c.rule + "</Rule>";
        RuleSet narrowRules, wideRules;
        ASSERT_TRUE(narrowRules.Add(xml)) << xml;
        ASSERT_TRUE(wideRules.Add(xml)) << xml;
        std::string text8 = narrow(c.text);
        // The 8-bit text is the narrowed copy, so characters above 0xFF appear there as '?'.
        EXPECT_EQ(narrowRules.Fires(text8), c.narrowFires) << xml << " over 8-bit \"" << text8 << "\"";
        EXPECT_EQ(wideRules.Fires(c.text), c.wideFires) << xml << " over wide \"" << text8 << "\"";
    }
}

TEST_F(RulesTest, WordLeaves)
{
    // By default a Match must start and end at word boundaries and ignores case. The nocare
    // attributes let it sit inside a word, and case='care' demands the exact case. The word with
    // U+0142 fires only in wide text, even against the literal "b?". When text and content are
    // both given, the text attribute decides. Folding of 0xC9 and 0xE9 works in both widths.
    check({
        {"<Match text='Cat'/>", L"cat", true, true},
        {"<Match text='Cat'/>", L"the CAT.", true, true},
        {"<Match text='Cat'/>", L"concatenate", false, false},
        {"<Match text='Cat'/>", L"cats", false, false},
        {"<Match text='Cat' isstart='nocare' isend='nocare'/>", L"concatenate", true, true},
        {"<Match text='Cat' case='care'/>", L"a Cat", true, true},
        {"<Match text='Cat' case='care'/>", L"a cat", false, false},
        {"<Match text='cat'/>", std::wstring(L"x\0cat", 5), true,
         false},                                                  // NUL is a boundary in 8-bit text only
        {"<Match text='cat'/>", L"\U00010020cat", false, false},  // its low 16 bits are a space
        {"<Match text='b\u0142'/>", L"a b\u0142 c", false, true},
        {"<Match text='b\u0142'/>", L"a b? c", false, false},
        {"<Match>big cat</Match>", L"a big cat", true, true},
        {"<Match text='dog'>cat</Match>", L"cat", false, false},
        {"<Match text='\u00c9t\u00e9'/>", L"un \u00e9T\u00c9.", true, true},
    });
}

TEST_F(RulesTest, LogicalAndCountingRules)
{
    // A one-member And does not fire in either width. When one member is U+0142, the And fails in
    // 8-bit text, where that word cannot match. A NotRule inside an And blocks the And when the
    // negated word is present.
    check({
        {"<AndRule><Match text='cat'/></AndRule>", L"cat", false, false},
        {"<AndRule><Match text='cat'/><Match text='dog'/></AndRule>", L"dog and cat", true, true},
        {"<AndRule><Match text='cat'/><Match text='b\u0142'/></AndRule>", L"cat b\u0142", false, true},
        {"<AndRule><NotRule><Match text='dog'/></NotRule><Match text='cat'/></AndRule>", L"cat dog", false,
         false},
        {"<AndRule><NotRule><Match text='dog'/></NotRule><Match text='cat'/></AndRule>", L"cat", true, true},
        {"<NotRule><Match text='dog'/></NotRule>", L"a cat", true, true},
        {"<NotRule><Match text='dog'/></NotRule>", L"a cat dog", false, false},
        {"<OrRule><Match text='dog'/><Match text='cat'/></OrRule>", L"cat", true, true},
        // An Or passes every member trigger up: two cats count twice.
        {"<Threshold limit='15'><ThresValue><OrRule><Match text='cat'/></OrRule></ThresValue></Threshold>",
         L"cat cat", true, true},
        {"<Threshold limit='15'><ThresValue><OrRule><Match text='cat'/></OrRule></ThresValue></Threshold>",
         L"cat", false, false},
    });
}

TEST_F(RulesTest, ThresholdCountsOccurrences)
{
    auto cats = [](int n) {
        std::wstring text;
        for (int i = 0; i < n; ++i)
            text += L"cat ";
        return text;
    };
    // With the default limit, ten cats stay at or below it and eleven go past it, so the sum must
    // exceed the limit before the rule fires.
    const char *tenEach =
        "<Threshold><ThresValue><Match text='cat'/><Match text='dog'/></ThresValue></Threshold>";
    // With each='no', a member adds its value once however often it occurs. Eleven cats therefore
    // count once, while "cat dog cat" counts cat and dog once each.
    const char *tenOnce = "<Threshold limit='15'><ThresValue each='no'><Match text='cat'/><Match "
                          "text='dog'/></ThresValue></Threshold>";
    const char *badValue =
        "<Threshold limit='150'><ThresValue value='abc'><Match text='cat'/></ThresValue></Threshold>";
    const char *badLimit =
        "<Threshold limit='x'><ThresValue value='60'><Match text='cat'/></ThresValue></Threshold>";
    // An unparsable value or limit does not disable the rule, because two cats still fire where
    // one does not. A ThresValue outside a Threshold never fires. With the largest int64 value per
    // cat, three cats must still exceed a limit of 1.
    check({
        {tenEach, cats(10), false, false},
        {tenEach, cats(11), true, true},
        {tenOnce, cats(11), false, false},
        {tenOnce, L"cat dog cat", true, true},
        {badValue, L"cat", false, false},
        {badValue, L"cat cat", true, true},
        {badLimit, L"cat", false, false},
        {badLimit, L"cat cat", true, true},
        {"<ThresValue><Match text='cat'/></ThresValue>", L"cat cat", false, false},
        {"<Threshold limit='1'><ThresValue value='9223372036854775807'><Match "
         "text='cat'/></ThresValue></Threshold>",
         cats(3), true, true},
    });
}

TEST_F(RulesTest, Patterns)
{
    check({
        {"<MatchPattern text='big?cat'/>", L"big cat", true, true},
        {"<MatchPattern text='big?cat'/>", L"a big-cat", true, true},
        {"<MatchPattern text='big?cat'/>", L"bigXcat", true, true},
        {"<MatchPattern text='big?cat'/>", L"big  cat", false, false},
        {"<MatchPattern text='big?cat'/>", L"bigcat", false, false},
        {"<MatchPattern text='big*cat'/>", L"big cat", true, true},
        {"<MatchPattern text='big*cat'/>", L"bigcat", true, true},
        {"<MatchPattern text='big*cat'/>", L"big " + pad(5000) + L" cat", true, true},
        {"<MatchPattern text='big*cat'/>", L"cat big", false, false},
        {"<MatchPattern text='cat?'/>", L"cats", true, true},
        {"<MatchPattern text='cat?'/>", L"cat", false, false},
        {"<MatchPattern text='cat?'/>", L"catsup", false, false},
        {"<MatchPattern text='cat*?'/>", L"cats", true, true},
        {"<MatchPattern text='cat*?'/>", L"catsup", true, true},
        {"<MatchPattern text='cat*?'/>", L"cat", false, false},
        {"<MatchPattern text='?at'/>", L"cat", true, true},
        {"<MatchPattern text='?at'/>", L"at", false, false},
        {"<MatchPattern text='?at'/>", L"scat", false, false},
        {"<MatchPattern text='??at'/>", L"scat", true, true},
        {"<MatchPattern text='?at'/>", pad(20000) + L"at", false, false},
        {"<MatchPattern text='a**b'/>", L"a xx b", true, true},
        {"<MatchPattern text='Big*Cat' case='care'/>", L"big cat", false, false},
        {"<MatchPattern text='Big*Cat' case='care'/>", L"Big Cat", true, true},
        {"<MatchPattern text='big'>cat</MatchPattern>", L"bigcat", true, true},
        {"<MatchPattern text='big'>cat</MatchPattern>", L"big", false, false},
        {"<MatchPattern text='*?*'/>", L"anything", false, false},
    });
}

TEST_F(RulesTest, Nearness)
{
    const char *bigCat = "<NearRule><Match text='big'/><Match text='cat'/></NearRule>";
    const char *nearAll20 = "<NearAll distance='20'><Match text='cat'/><List><Match text='big'/><Match "
                            "text='fat'/></List></NearAll>";
    const char *nearAll10 = "<NearAll distance='10'><Match text='cat'/><List><Match text='big'/><Match "
                            "text='fat'/></List></NearAll>";
    const char *nearAny =
        "<NearAny><List><Match text='big'/><Match text='fat'/></List><Match text='cat'/></NearAny>";
    const char *notNear = "<NotNear><List><Match text='big'/></List><Match text='cat'/></NotNear>";
    // "big fat cat" is 11 characters from the start of big to the end of cat. It fires at distance
    // 11 but not at the default, and not when the distance is unparsable. A NearRule that names
    // cat twice needs two occurrences. For NearAll, "fat big cat" spans 11, which fits 20 but not
    // 10. With 13 spaces, fat starts at 0 and cat ends at 23, past 20. NotNear fires when cat has
    // no big close by. With only one member, it fires whenever that member is present.
    check({
        {bigCat, L"big cat", true, true},
        {bigCat, L"big fat cat", false, false},
        {"<NearRule distance='11'><Match text='big'/><Match text='cat'/></NearRule>", L"big fat cat", true,
         true},
        {"<NearRule distance='ten'><Match text='big'/><Match text='cat'/></NearRule>", L"big fat cat", false,
         false},
        {bigCat, L"big " + pad(20) + L" cat", false, false},
        {bigCat, L"big " + pad(20) + L" cat big", true, true},
        {"<NearRule><Match text='cat'/><Match text='cat'/></NearRule>", L"cat", false, false},
        {"<NearRule><Match text='cat'/><Match text='cat'/></NearRule>", L"cat cat", true, true},
        {nearAll20, L"fat big cat", true, true},
        {nearAll10, L"fat big cat", false, false},
        {nearAll20, L"fat" + std::wstring(13, L' ') + L"big cat", false, false},
        {nearAny, L"big cat", true, true},
        {nearAny, L"big " + pad(20) + L" cat", false, false},
        {notNear, L"a cat", true, true},
        {notNear, L"big cat", false, false},
        {notNear, L"big " + pad(20) + L" cat", true, true},
        {"<NotNear><Match text='cat'/></NotNear>", L"cat", true, true},
        {"<NotNear><Match text='cat'/></NotNear>", L"dog", false, false},
    });
}

TEST_F(RulesTest, NearnessSeesOnlyAcceptedOccurrences)
{
    // "cat" inside "bobcat" is found by the search but rejected as a word:
    // it must not stand for "cat" beside the second "dog".
    const char *rule = "<NearRule distance='15'><Match text='cat'/><Match text='dog'/></NearRule>";
    // In the first text, the first cat starts at 0 and the first dog ends at 34, too far for 15.
    // The cat inside "bobcat" starts at 38, just before the second dog, but it is refused as a
    // word.
    check({
        {rule, L"cat " + pad(26) + L" dog bobcat dog", false, false},
        {rule, L"cat " + pad(26) + L" dog cat dog", true, true},
    });
}

TEST_F(RulesTest, InvalidMemberHasNoBoundsFromAnEarlierText)
{
    // In 8-bit text the second word cannot take part, so two spans of
    // "cat" decide the rule; where that word stood in an earlier wide
    // text, or that there was none, must not matter.
    const char *xml = "<Rule><NearRule><Match text='cat'/><Match text='b\u0142'/></NearRule></Rule>";
    const std::string later = narrow(pad(20)) + " cat cat";
    RuleSet fresh, used;
    ASSERT_TRUE(fresh.Add(xml));
    ASSERT_TRUE(used.Add(xml));
    // This wide text lets the U+0142 word match, so the member's bounds are set before the 8-bit
    // runs.
    EXPECT_TRUE(used.Fires(std::wstring(L"cat b\u0142")));
    EXPECT_TRUE(fresh.Fires(later));
    EXPECT_TRUE(used.Fires(later));
    // These two cats lie 25 characters apart, so with the other member left out the rule still
    // applies its distance, and it does not fire.
    EXPECT_FALSE(used.Fires(std::string("cat ") + narrow(pad(20)) + " cat"));
}

TEST_F(RulesTest, PatternItemsAndMatchSpan)
{
    Recorder parent;
    auto *pattern = new cs_sRE_Container();
    parent.Add(pattern);
    // The double star appears as one RE_Star, and boundary items enclose the whole pattern. The
    // first word is a start and the last is an end because no wildcard stands outside them.
    pattern->CreateRE(L"a**b?c");
    std::vector<cs_sRE_Type> types;
    for (const RE_Info &item : pattern->GetItems())
        types.push_back(item.m_Type);
    EXPECT_EQ(types, (std::vector<cs_sRE_Type>{RE_Boundary, RE_Word, RE_Star, RE_Word, RE_Question, RE_Word,
                                               RE_Boundary}));
    EXPECT_TRUE(pattern->GetWord(0)->IsStart());
    EXPECT_FALSE(pattern->GetWord(0)->IsEnd());
    EXPECT_FALSE(pattern->GetWord(1)->IsStart());
    EXPECT_TRUE(pattern->GetWord(2)->IsEnd());

    pattern->CreateRE(L"?cat*");
    EXPECT_FALSE(pattern->GetWord(0)->IsStart());
    EXPECT_FALSE(pattern->GetWord(0)->IsEnd());
    // A leading '?' stops the word from being a start and gives it a nonzero distance back to the
    // previous word start. A trailing '*' stops it from being an end.
    EXPECT_TRUE(pattern->GetWord(0)->GetDistanceToPrevWordStart());

    pattern->CreateRE(L"big*cat");
    std::vector<BasicWord *> words{pattern->GetWord(0), pattern->GetWord(1)};
    MemoryStream stream(std::string("big big cat, and later big cat"));
    // Resetting the parent in 8-bit mode prepares the pattern's words before FindWords. The
    // pattern reports each complete match to the parent, which records it in hits.
    parent.Reset(cs_Rule::ST_Narrow);
    FindWords(words, stream, false);
    ASSERT_EQ(parent.hits.size(), 2u);  // fires again on the second complete occurrence
    // The first span starts at the first "big" (0), not the nearer one at 4, and ends after "cat"
    // at 11, an exclusive end. The second runs from 23 to 30.
    EXPECT_EQ(parent.hits[0].start, 0);
    EXPECT_EQ(parent.hits[0].end, 11);
    EXPECT_EQ(parent.hits[1].start, 23);
    EXPECT_EQ(parent.hits[1].end, 30);
}

TEST_F(RulesTest, LoadingBuildsTheTree)
{
    RuleSet rules;
    ASSERT_TRUE(rules.Add("<Rule><NearAll distance='5'><List><Match text='big'/></List><Match text='cat'/>"
                          "<Unknown><Match text='lost'/></Unknown></NearAll>"
                          "<MatchPattern>  big   cat </MatchPattern><Match>  big   cat </Match></Rule>"));
    cs_TopLevelOrRule *rule = rules.Rule(0);
    // The Unknown element and its child are skipped, so the rule holds NearAll, MatchPattern and
    // Match.
    ASSERT_EQ(rule->MemberCount(), 3u);
    auto *near = dynamic_cast<cs_NearAll *>(rule->GetMember(0));
    ASSERT_NE(near, nullptr);
    EXPECT_EQ(near->GetDistance(), 5);
    ASSERT_EQ(near->MemberCount(), 2u);  // the unknown element and its child are not loaded
    // The anchor word is stored as member 0 even though it is written after the List.
    EXPECT_EQ(static_cast<BasicWord *>(near->GetMember(0))->GetText(),
              L"cat");  // the anchor, written after the List
    auto *pattern = dynamic_cast<cs_sRE_Container *>(rule->GetMember(1));
    ASSERT_NE(pattern, nullptr);
    // Content whitespace is normalised: leading spaces are dropped, and each later run becomes one
    // space, including the one at the end.
    EXPECT_EQ(pattern->GetPattern(), L"big cat ");
    auto *word = dynamic_cast<BasicWord *>(rule->GetMember(2));
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(word->GetText(), L"big cat ");
    EXPECT_EQ(rule->GetWords().size(), 4u);

    // Element names are compared with case, so the lowercase spelling creates nothing, while
    // "Match" creates a BasicWord.
    EXPECT_EQ(CreateRule(L"matchpattern"), nullptr);
    std::unique_ptr<cs_Rule> match(CreateRule(L"Match"));
    EXPECT_NE(dynamic_cast<BasicWord *>(match.get()), nullptr);
}

TEST_F(RulesTest, CompositeBookkeeping)
{
    cs_And all;
    // With no members, the And counts as all triggered.
    EXPECT_TRUE(all.GetState(cs_Rule::RS_Triggered, cs_ConcreteComposite::SC_All));  // no members
    auto *word = new BasicWord(L"b\u0142", true, true, false);
    all.Add(word);
    all.Reset(cs_Rule::ST_Narrow);
    // In 8-bit mode the U+0142 word is not a valid member, so no member is valid.
    EXPECT_EQ(all.GetValidMembersCount(), 0);
    // With no valid members, SC_All still holds and SC_Any does not. An unknown condition value
    // gives false.
    EXPECT_TRUE(all.GetState(cs_Rule::RS_Triggered, cs_ConcreteComposite::SC_All));
    EXPECT_FALSE(all.GetState(cs_Rule::RS_Triggered, cs_ConcreteComposite::SC_Any));
    EXPECT_FALSE(all.GetState(cs_Rule::RS_Triggered, static_cast<cs_ConcreteComposite::StateCondition>(7)));
    // A state reported by a rule that is not a member leaves the result undecided.
    EXPECT_EQ(all.SetState(&all, cs_Rule::RS_Triggered), cs_Rule::RS_Undecided);  // not a member
    all.Reset(cs_Rule::ST_Wide);
    // Wide mode makes the same word valid.
    EXPECT_EQ(all.GetValidMembersCount(), 1);
}

TEST_F(RulesTest, WordTextFromContentAndSeparatorSets)
{
    BasicWord word;
    // The text is built from these callbacks with the same whitespace rule as element content. For
    // example, "  big   cat " becomes "big cat ".
    word.Spaces(L"  ", 2);
    word.Characters(L"big", 3);
    word.Spaces(L"   ", 3);
    word.Characters(L"cat", 3);
    word.Spaces(L" ", 1);
    word.EndObject();
    EXPECT_EQ(word.GetText(), L"big cat ");

    // The 8-bit set leaves out U+00A0 even though it fits in a byte. The wide set keeps it, so
    // only the wide text treats it as a boundary.
    BasicWord::SetWordSeperatorChars(L" ,.\u00a0");
    EXPECT_EQ(BasicWord::Narrow::m_WordEnds, " ,.");
    EXPECT_EQ(BasicWord::Wide::m_WordEnds, L" ,.\u00a0");
    RuleSet rules;
    ASSERT_TRUE(rules.Add("<Rule><Match text='cat'/></Rule>"));
    EXPECT_TRUE(rules.Fires(std::wstring(L"a\u00a0cat")));
    EXPECT_FALSE(rules.Fires(std::string("a\xa0"
                                         "cat")));
    // InitEngine runs again because the separator sets are static and every later test shares
    // them.
    InitEngine();
}

}  // namespace
