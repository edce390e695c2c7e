/* Policy - the ordered rules of one named section of the zazazed-table.
 *
 * ReadConfig appends, in file order, a Rule for every line that names this
 * policy (or names "*" as its last entry).  Look-ups return the first rule
 * with the attribute, so an earlier line wins.  A Policy is filled once and
 * then only read; any number of threads may read it. */
#ifndef ZOD_POLICY_H
#define ZOD_POLICY_H

#include "Rule.h"

#include <string>
#include <vector>

namespace zod {

/* ZAZAZED_TABLE_PATH - the table below the installation directory. */
constexpr const char *ZAZAZED_TABLE_PATH = "/usr/local/etc/zazazed-table";
/* ZAZAZED_MAX_LINE - longest line read; longer lines are ignored whole. */
constexpr size_t ZAZAZED_MAX_LINE = 254;

class Policy {
public:
    using iterator = std::vector<Rule>::iterator;
    using const_iterator = std::vector<Rule>::const_iterator;

    Policy();
    explicit Policy(std::string name);
    Policy(const Policy &) = default;
    Policy &operator=(const Policy &) = default;
    virtual ~Policy();

    const std::string &GetName() const { return Name; }
    void SetName(std::string name) { Name = std::move(name); }

    /* ReadConfig - append this policy's lines of the table; returns 0. */
    int ReadConfig();
    /* ReadConfigText - the same over the given table text (used by ReadConfig). */
    int ReadConfigText(const std::string &text);

    /* GetRule - first rule with exactly this attribute, or end(). */
    iterator GetRule(std::string const &attr);
    const_iterator GetRule(std::string const &attr) const;
    /* GetRule - the same search from pos (inclusive); pos is not moved. */
    iterator GetRule(std::string const &attr, const iterator &pos);
    const_iterator GetRule(std::string const &attr, const const_iterator &pos) const;

    iterator begin() { return PolicyRules.begin(); }
    iterator end() { return PolicyRules.end(); }
    const_iterator begin() const { return PolicyRules.begin(); }
    const_iterator end() const { return PolicyRules.end(); }
    size_t size() const { return PolicyRules.size(); }

    /* Print - every rule on standard output between start and end lines. */
    void Print() const;

    /* BadLine - a line of the table that is no rule: its number and why. */
    struct BadLine {
        int line;
        std::string why;
    };
    /* GetBadLines - the lines the last read skipped as no rule: those that
     * are not comments or blank but have no ":" or are too long, and this
     * policy's lines without a setting name.  The reader never throws; the
     * configuration loader refuses a table with such lines. */
    const std::vector<BadLine> &GetBadLines() const { return BadLines; }

private:
    /* Selects - whether a names part selects this policy. */
    bool Selects(const std::string &names) const;

    std::vector<Rule> PolicyRules;
    std::string Name;
    std::vector<BadLine> BadLines;
};

}  // namespace zod

#endif
