/* Policy - the zazazed-table reader.
 *
 * The table is read whole and cut at newlines; every physical line counts
 * for the line numbers.  Lines longer than 254 characters and a last line
 * without newline are ignored whole, so a long line's tail never becomes a
 * line of its own.  The reader never throws: a missing file gives an empty
 * policy, and a failure while reading keeps the rules read so far. */
#include "Policy.h"

#include "getlocation.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zod {

namespace {

/* is_name_sep - separators of the names part. */
bool is_name_sep(char c)
{
    return c == ' ' || c == '\t' || c == ',';
}

}  // namespace

Policy::Policy() = default;
Policy::Policy(std::string name) : Name(std::move(name)) {}
Policy::~Policy() = default;

/* Policy::Selects - a name equal to ours, or "*" ending the names part. */
bool Policy::Selects(const std::string &names) const
{
    size_t i = 0;
    const size_t n = names.size();
    while (i < n) {
        while (i < n && is_name_sep(names[i]))
            ++i;
        if (i >= n)
            break;
        size_t end = i;
        while (end < n && !is_name_sep(names[end]))
            ++end;
        if (names.compare(i, end - i, Name) == 0 && end - i == Name.size())
            return true;
        if (names.compare(i, std::string::npos, "*") == 0)
            return true;
        i = end;
    }
    return false;
}

/* Policy::ReadConfig - read the table below the installation directory. */
int Policy::ReadConfig()
{
    try {
        std::ifstream in(logclient::location(ZAZAZED_TABLE_PATH), std::ios::binary);
        if (!in)
            return 0;
        std::ostringstream text;
        text << in.rdbuf();
        return ReadConfigText(text.str());
    } catch (...) {
        printf("ReadConfig exception\n");
        return 0;
    }
}

/* Policy::ReadConfigText - select and parse the lines of one table text. */
int Policy::ReadConfigText(const std::string &text)
{
    try {
        int lineNo = 0;
        size_t start = 0;
        for (;;) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos)
                break; /* a last line without newline is ignored */
            ++lineNo;
            std::string line = text.substr(start, nl - start);
            start = nl + 1;
            if (line.empty() || line[0] == '#')
                continue;
            size_t first = line.find_first_not_of(" \t\r");
            if (first == std::string::npos)
                continue;
            if (line.size() > ZAZAZED_MAX_LINE) {
                BadLines.push_back({lineNo, "line longer than 254 characters is no rule"});
                continue;
            }
            size_t colon = line.find(':', first);
            if (colon == std::string::npos) {
                BadLines.push_back({lineNo, "line is no rule (no 'program: setting')"});
                continue;
            }
            if (!Selects(line.substr(0, colon)))
                continue;
            if (line.find_first_not_of(" \t\r", colon + 1) == std::string::npos)
                BadLines.push_back({lineNo, "rule has no setting after its ':'"});
            /* the rule text keeps its newline, as a line read whole would */
            std::string ruleText = line.substr(colon + 1) + "\n";
            std::vector<char> buf(ruleText.begin(), ruleText.end());
            buf.push_back('\0');
            Rule rule;
            rule.SetRule(buf.data(), lineNo, 0);
            PolicyRules.push_back(rule);
        }
    } catch (...) {
        printf("ReadConfig exception\n");
    }
    return 0;
}

/* Policy::GetRule - first rule with the attribute. */
Policy::iterator Policy::GetRule(std::string const &attr)
{
    return GetRule(attr, PolicyRules.begin());
}

Policy::const_iterator Policy::GetRule(std::string const &attr) const
{
    return GetRule(attr, PolicyRules.begin());
}

/* Policy::GetRule - first rule with the attribute at or after pos. */
Policy::iterator Policy::GetRule(std::string const &attr, const iterator &pos)
{
    return std::find_if(pos, PolicyRules.end(), [&](const Rule &r) { return r.GetAttribute() == attr; });
}

Policy::const_iterator Policy::GetRule(std::string const &attr, const const_iterator &pos) const
{
    return std::find_if(pos, PolicyRules.end(), [&](const Rule &r) { return r.GetAttribute() == attr; });
}

/* Policy::Print - the policy on standard output. */
void Policy::Print() const
{
    printf("******* Start Policy %s ***********\n", Name.c_str());
    for (const Rule &r : PolicyRules)
        r.PrintRule(nullptr);
    printf("******* End   Policy %s ***********\n\n", Name.c_str());
}

}  // namespace zod
