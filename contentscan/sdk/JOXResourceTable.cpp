/* JOXResourceTable - resource files, the mini XML reader and the language
 * choice. */
#include "JOXResourceTable.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace joxsdk {

// Missing keys answer this object's c_str(), so GetString never returns null and the pointer stays
// valid for the whole run.
const std::wstring JOXResourceTable::m_emptyString;

namespace {

// fgets gets 2047 characters plus the terminator; a longer line arrives in several pieces.
constexpr size_t kMaxLine = 2047;
// A table or id part longer than 254 characters is cut before comparing, so it matches only a
// stored part equal to the cut text.
constexpr size_t kMaxKeyPart = 254;

/* quoted_after - the text between the first pair of double quotes at or
 * after from; npos-safe: false when there is no complete pair. */
bool quoted_after(const std::string &line, size_t from, std::string &out, size_t *end = nullptr)
{
    if (from == std::string::npos)
        return false;
    // Example: for x="ab" searched from 0, open is 2 and close is 5, out is substr(3, 2) = "ab"
    // and end becomes 6, just past the closing quote.
    size_t open = line.find('"', from);
    if (open == std::string::npos)
        return false;
    size_t close = line.find('"', open + 1);
    if (close == std::string::npos)
        return false;
    out = line.substr(open + 1, close - open - 1);
    if (end != nullptr)
        *end = close + 1;
    return true;
}

}  // namespace

JOXResourceTable::~JOXResourceTable() = default;

/* Load - read the file line by line and append its entries. */
bool JOXResourceTable::Load(JOXResourceTable *table, const char *path, char *version)
{
    if (table == nullptr || path == nullptr)
        return false;
    FILE *file = std::fopen(path, "r");
    if (file == nullptr)
        return false;
    // The reader clears its version on every line, so the loop copies it out whenever a line
    // carried one; currentTable carries the open table name from line to line.
    JOXMiniXML reader;
    std::string currentTable;
    std::string lastVersion;
    bool sawVersion = false;
    char line[kMaxLine + 1];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        // A longer line is read in pieces; only its first piece is parsed.
        size_t length = std::strlen(line);
        bool whole = length > 0 && line[length - 1] == '\n';
        JOXResourceString entry;
        // Entries are appended before any version check, so they stay in the table even when Load
        // later answers false.
        if (reader.XMLParseLine(line, entry, currentTable))
            table->m_entries.push_back(std::move(entry));
        if (!reader.GetVersion().empty()) {
            sawVersion = true;
            lastVersion = reader.GetVersion();
        }
        // Discards the rest of an overlong line so its tail is not parsed as a line of its own;
        // the loop also ends at end of file.
        while (!whole && std::fgets(line, sizeof line, file) != nullptr) {
            length = std::strlen(line);
            whole = length > 0 && line[length - 1] == '\n';
        }
    }
    std::fclose(file);
    // A file with no version line is accepted whatever version was asked for; otherwise only the
    // last version line counts, and it must equal version exactly (a null version fails).
    if (!sawVersion)
        return true;
    return version != nullptr && lastVersion == version;
}

/* Load - narrow the path into 1024 bytes first. */
bool JOXResourceTable::Load(JOXResourceTable *table, const wchar_t *path, char *version)
{
    // A wide path of 1024 or more characters, or with any character above U+00FF, fails here
    // before any open.
    char narrow[1024];
    if (!wStrToAnsiStr(path, narrow, sizeof narrow))
        return false;
    return Load(table, narrow, version);
}

const wchar_t *JOXResourceTable::GetString(JOXResourceTable *table, const char *key)
{
    // The char * overload only copies key into a std::string and never writes through it.
    return GetString(table, const_cast<char *>(key));
}

