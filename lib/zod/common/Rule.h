/* Rule - one selected line of the zazazed-table, parsed.
 *
 * The attribute is the rule text's first word with at most one of the
 * prefixes "deny-", "permit-", "onlyon-", "absorb-" removed and its flag set;
 * the values are the rest of the text split by Tokenize.  A Rule is a value:
 * copying copies the flags, line number, attribute and values. */
#ifndef ZOD_RULE_H
#define ZOD_RULE_H

#include <cstdint>
#include <string>
#include <vector>

namespace zod {

/* Flag bits of Rule::Flags. */
constexpr int RULE_PERMIT = 1;
constexpr int RULE_DENY = 2;
constexpr int RULE_ABSORB = 4;
constexpr int RULE_ONLYON = 8;

/* Tokenize - append the values of text to out; 0, or -1 for text of 1024
 * characters or more (then nothing is added).  Blanks end values outside
 * quotes; quotes join; backslash escapes (\n and \t give newline and tab);
 * leading blanks and commas are skipped, later commas are ordinary. */
int Tokenize(char const *text, std::vector<std::string> &out);

class Rule {
public:
    using ValueIterator = std::vector<std::string>::iterator;

    Rule();
    Rule(Rule const &other);
    explicit Rule(Rule *other);
    Rule &operator=(Rule const &other);
    virtual ~Rule();

    /* Copy - copy every field of other (self-copy changes nothing). */
    void Copy(const Rule &other);
    /* SetRule - parse text (modified); 0 when an attribute is followed by
     * text that Tokenize accepts, -1 otherwise.  With wholeAsAttr non-zero
     * a text without words becomes the attribute. */
    int SetRule(char *text, int line, int wholeAsAttr);

    std::string &GetAttribute() { return Attr; }
    const std::string &GetAttribute() const { return Attr; }
    void SetAttribute(std::string &attr) { Attr = attr; }
    std::vector<std::string> &GetValues() { return Values; }
    const std::vector<std::string> &GetValues() const { return Values; }
    ValueIterator FirstValue() { return Values.begin(); }
    ValueIterator LastValue() { return Values.end(); }
    int GetFlags() const { return Flags; }
    /* SetFlags - OR bits in (orIn non-zero) or replace Flags; the new Flags. */
    int SetFlags(int bits, int orIn);
    int GetLineNum() const { return LineNum; }
    void SetLineNum(int line) { LineNum = line; }
    /* IsOn - exactly one value that matches on/yes/true (any case) or 1/'*'. */
    bool IsOn() const;
    /* PrintRule - write the rule to standard output under a title. */
    virtual void PrintRule(const char *title) const;

private:
    int32_t Flags;
    int32_t LineNum;
    std::string Attr;
    std::vector<std::string> Values;
};

}  // namespace zod

#endif
