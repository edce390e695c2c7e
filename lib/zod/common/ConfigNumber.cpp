/* ConfigNumber - strict numbers of the zazazed-table (see ConfigNumber.h). */
#include "ConfigNumber.h"

#include "FWExceptions.h"
#include "Policy.h"
#include "Rule.h"

#include <climits>
#include <cstdio>

namespace zod {

/* ParseConfigNumber - digits only, whole text, range checked. */
bool ParseConfigNumber(const std::string &text, long long min, long long max, long long &out)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        return false;
    unsigned long long value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return false;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (ULLONG_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    long long result;
    if (negative) {
        if (value > static_cast<unsigned long long>(LLONG_MAX) + 1)
            return false;
        result = value == static_cast<unsigned long long>(LLONG_MAX) + 1 ? LLONG_MIN
                                                                         : -static_cast<long long>(value);
    } else {
        if (value > static_cast<unsigned long long>(LLONG_MAX))
            return false;
        result = static_cast<long long>(value);
    }
    if (result < min || result > max)
        return false;
    out = result;
    return true;
}

/* PrintableText - the value goes into a log line: no control character
 * passes, and a long word is cut. */
std::string PrintableText(const std::string &value)
{
    std::string shown;
    for (size_t i = 0; i < value.size() && i < 64; ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        shown += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    if (value.size() > 64)
        shown += "...";
    return shown;
}

/* ConfigNumberError - "'attr' value 'text' is not a whole number from a to b". */
std::string ConfigNumberError(const std::string &attr, const std::string &value, long long min, long long max)
{
    const std::string shown = PrintableText(value);
    char range[64];
    snprintf(range, sizeof range, "%lld to %lld", min, max);
    return "'" + attr + "' value '" + shown + "' is not a whole number from " + range;
}

/* ConfigNumber - one value, or the exception. */
long long ConfigNumber(const Rule &rule, size_t index, long long min, long long max)
{
    const std::string text = index < rule.GetValues().size() ? rule.GetValues()[index] : std::string();
    long long value = 0;
    if (!ParseConfigNumber(text, min, max, value))
        throw ZOD_ConfigException(-1, ConfigNumberError(rule.GetAttribute(), text, min, max),
                                  rule.GetLineNum());
    return value;
}

/* ConfigPort - a port never wraps into 16 bits. */
uint16_t ConfigPort(const Rule &rule, size_t index)
{
    return static_cast<uint16_t>(ConfigNumber(rule, index, 1, 65535));
}

/* CheckNumericSettings - each listed rule in file order. */
void CheckNumericSettings(const Policy &policy, const NumericSetting *table, size_t count)
{
    for (const Rule &rule : policy) {
        for (size_t t = 0; t < count; ++t) {
            if (rule.GetAttribute() != table[t].attr)
                continue;
            size_t n = rule.GetValues().size();
            if (table[t].index == NumericSetting::kEveryValue) {
                for (size_t i = 0; i < n; ++i)
                    ConfigNumber(rule, i, table[t].min, table[t].max);
            } else if (static_cast<size_t>(table[t].index) < n) {
                ConfigNumber(rule, static_cast<size_t>(table[t].index), table[t].min, table[t].max);
            }
        }
    }
}

}  // namespace zod