/* GetString - exact table match first, else the first non-empty match. */
const wchar_t *JOXResourceTable::GetString(JOXResourceTable *table, char *key)
{
    if (table == nullptr || key == nullptr)
        return m_emptyString.c_str();
    // Splits at the first dot: "menu.open" gives table "menu" and id "open", "a.b.c" gives "a" and
    // "b.c"; with no dot the table is empty and matches entries outside any table.
    std::string whole = key;
    std::string tableName;
    std::string id = whole;
    size_t dot = whole.find('.');
    if (dot != std::string::npos) {
        tableName = whole.substr(0, dot);
        id = whole.substr(dot + 1);
    }
    if (tableName.size() > kMaxKeyPart)
        tableName.resize(kMaxKeyPart);
    if (id.size() > kMaxKeyPart)
        id.resize(kMaxKeyPart);
    const std::wstring *first = nullptr;
    for (const auto &entry : table->m_entries) {
        if (entry.m_strID != id)
            continue;
        // first is replaced while it is still empty, so it ends at the first non-empty value.
        // Example: entries (A,x,"") and (B,x,"hi"); key "C.x" answers "hi", key "A.x" answers ""
        // at once.
        if (first == nullptr || first->empty())
            first = &entry.m_strValue;
        if (entry.m_strTable == tableName)
            return entry.m_strValue.c_str();
    }
    if (first != nullptr && !first->empty())
        return first->c_str();
    return m_emptyString.c_str();
}

