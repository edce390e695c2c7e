/* MimeText - quoting and guarding helpers of the kit (see MimeText.h). */
#include "MimeText.h"

#include <cstring>

namespace mimekit {
namespace mimetext {

// Converts values to and from the forms header fields hold. Unquote reads the inside of a quoted
// string. QuoteIfNeeded leaves a token as it is and writes anything else as a quoted string.
// KeepTokenChars and DropLineBreaks remove the bytes that could end a name or a field line.
DwString Unquote(const DwString &quoted)
{
    DwString out;
    size_t n = quoted.size();
    // Index 0 is skipped as the opening quote. Reading stops at the first unescaped quote, so
    // "a\"b"x gives a"b.
    for (size_t i = 1; i < n; ++i) {
        char c = quoted[i];
        // A backslash before any other byte is kept, so Windows paths survive.
        if (c == '\\' && i + 1 < n && (quoted[i + 1] == '\\' || quoted[i + 1] == '"')) {
            out += quoted[++i];
        } else if (c == '"') {
            break;
        } else {
            out += c;
        }
    }
    return out;
}

DwString QuoteIfNeeded(const DwString &value)
{
    // An empty value counts as not plain, so it comes back as "".
    bool plain = !value.empty();
    for (size_t i = 0; i < value.size() && plain; ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?=", c))
            plain = false;
    }
    if (plain)
        return value;
    DwString out("\"");
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // CR, LF and NUL are dropped so the quoted value cannot leave its field line.
        if (c == '\r' || c == '\n' || c == '\0')
            continue;
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

DwString KeepTokenChars(const DwString &name)
{
    DwString out;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c > 0x20 && c < 0x7f && !std::strchr(";=:\"\\", c))
            out += static_cast<char>(c);
    }
    return out;
}

DwString DropLineBreaks(const DwString &text)
{
    if (text.find_first_of("\r\n") == DwString::npos && text.find('\0') == DwString::npos)
        return text;
    DwString out;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] != '\r' && text[i] != '\n' && text[i] != '\0')
            out += text[i];
    return out;
}

bool IsSpecial(char c)
{
    // strchr would match the terminating NUL, so NUL is ruled out first.
    return c != '\0' && std::strchr("()<>[]:;@\\,.\"", c) != nullptr;
}

}  // namespace mimetext
}  // namespace mimekit
