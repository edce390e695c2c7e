/* customtext - notice placeholders; see customtext.h. */
#include "mimeChecker/customtext.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace CVREX {
namespace {

/* appendEscaped - value into out as HTML text. */
void appendEscaped(std::string &out, const char *value)
{
    // Each byte is copied as it stands except the five HTML-special characters, which become
    // entities, so a value a<b"c is written as a&lt;b&quot;c.
    for (const char *p = value; *p; ++p) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += *p;
        }
    }
}

}  // namespace

// Expands templ into a new buffer from malloc that the caller must free; a null template, a thrown
// allocation failure or a failed malloc all give null.
char *get_Custom_Text_Msg(const char *templ, const char *agent, const char *virus, const char *file,
                          const char *charset)
{
    if (!templ)
        return nullptr;
    static const char kNotAvailable[] = "Not available";
    std::string out;
    try {
        // The size check runs only between template characters, so one long expansion can pass
        // MaxCustomText; the resize below cuts the result back to that limit.
        for (const char *p = templ; *p && out.size() < MaxCustomText; ++p) {
            // A '%' that ends the template has no letter after it and is copied literally.
            if (*p != '%' || p[1] == '\0') {
                out += *p;
                continue;
            }
            const char *value = nullptr;
            switch (p[1]) {
            // A missing charset expands to nothing, while the other placeholders fall back to "Not
            // available".
            case 'c': value = charset ? charset : ""; break;
            case 'f':
            case 'l': value = file ? file : kNotAvailable; break;
            case 's': value = agent ? agent : kNotAvailable; break;
            case 'v': value = virus ? virus : kNotAvailable; break;
            default: break;
            }
            if (!value) {
                out += *p;  // an unknown placeholder stays as written
                continue;
            }
            appendEscaped(out, value);
            // Skips the placeholder letter, which the expansion has already replaced.
            ++p;
        }
    } catch (...) {
        return nullptr;
    }
    if (out.size() > MaxCustomText)
        out.resize(MaxCustomText);
    char *copy = static_cast<char *>(malloc(out.size() + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, out.data(), out.size());
    copy[out.size()] = '\0';
    return copy;
}

}  // namespace CVREX