/* XMLParseLine - recognise one resource line. */
bool JOXMiniXML::XMLParseLine(char *line, JOXResourceString &entry, std::string &currentTable)
{
    // Cleared on every call so GetVersion reports only this line.
    m_strVersion.clear();
    if (line == nullptr)
        return false;
    // Tags are found in the lower-cased copy and values taken from the original text; tolower
    // keeps each byte in place, so the indices match.
    std::string text = line;
    std::string lower = text;
    for (auto &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    size_t at = lower.find("resourcevalue");
    if (at != std::string::npos) {
        size_t idAt = lower.find("id", at + std::strlen("resourcevalue"));
        std::string id;
        size_t idEnd = 0;
        if (idAt == std::string::npos || !quoted_after(text, idAt + 2, id, &idEnd))
            return false;
        // The search for "value" starts after the id's closing quote, so the tag name
        // "resourcevalue" itself is never taken for it.
        size_t valueAt = lower.find("value", idEnd);
        std::string raw;
        if (valueAt == std::string::npos || !quoted_after(text, valueAt + 5, raw))
            return false;
        entry.m_strTable = currentTable;
        entry.m_strID = id;
        entry.m_strValue = DecodeUTF8(raw);
        ReplacePredefinedEntities(entry.m_strValue);
        return true;
    }
    at = lower.find("resourcetable");
    if (at != std::string::npos) {
        // Any slash on the line, as in </ResourceTable>, ends the current table.
        if (lower.find('/') != std::string::npos) {
            currentTable.clear();
        } else {
            size_t nameAt = lower.find("name", at + std::strlen("resourcetable"));
            std::string name;
            if (nameAt != std::string::npos && quoted_after(text, nameAt + 4, name))
                currentTable = name;
        }
        return false;
    }
    // A version is looked for only on lines that hold neither a value tag nor a table tag.
    at = lower.find("resourceversion");
    if (at != std::string::npos) {
        size_t valueAt = lower.find("value", at + std::strlen("resourceversion"));
        std::string version;
        if (valueAt != std::string::npos && quoted_after(text, valueAt + 5, version))
            m_strVersion = version;
    }
    return false;
}

/* DecodeUTF8 - decode what resource files hold; a byte that starts no
 * sequence, or a cut sequence, becomes U+FFFD so that loading goes on. */
std::wstring JOXMiniXML::DecodeUTF8(const std::string &text)
{
    std::wstring out;
    size_t i = 0;
    const size_t n = text.size();
    // True when byte k exists and has the form 10xxxxxx.
    auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80; };
    while (i < n) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            i += 1;
        } else if ((b & 0xE0) == 0xC0 && cont(i + 1)) {
            // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
            out.push_back(
                static_cast<wchar_t>(((b & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
            i += 2;
        } else if ((b & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
            out.push_back(static_cast<wchar_t>(((b & 0x0F) << 12) |
                                               ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                                               (static_cast<unsigned char>(text[i + 2]) & 0x3F)));
            i += 3;
        } else {
            // A lone continuation byte, a four-byte lead or a cut sequence gives one U+FFFD and
            // advances one byte, so the next bytes are examined again; F0 9F 98 80 yields four
            // U+FFFD.
            out.push_back(static_cast<wchar_t>(0xFFFD));
            i += 1;
        }
    }
    return out;
}

/* ReplacePredefinedEntities - in this order, so "&amp;lt;" ends as "&lt;". */
void JOXMiniXML::ReplacePredefinedEntities(std::wstring &text)
{
    ReplaceSingleEntities(text, L"&quot;", L'"');
    ReplaceSingleEntities(text, L"&lt;", L'<');
    ReplaceSingleEntities(text, L"&gt;", L'>');
    ReplaceSingleEntities(text, L"&amp;", L'&');
    // &apos; comes after &amp;, so "&amp;apos;" becomes "&apos;" and then "'"; the hex pass comes
    // last, so "&amp;#x41;" ends as "A".
    ReplaceSingleEntities(text, L"&apos;", L'\'');
    ReplaceHexEntities(text);
}

/* ReplaceSingleEntities - one pass over the whole text. */
void JOXMiniXML::ReplaceSingleEntities(std::wstring &text, const wchar_t *entity, wchar_t c)
{
    std::wstring out;
    const std::wstring pattern = entity;
    size_t from = 0;
    // Searching resumes after the matched entity in the original text, so a character just
    // inserted is never matched again in the same pass.
    for (size_t at = text.find(pattern); at != std::wstring::npos; at = text.find(pattern, from)) {
        out.append(text, from, at - from);
        out.push_back(c);
        from = at + pattern.size();
    }
    out.append(text, from, std::wstring::npos);
    text.swap(out);
}

/* ReplaceHexEntities - six characters consumed whatever the sixth is. */
void JOXMiniXML::ReplaceHexEntities(std::wstring &text)
{
    auto hex = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9')
            return c - L'0';
        if (c >= L'a' && c <= L'f')
            return c - L'a' + 10;
        if (c >= L'A' && c <= L'F')
            return c - L'A' + 10;
        return -1;
    };
    std::wstring out;
    size_t from = 0;
    size_t at = text.find(L"&#x");
    while (at != std::wstring::npos) {
        // Needs six characters from at and two hex digits; "&#x41;" gives 0x41, that is 'A'. When
        // this fails the search moves on by one character and the text stays as it was.
        if (at + 6 <= text.size() && hex(text[at + 3]) >= 0 && hex(text[at + 4]) >= 0) {
            out.append(text, from, at - from);
            out.push_back(static_cast<wchar_t>(hex(text[at + 3]) * 16 + hex(text[at + 4])));
            from = at + 6;
            at = text.find(L"&#x", from);
        } else {
            at = text.find(L"&#x", at + 1);
        }
    }
    out.append(text, from, std::wstring::npos);
    text.swap(out);
}

/* wStrToAnsiStr - byte-by-byte narrowing that refuses to lose anything. */
bool wStrToAnsiStr(const wchar_t *source, char *target, int size)
{
    if (source == nullptr || target == nullptr || size <= 0)
        return false;
    int i = 0;
    for (; source[i] != L'\0'; ++i) {
        // i >= size - 1 leaves no room for the terminator: with size 4, "abc" fits but "abcd"
        // fails at i = 3, and target is emptied.
        if (i >= size - 1 || static_cast<unsigned long>(source[i]) > 0xFF) {
            target[0] = '\0';
            return false;
        }
        target[i] = static_cast<char>(source[i]);
    }
    target[i] = '\0';
    return true;
}

/* GetOSLanguage - prefix table over JOX_LANG, else LANG. */
bool GetOSLanguage(char *language, char *country)
{
    // compared is how many leading characters must match; the first matching row wins, so
    // "en_US.UTF-8" gives "eng" while "zh_HK" matches no row.
    static const struct {
        const char *prefix;
        size_t compared;
        const char *code;
    } kTable[] = {
        {"en", 2, "eng"}, {"fr", 2, "fra"},    {"de", 2, "ger"},    {"sp", 2, "spn"},
        {"ja", 2, "jpn"}, {"ko_KR", 5, "kor"}, {"zh_CN", 5, "sch"}, {"zh_TW", 5, "tch"},
    };
    if (country != nullptr)
        country[0] = '\0';
    // Always answers true, even with no buffer or no match.
    if (language == nullptr)
        return true;
    language[0] = '\0';
    const char *value = std::getenv("JOX_LANG");
    if (value == nullptr)
        value = std::getenv("LANG");
    // A JOX_LANG that is set, even to a short or unknown value, is used and LANG is not read.
    if (value == nullptr || std::strlen(value) < 2)
        return true;
    for (const auto &row : kTable) {
        if (std::strncmp(value, row.prefix, row.compared) == 0) {
            // Each code is three letters plus the terminator, which is why the buffer must hold 4
            // bytes.
            std::strcpy(language, row.code);
            break;
        }
    }
    return true;
}

}  // namespace joxsdk
