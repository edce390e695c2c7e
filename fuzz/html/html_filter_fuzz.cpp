/* html_filter_fuzz - the HTML active-content filter under every policy,
 * over the whole input and over the input split into chunks.
 *
 * Input: byte 0 the deny features, byte 1 the permit features, byte 2 the
 * seed of the chunk cuts; the rest is the page.  Both outputs are read back
 * by an HTML5 tokenizer (HTML content only: foreign content is the business
 * of the end-to-end test with html5lib) and must hold no start tag, event
 * handler, frame document or script URL that the policy removes. */
#include <strings.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DataBuffer.h"
#include "html_filter.h"
#include "html_policy.h"

using zod::DataBuffer;

using httpzod::gw_param;
using httpzod::HFEAT_ACTIVEX;
using httpzod::HFEAT_ACTIVEX_ALLOW_FLASH;
using httpzod::HFEAT_FRAMES;
using httpzod::HFEAT_HTML2;
using httpzod::HFEAT_JAVA;
using httpzod::HFEAT_SCRIPT;
using httpzod::html_filter_policy_preload;
using httpzod::HTMLFilterContext;

namespace {

// Matches the HTML5 whitespace set: space, tab, LF, CR and FF. Vertical tab is left out, so it
// stays part of a tag or attribute name.
bool is_ws(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Only ASCII letters count, so a byte of 0x80 or above after "<" does not open a tag, and "<é" is
// read as text.
bool is_alpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Lowers ASCII only and ignores the locale: 'Q' (81) becomes 'q' (113), and every other byte, high
// bytes included, is returned unchanged.
int lower(int c)
{
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

/* decode_url - the value as a browser takes a URL from it: character
 * references decoded, tabs and line ends removed, leading blanks skipped. */
std::string decode_url(const std::string &v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        int c = static_cast<unsigned char>(v[i]);
        // A numeric reference "&#" is decoded with or without its ";". When no digit follows, the
        // '&' is kept as a literal.
        if (c == '&' && i + 1 < v.size() && v[i + 1] == '#') {
            size_t j = i + 2;
            bool hex = j < v.size() && (v[j] == 'x' || v[j] == 'X');
            if (hex)
                ++j;
            long value = 0;
            size_t digits = j;
            while (j < v.size() && (hex ? isxdigit(static_cast<unsigned char>(v[j]))
                                        : isdigit(static_cast<unsigned char>(v[j])))) {
                // Accumulation stops once the value reaches 0x110000, so a long run of digits
                // cannot overflow, but the loop still consumes every digit.
                if (value < 0x110000)
                    value = value * (hex ? 16 : 10) +
                            (isdigit(static_cast<unsigned char>(v[j])) ? v[j] - '0' : lower(v[j]) - 'a' + 10);
                ++j;
            }
            if (j > digits) {
                if (j < v.size() && v[j] == ';')
                    ++j;
                // Only ASCII matters for the scheme test. Zero and any value of 0x80 or more
                // become 0x80, which is no letter of a scheme and is not skipped as a leading
                // blank. For example, "&#0000106;" gives 106, which is 'j'.
                c = value > 0 && value < 0x80 ? static_cast<int>(value) : 0x80;
                // Setting i to j - 1 makes the loop's ++i land on the first byte after the
                // reference.
                i = j - 1;
            }
        } else if (c == '&') {
            // Only these three names are decoded. They are matched case-insensitively as a prefix
            // of what follows '&', and the ';' is optional, so "&COLON" gives ':'.
            static const struct {
                const char *name;
                char value;
            } named[] = {{"tab", '\t'}, {"newline", '\n'}, {"colon", ':'}};
            for (const auto &n : named) {
                size_t len = strlen(n.name);
                // v.size() - i - 1 counts the bytes after '&'. Since i < v.size(), it cannot wrap
                // around.
                if (v.size() - i - 1 >= len && strncasecmp(v.c_str() + i + 1, n.name, len) == 0) {
                    c = n.value;
                    i += len;
                    if (i + 1 < v.size() && v[i + 1] == ';')
                        ++i;
                    break;
                }
            }
        }
        // Tabs, line ends and NUL are removed anywhere in the value, so "java&#9;script:" reads as
        // "javascript:".
        if (c == '\t' || c == '\n' || c == '\r' || c == 0)
            continue;
        // Space and C0 controls are skipped only before the first kept character.
        if (out.empty() && c <= 0x20)
            continue;
        // Lowering every kept byte makes the scheme prefix test case-insensitive.
        out.push_back(static_cast<char>(lower(c)));
    }
    return out;
}

/* Checker - an HTML5 tokenizer over the filter's output that aborts on
 * anything the policy removes. */
class Checker {
public:
    /* The policy is chosen by both masks together; handlers and script
     * URLs are filtered by the permit mask's script bit alone. */
    Checker(int feature, int pfeature) : m_feature(feature | pfeature), m_pfeature(pfeature) {}

    // The cursor m_pos walks the page once. When tag() returns a raw-text element's name, the next
    // pass skips to that element's end tag, so markup inside the element is never checked.
    void run(const std::string &html)
    {
        m_html = html;
        m_pos = 0;
        std::string raw;  // the element whose content is no markup
        while (m_pos < m_html.size()) {
            if (!raw.empty()) {
                skip_raw(raw);
                raw.clear();
                continue;
            }
            // Text between tags is passed over. A page without another '<' ends the scan.
            size_t lt = m_html.find('<', m_pos);
            if (lt == std::string::npos)
                return;
            m_pos = lt + 1;
            if (m_pos >= m_html.size())
                return;
            int c = static_cast<unsigned char>(m_html[m_pos]);
            // Only "<" followed by a letter opens a start tag. Any other byte after "<" leaves it
            // as text, and the search resumes after it.
            if (is_alpha(c)) {
                raw = tag(false);
            } else if (c == '/') {
                // "</>" is dropped. "</" followed by a non-letter is a bogus comment that runs up
                // to the next '>'.
                ++m_pos;
                if (m_pos < m_html.size() && is_alpha(static_cast<unsigned char>(m_html[m_pos])))
                    tag(true);
                else if (m_pos < m_html.size() && m_html[m_pos] == '>')
                    ++m_pos;
                else
                    to_gt();
            } else if (c == '!') {
                // "<!--" starts a comment. Any other "<!" is a bogus comment up to the next '>'.
                ++m_pos;
                if (m_html.compare(m_pos, 2, "--") == 0)
                    comment();
                else
                    to_gt();
            } else if (c == '?') {
                // "<?" is a bogus comment up to the next '>'.
                to_gt();
            }
        }
    }

private:
    void to_gt()
    {
        size_t gt = m_html.find('>', m_pos);
        // Without a '>', the bogus comment swallows the rest of the page.
        m_pos = gt == std::string::npos ? m_html.size() : gt + 1;
    }

    void comment()
    {
        // On entry m_pos is at the "--" of "<!--".
        m_pos += 2;
        // "<!-->" and "<!--->" are empty comments that close at once.
        if (m_html.compare(m_pos, 1, ">") == 0 || m_html.compare(m_pos, 2, "->") == 0) {
            to_gt();
            return;
        }
        // A comment with no end runs to the end of the page.
        for (; m_pos < m_html.size(); ++m_pos) {
            if (m_html.compare(m_pos, 3, "-->") == 0) {
                m_pos += 3;
                return;
            }
            if (m_html.compare(m_pos, 4, "--!>") == 0) {
                m_pos += 4;
                return;
            }
        }
    }

    /* skip_raw - to the end tag of a raw-text element (or the end). */
    void skip_raw(const std::string &name)
    {
        // plaintext never ends: all that follows it is text.
        if (name == "plaintext") {
            m_pos = m_html.size();
            return;
        }
        while (m_pos < m_html.size()) {
            size_t lt = m_html.find("</", m_pos);
            if (lt == std::string::npos) {
                m_pos = m_html.size();
                return;
            }
            // The byte right after the name must be whitespace, '/' or '>', so "</scripts" does
            // not close "script". An end tag that stops at the very end of the page does not
            // count.
            size_t after = lt + 2 + name.size();
            if (after < m_html.size() &&
                strncasecmp(m_html.c_str() + lt + 2, name.c_str(), name.size()) == 0 &&
                (is_ws(static_cast<unsigned char>(m_html[after])) || m_html[after] == '/' ||
                 m_html[after] == '>')) {
                m_pos = lt + 2;
                // The end tag is read through tag() so that its attributes are consumed.
                tag(true);
                return;
            }
            // This "</" did not close the element, so the search moves one byte past it.
            m_pos = lt + 1;
        }
    }

    /* tag - a start or end tag at m_pos (its name's first letter); for a
     * start tag of a raw-text element its name. */
    std::string tag(bool end)
    {
        // The name runs up to whitespace, '/' or '>' and is lowered as it is read.
        std::string name;
        while (m_pos < m_html.size()) {
            int c = static_cast<unsigned char>(m_html[m_pos]);
            if (is_ws(c) || c == '/' || c == '>')
                break;
            name.push_back(static_cast<char>(lower(c)));
            ++m_pos;
        }
        std::vector<std::pair<std::string, std::string>> attrs;
        bool closed = false;
        while (m_pos < m_html.size()) {
            int c = static_cast<unsigned char>(m_html[m_pos]);
            if (c == '>') {
                ++m_pos;
                closed = true;
                break;
            }
            // A '/' between attributes, such as a self-closing slash, is passed over like a blank.
            if (is_ws(c) || c == '/') {
                ++m_pos;
                continue;
            }
            std::string an;
            an.push_back(static_cast<char>(lower(c)));  // "=" may start a name
            ++m_pos;
            while (m_pos < m_html.size()) {
                c = static_cast<unsigned char>(m_html[m_pos]);
                if (is_ws(c) || c == '/' || c == '>' || c == '=')
                    break;
                an.push_back(static_cast<char>(lower(c)));
                ++m_pos;
            }
            while (m_pos < m_html.size() && is_ws(static_cast<unsigned char>(m_html[m_pos])))
                ++m_pos;
            std::string value;
            if (m_pos < m_html.size() && m_html[m_pos] == '=') {
                ++m_pos;
                while (m_pos < m_html.size() && is_ws(static_cast<unsigned char>(m_html[m_pos])))
                    ++m_pos;
                // A quoted value runs to its matching quote, or to the end of the page if none
                // follows.
                if (m_pos < m_html.size() && (m_html[m_pos] == '"' || m_html[m_pos] == '\'')) {
                    char q = m_html[m_pos++];
                    size_t close = m_html.find(q, m_pos);
                    if (close == std::string::npos)
                        close = m_html.size();
                    value = m_html.substr(m_pos, close - m_pos);
                    m_pos = close < m_html.size() ? close + 1 : close;
                } else {
                    // An unquoted value ends at whitespace or '>'. A '/' inside it is kept.
                    while (m_pos < m_html.size() && !is_ws(static_cast<unsigned char>(m_html[m_pos])) &&
                           m_html[m_pos] != '>')
                        value.push_back(m_html[m_pos++]);
                }
            }
            bool seen = false;  // a browser keeps the first of duplicates
            for (auto &a : attrs)
                seen = seen || a.first == an;
            if (!seen)
                attrs.emplace_back(an, value);
        }
        if (!closed || end)
            return "";  // a tag cut by the end of the page is no tag
        // Only complete start tags are checked.
        check(name, attrs);
        // The content of these elements is not markup for the scan. noscript is on the list, as
        // when scripting is enabled.
        static const char *const raws[] = {"script", "style",   "textarea", "title",    "xmp",
                                           "iframe", "noembed", "noframes", "noscript", "plaintext"};
        for (const char *r : raws)
            if (name == r)
                return name;
        return "";
    }

    void check(const std::string &name, const std::vector<std::pair<std::string, std::string>> &attrs)
    {
        if ((m_feature & HFEAT_SCRIPT) && name == "script")
            std::abort();
        if ((m_feature & HFEAT_JAVA) && name == "applet")
            std::abort();
        if ((m_feature & HFEAT_FRAMES) && (name == "frame" || name == "frameset"))
            std::abort();
        // With the flash bit set, object passes unchecked and embed passes only with a flash type.
        // Without the bit, an active-content policy forbids both.
        bool flash = m_feature & HFEAT_ACTIVEX_ALLOW_FLASH;
        if ((m_feature & HFEAT_ACTIVEX) && !flash && (name == "embed" || name == "object"))
            std::abort();
        if (flash && name == "embed") {
            std::string type;
            for (auto &a : attrs)
                if (a.first == "type")
                    type = a.second;
            // The type is compared case-insensitively. A missing type is "", which aborts.
            if (strcasecmp(type.c_str(), "application/x-shockwave-flash") != 0)
                std::abort();
        }
        // Handlers and script URLs are checked only under the permit mask's script bit.
        if (!(m_pfeature & HFEAT_SCRIPT))
            return;
        bool html2 = (m_feature | m_pfeature) & HFEAT_HTML2;
        for (auto &a : attrs) {
            const std::string &n = a.first;
            // Any name of "on" plus at least one more letter counts, such as "onload"; a bare "on"
            // does not. srcdoc carries a whole frame document.
            if ((n.size() > 2 && n[0] == 'o' && n[1] == 'n') || n == "srcdoc")
                std::abort();
            bool url;
            if (name == "a" || name == "base" || name == "link")
                url = n == "href" || n == "xlink:href";
            else if (name == "img")
                url = n == "src";
            else if (name == "form")
                url = n == "action";
            else if (name == "body")
                url = n == "background" && !html2;
            else  // HTML 2 knows no URL of other elements: it removes them or their attributes
                url = !html2 &&
                      (n == "href" || n == "src" || n == "action" || n == "formaction" || n == "xlink:href");
            if (url) {
                std::string v = decode_url(a.second);
                // The test is on the decoded prefix, so "JaVa&#x09;Script:x" is caught as
                // "javascript:x".
                if (v.rfind("javascript:", 0) == 0 || v.rfind("vbscript:", 0) == 0)
                    std::abort();
            }
        }
    }

    // Union of the deny and permit masks; it chooses the elements to forbid.
    int m_feature;
    // The permit mask alone.
    int m_pfeature;
    std::string m_html;
    // Position in m_html. run() resets it for each page.
    size_t m_pos = 0;
};

/* filter - the page through one filter in the given chunks. */
std::string filter(const std::string &page, int feature, int pfeature, const std::vector<size_t> &cuts)
{
    // One context serves all chunks, so filter state carries over each cut.
    gw_param request;
    request.feature = feature;
    request.pfeature = pfeature;
    HTMLFilterContext ctx(request);
    std::string out;
    size_t from = 0;
    // The page size is appended so the last chunk runs to the end. With no cuts the page goes in
    // one call, and an empty page gives a single zero-length call.
    std::vector<size_t> ends = cuts;
    ends.push_back(page.size());
    for (size_t to : ends) {
        DataBuffer buf(64);
        // Any nonzero return from the filter aborts the run.
        if (ctx.Filter(page.data() + from, static_cast<uint32_t>(to - from), &buf) != 0)
            std::abort();
        // Output is appended chunk by chunk, so the check sees exactly what a client would
        // receive.
        out.append(buf.GetBuffer(), buf.NumBytesInUse());
        from = to;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The policy is loaded once before any input. A failed load makes initialization return 1.
    return html_filter_policy_preload() == 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The three header bytes are needed. Any shorter input is ignored.
    if (size < 3)
        return 0;
    // The low six bits of each byte form the mask.
    int feature = data[0] & 0x3f;
    int pfeature = data[1] & 0x3f;
    unsigned seed = data[2];
    std::string page(reinterpret_cast<const char *>(data + 3), size - 3);

    // The whole page is filtered in one call.
    Checker(feature, pfeature).run(filter(page, feature, pfeature, {}));

    std::vector<size_t> cuts;
    size_t at = 0;
    // A page of 0 or 1 byte gets no cuts.
    while (page.size() > 1) {
        // Each step advances the cut by 1 to 16 bytes, taken from bits 16 and up of the state. For
        // seed 0 the state becomes 12345, 12345 >> 16 is 0, and the first cut is at 1. Cuts
        // strictly increase and stay below the page size.
        seed = seed * 1103515245u + 12345u;
        at += 1 + (seed >> 16) % 16;
        if (at >= page.size())
            break;
        cuts.push_back(at);
    }
    // The same page is filtered in chunks and must pass the same check.
    Checker(feature, pfeature).run(filter(page, feature, pfeature, cuts));
    return 0;
}
