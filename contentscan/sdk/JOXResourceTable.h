/* JOXResourceTable - a module's texts by key, read from its resource file.
 *
 * Each module (rulebook, every plug-in) loads one file from the plug-in
 * directory, named by its format string and the language code that
 * GetOSLanguage chooses, into a process-wide table, and asks for texts by
 * "table.id" or "id".  A missing key answers an empty text, never null.
 * JOXMiniXML reads the file line by line and understands only the line
 * shapes resource files use; it is not a general XML parser.  Malformed
 * UTF-8 in a value yields U+FFFD and never stops the load. */
#ifndef JOX_RESOURCETABLE_H
#define JOX_RESOURCETABLE_H

#include <string>
#include <vector>

namespace joxsdk {

struct JOXResourceString {
    std::string m_strTable;   // enclosing table, empty outside any
    std::string m_strID;      // key within the table
    std::wstring m_strValue;  // the text
};

class JOXResourceTable {
public:
    JOXResourceTable() = default;
    ~JOXResourceTable();
    JOXResourceTable(const JOXResourceTable &) = delete;
    JOXResourceTable &operator=(const JOXResourceTable &) = delete;

    /* Load - append the file's entries; false when it cannot be opened or its
     * version differs from version (the entries read stay). */
    static bool Load(JOXResourceTable *table, const char *path, char *version);
    /* Load - the same for a wide path (narrowed; above U+00FF fails). */
    static bool Load(JOXResourceTable *table, const wchar_t *path, char *version);
    /* GetString - the text of a key; never null. */
    static const wchar_t *GetString(JOXResourceTable *table, char *key);
    /* GetString - the same for a constant key. */
    static const wchar_t *GetString(JOXResourceTable *table, const char *key);

    /* Clear - drop every entry (a module reloading its table). */
    void Clear() { m_entries.clear(); }
    size_t Count() const { return m_entries.size(); }

    static const std::wstring m_emptyString;

private:
    std::vector<JOXResourceString> m_entries;
};

/* JOXMiniXML - per-line reader of resource files. */
class JOXMiniXML {
public:
    /* XMLParseLine - true only when the line produced an entry. */
    bool XMLParseLine(char *line, JOXResourceString &entry, std::string &currentTable);
    const std::string &GetVersion() const { return m_strVersion; }

    /* DecodeUTF8 - one- to three-byte sequences; bad bytes become U+FFFD. */
    static std::wstring DecodeUTF8(const std::string &text);
    /* ReplacePredefinedEntities - the five named entities, then "&#xHH;". */
    static void ReplacePredefinedEntities(std::wstring &text);
    /* ReplaceSingleEntities - every occurrence of entity becomes c. */
    static void ReplaceSingleEntities(std::wstring &text, const wchar_t *entity, wchar_t c);
    /* ReplaceHexEntities - "&#x" + two hex digits + one character. */
    static void ReplaceHexEntities(std::wstring &text);

private:
    std::string m_strVersion;
};

/* wStrToAnsiStr - copy a wide text into target; false above U+00FF or when
 * it does not fit in size - 1 bytes. */
bool wStrToAnsiStr(const wchar_t *source, char *target, int size);

/* GetOSLanguage - the three-letter language code from JOX_LANG, else LANG
 * (empty when unset or unknown); country is always emptied.  Both buffers
 * must hold at least 4 bytes. */
bool GetOSLanguage(char *language, char *country);

}  // namespace joxsdk

#endif
