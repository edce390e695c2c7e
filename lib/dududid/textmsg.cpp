/* textmsg - the custom text message reader; see dududid/textmsg.h.
 *
 * Values are escaped one character at a time and appended only while the
 * whole escape fits, so a cut text never ends in half an entity. */
#include "dududid/textmsg.h"

#include <cstdlib>
#include <new>
#include <cstring>
#include <string>

namespace dududid {
namespace {

/* escaped - the HTML form of one character ("" for NUL). */
std::string escaped(char c)
{
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\'':
        return "&#39;";
    case '\0':
        return "";
    default:
        return std::string(1, c);
    }
}

/* put_value - append value escaped while it fits; false once full. */
bool put_value(std::string &out, const char *value)
{
    for (const char *p = value; *p; ++p) {
        std::string e = escaped(*p);
        if (out.size() + e.size() > MaxCustomText)
            return false;
        out += e;
    }
    return true;
}

}  // namespace

char *get_Custom_Text_Msg(const char *templ, const char *agent, const char *virus, const char *file,
                          const char *charset)
{
    if (!templ)
        return nullptr;
    static const char kNotAvailable[] = "Not available";
    std::string out;
    try {
        bool room = true;
        for (const char *p = templ; *p && room && out.size() < MaxCustomText; ++p) {
            if (*p != '%' || !p[1]) {
                out += *p;
                continue;
            }
            const char *value;
            switch (p[1]) {
            case 'c':
                value = charset ? charset : "";
                break;
            case 'f':
            case 'l':
                value = file ? file : kNotAvailable;
                break;
            case 's':
                value = agent ? agent : kNotAvailable;
                break;
            case 'v':
                value = virus ? virus : kNotAvailable;
                break;
            default:
                out += *p;
                continue;  // the next character is copied as it stands
            }
            room = put_value(out, value);
            ++p;
        }
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return strdup(out.c_str());
}

}  // namespace dududid
