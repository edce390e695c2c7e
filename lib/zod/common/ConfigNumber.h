/* ConfigNumber - the one strict reader of numbers in the zazazed-table,
 * shared by every proxy.
 *
 * Promises: a value is read whole (optional leading "+", decimal digits,
 * nothing else: no blanks, signs of "-" only where the range allows
 * negatives, no trailing word) and checked against its range before it is
 * used, so "80x80", "99999" for a port or "lots" never turn silently into
 * another number.  A refused value throws ZOD_ConfigException naming the
 * setting, the value and the line, in the framework's configuration form.
 * Refuses: empty text, overflow, values outside [min, max]. */
#ifndef ZOD_CONFIGNUMBER_H
#define ZOD_CONFIGNUMBER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zod {

class Policy;
class Rule;

/* ParseConfigNumber - text read whole as a decimal number in [min, max]
 * into out; false (out untouched) otherwise. */
bool ParseConfigNumber(const std::string &text, long long min, long long max, long long &out);

/* PrintableText - value for a log line: control characters shown as '?',
 * cut at 64 characters. */
std::string PrintableText(const std::string &value);

/* ConfigNumberError - the message of a refused value: the setting, the
 * value (control characters shown as '?', cut at 64 characters) and the
 * range. */
std::string ConfigNumberError(const std::string &attr, const std::string &value, long long min,
                              long long max);

/* ConfigNumber - value index of rule read whole in [min, max]; throws
 * ZOD_ConfigException with the rule's line when it is not. */
long long ConfigNumber(const Rule &rule, size_t index, long long min, long long max);

/* ConfigPort - value index of rule as a TCP/UDP port, 1 to 65535. */
uint16_t ConfigPort(const Rule &rule, size_t index);

/* NumericSetting - one row of a table of numeric settings: the attribute,
 * the range, and which value is the number (kEveryValue: all of them). */
struct NumericSetting {
    static constexpr int kEveryValue = -1;
    const char *attr;
    long long min;
    long long max;
    int index;
};

/* CheckNumericSettings - every rule of policy whose attribute is in the
 * table has its number(s) checked (a value that is absent is left to the
 * reader's own count check); throws for the first bad one in file order. */
void CheckNumericSettings(const Policy &policy, const NumericSetting *table, size_t count);

}  // namespace zod

#endif
