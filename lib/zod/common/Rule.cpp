/* Rule - parsing one rule text, and the value tokenizer.
 *
 * Words of the rule text are cut at blanks, tabs and newlines only, so a
 * carriage return stays in a lone attribute; values lose it because the
 * tokenizer treats every white-space character alike. */
#include "Rule.h"

#include "UtilCommon.h"

#include <cstdio>
#include <cstring>

namespace zod {

namespace {

/* is_space - white space for values. */
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/* is_word_sep - separators of the attribute word. */
bool is_word_sep(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

struct Prefix {
    const char *text;
    int flag;
};
constexpr Prefix kPrefixes[] = {
    {"deny-", RULE_DENY}, {"permit-", RULE_PERMIT}, {"onlyon-", RULE_ONLYON}, {"absorb-", RULE_ABSORB}};

}  // namespace

/* Tokenize - split text into values (see Rule.h). */
int Tokenize(char const *text, std::vector<std::string> &out)
{
    if (!text || !*text)
        return 0;
    if (strlen(text) >= 1024)
        return -1;
    const char *p = text;
    while (*p && (is_space(*p) || *p == ','))
        ++p;
    std::string value;
    bool inValue = false;
    char quote = 0;
    for (; *p; ++p) {
        char c = *p;
        if (c == '\\') {
            if (p[1] == '\0')
                break;
            ++p;
            value += (*p == 'n') ? '\n' : (*p == 't') ? '\t' : *p;
            inValue = true;
        } else if (quote) {
            if (c == quote)
                quote = 0;
            else
                value += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inValue = true;
        } else if (is_space(c)) {
            if (inValue) {
                out.push_back(value);
                value.clear();
                inValue = false;
            }
        } else {
            value += c;
            inValue = true;
        }
    }
    if (inValue)
        out.push_back(value);
    return 0;
}

Rule::Rule() : Flags(0), LineNum(0) {}
Rule::Rule(Rule const &other)
    : Flags(other.Flags), LineNum(other.LineNum), Attr(other.Attr), Values(other.Values)
{}
Rule::Rule(Rule *other) : Rule(*other) {}
Rule::~Rule() = default;

Rule &Rule::operator=(Rule const &other)
{
    Copy(other);
    return *this;
}

/* Rule::Copy - every field; assigning a rule to itself changes nothing. */
void Rule::Copy(const Rule &other)
{
    if (this == &other)
        return;
    Flags = other.Flags;
    LineNum = other.LineNum;
    Attr = other.Attr;
    Values = other.Values;
}

/* Rule::SetFlags - OR the bits in or replace the flags. */
int Rule::SetFlags(int bits, int orIn)
{
    Flags = orIn ? (Flags | bits) : bits;
    return Flags;
}

/* Rule::SetRule - attribute, prefix flag and values of one rule text. */
int Rule::SetRule(char *text, int line, int wholeAsAttr)
{
    if (!text || !*text)
        return -1;
    LineNum = line;
    char *p = text;
    while (*p && is_word_sep(*p))
        ++p;
    if (!*p) {
        if (wholeAsAttr)
            Attr = text;
        return -1;
    }
    char *word = p;
    while (*p && !is_word_sep(*p))
        ++p;
    bool more = *p != '\0';
    if (more)
        *p++ = '\0';
    std::string attr = word;
    for (const Prefix &pre : kPrefixes) {
        size_t n = strlen(pre.text);
        if (attr.compare(0, n, pre.text) == 0) {
            attr.erase(0, n);
            Flags |= pre.flag;
            break;
        }
    }
    Attr = attr;
    if (!more || !*p)
        return -1;
    return Tokenize(p, Values) == 0 ? 0 : -1;
}

/* Rule::IsOn - one value matching an "on" word. */
bool Rule::IsOn() const
{
    if (Values.size() != 1)
        return false;
    const char *v = Values[0].c_str();
    return StrCompare(v, "on", true) || StrCompare(v, "yes", true) || StrCompare(v, "true", true) ||
           StrCompare(v, "1", false) || StrCompare(v, "*", false);
}

/* Rule::PrintRule - the rule on standard output. */
void Rule::PrintRule(const char *title) const
{
    const char *t = title ? title : "Rule ";
    printf("Start %s\n", t);
    printf("\tFlags: %d\n", static_cast<int>(Flags));
    printf("\tLine: %d\n", static_cast<int>(LineNum));
    printf("\tAttribute: %s\n", Attr.c_str());
    for (size_t i = 0; i < Values.size(); ++i)
        printf("\tValue %d: %s\n", static_cast<int>(i), Values[i].c_str());
    printf("End %s\n", t);
}

}  // namespace zod
