/* fuzz_filter_scan - text through a fixed rule set of every rule kind,
 * and through one whose words all end at a separator (which the search
 * looks for only before separators).
 *
 * The input is scanned as 8-bit text and, read as 32-bit characters, as
 * wide text (any value, also beyond U+10FFFF and negative). */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "EngineHarness.h"

namespace {

const char *const kRules[] = {
    "<Rule><Match text='cat'/><Match text='Dog' case='care' isstart='nocare'/></Rule>",
    "<Rule><AndRule><Match text='a'/><NotRule><Match text='aa'/></NotRule></AndRule></Rule>",
    "<Rule><Threshold limit='30'><ThresValue each='no'><Match text='ab'/><Match text='b'/></ThresValue>"
    "<ThresValue value='7'><Match text='ba' isend='nocare'/></ThresValue></Threshold></Rule>",
    "<Rule><MatchPattern text='a*b?c'/><MatchPattern text='?a?"
    "?'/><MatchPattern text='ab*?'/></Rule>",
    "<Rule><NearRule distance='3'><Match text='a' isstart='nocare' isend='nocare'/><Match "
    "text='b'/></NearRule>"
    "<NearAll distance='5'><Match text='c'/><List><Match text='a'/><MatchPattern "
    "text='b*c'/></List></NearAll>"
    "<NearAny><List><Match text='x'/></List><OrRule><Match text='y'/></OrRule></NearAny>"
    "<NotNear distance='2'><Match text='z'/><List><Match text='\u00e9'/><Match "
    "text='\u0142'/></List></NotNear></Rule>",
};

const char *const kBoundedRules[] = {
    "<Rule><Match text='cat'/><Match text='Dogs' isstart='nocare'/><Match text='\u00e9t\u00e9s'/>"
    "<Match text='big cat'/></Rule>",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static harness::RuleSet *rules = [] {
        harness::InitEngine();
        auto *set = new harness::RuleSet();
        for (const char *rule : kRules)
            set->Add(rule);
        return set;
    }();
    static harness::RuleSet *bounded = [] {
        auto *set = new harness::RuleSet();
        for (const char *rule : kBoundedRules)
            set->Add(rule);
        return set;
    }();
    std::string narrow(reinterpret_cast<const char *>(data), size);
    rules->Fires(narrow);
    bounded->Fires(narrow);
    std::wstring wide(size / sizeof(wchar_t), L'\0');
    if (!wide.empty())
        std::memcpy(wide.data(), data, wide.size() * sizeof(wchar_t));
    rules->Fires(wide);
    bounded->Fires(wide);
    return 0;
}
