/* Prototypes - the one prototype of each rule element, registered when the
 * library is loaded.  They live in one unit with the registry's user
 * (CreateRule) so that linking the engine statically keeps them. */
#include "Prototypes.h"

#include "BasicWord.h"
#include "NearRules.h"
#include "PatternRule.h"
#include "TopLevelRule.h"

namespace cfengine {

namespace {

cs_And g_AndPrototype(L"AndRule");
cs_Or g_OrPrototype(L"OrRule");
cs_Not g_NotPrototype(L"NotRule");
cs_Threshold g_ThresholdPrototype(L"Threshold");
cs_ThreshValue g_ThreshValuePrototype(L"ThresValue");
BasicWord g_MatchPrototype(L"Match");
cs_sRE_Container g_PatternPrototype(L"MatchPattern");
cs_Near g_NearPrototype(L"NearRule");
cs_NearAll g_NearAllPrototype(L"NearAll");
cs_NearAny g_NearAnyPrototype(L"NearAny");
cs_NotNear g_NotNearPrototype(L"NotNear");
cs_TopLevelOrRule g_RulePrototype(L"Rule");

}  // namespace

/* CreateRule - a new rule for a registered element name, or null. */
cs_Rule *CreateRule(const wchar_t *element)
{
    return XMLLoadable<cs_Rule>::CreateFor(element);
}

}  // namespace cfengine
