/* fuzz_filter_rules - rule XML into the rule tree, then a scan.
 *
 * The input is the content of a <Rule> element; whatever tree it yields
 * scans a fixed sample and the input itself, as 8-bit and as wide text. */
#include <cstddef>
#include <cstdint>
#include <string>

#include "EngineHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        harness::InitEngine();
        return true;
    }();
    (void)ready;
    std::string input(reinterpret_cast<const char *>(data), size);
    harness::RuleSet rules;
    if (!rules.Add("<Rule name='fuzz'>" + input + "</Rule>"))
        return 0;
    const std::string sample =
        "The big cat sat near a fat dog; BIG-CAT, bigXcat, cats and catsup. \xc9t\xe9 ";
    rules.Fires(sample + input);
    rules.Fires(harness::widen(sample + input) + L"\u0142\U00010061 \u0416");
    return 0;
}
