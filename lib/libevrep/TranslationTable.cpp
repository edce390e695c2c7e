/* TranslationTable - code-to-text tables loaded from "StringTables.xml".
 *
 * Texts are held as UTF-8 and answered by direct index.  Loading reads
 * $UISTATIC/xml/<language>/StringTables.xml once; a missing variable, a
 * missing or malformed file, a bad index or an unknown table type is logged
 * and skipped, never fatal.  An entry keeps at most 1023 characters. */
#include "TranslationTable.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "ChannelUtils.h"
#include "TextConvert.h"

using namespace xercesc;

namespace evrep {

namespace {

// Each table has one slot for every code from 0 up to its maximum, so its size is the maximum plus
// one and the highest code is still a valid index.
constexpr size_t kEventEntries = EVENT_LAST + 1;
constexpr size_t kMaxChars = 1023;
// The UTF-8 buffer has 2047 bytes plus one spare. When an entry's UTF-8 form does not fit, getUTF8
// fails and the entry is stored as an empty string.
constexpr unsigned int kMaxUtf8 = 2047;

/* set_entry - store text at index when the index is inside the table. */
void set_entry(std::vector<std::string> &table, long index, const std::string &text)
{
    // A negative index, or one at or past the table's end, is dropped without a log. This includes
    // an Index that strtol clamped to LONG_MAX.
    if (index >= 0 && static_cast<size_t>(index) < table.size())
        table[static_cast<size_t>(index)] = text;
}

/* answer - the entry for code when first <= code < table size. */
bool answer(const std::vector<std::string> &table, long code, long first, std::string &text,
            const char *unknown, const char *caught)
{
    try {
        // The first argument marks the lowest code a table answers. With first 1, code 0 gets the
        // unknown message and false even though slot 0 exists. The check for a negative code keeps
        // the size_t cast from wrapping.
        if (code < first || code < 0 || static_cast<size_t>(code) >= table.size()) {
            text = unknown;
            return false;
        }
        // Copying the string can throw, for example when memory runs out. The catch below then
        // answers with the caught message instead.
        text = table[static_cast<size_t>(code)];
        return true;
    } catch (...) {
        text = caught;
        return false;
    }
}

/* to_wide - UTF-16 from the XML library to 32-bit characters, at most max. */
std::wstring to_wide(const XMLCh *text, size_t max)
{
    std::wstring out;
    // The loop stops at a null pointer, at the terminating zero, or once max characters have been
    // produced. A surrogate pair counts as one output character.
    for (size_t i = 0; text && text[i] && out.size() < max; ++i) {
        uint32_t c = text[i];
        // The pair 0xD83D 0xDE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone
        // surrogate fails this test and is copied unchanged. A high surrogate just before the
        // terminator compares against 0 and fails too.
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            ++i;
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

/* element_text - the first text child as UTF-8; "" when there is none or it
 * does not convert. */
std::string element_text(const DOMElement *element, iconv_t cd)
{
    // Only the first TEXT_NODE child is used. Other node types, including CDATA sections, are
    // skipped, and any later text nodes are ignored.
    for (DOMNode *child = element->getFirstChild(); child; child = child->getNextSibling()) {
        if (child->getNodeType() != DOMNode::TEXT_NODE)
            continue;
        std::wstring wide = to_wide(child->getNodeValue(), kMaxChars);
        char utf8[kMaxUtf8 + 1];
        // room goes in as the buffer's capacity and comes back as the number of bytes run_iconv
        // wrote. The output has no terminator, so the string is built from that length.
        unsigned int room = kMaxUtf8;
        // getUTF8 also fails on an empty wide string, so an element with empty text yields "". A
        // missing descriptor yields "" for every entry.
        if (!getUTF8(cd, wide.c_str(), utf8, &room))
            return {};
        return std::string(utf8, room);
    }
    return {};
}

}  // namespace

/* TranslationTableBase - every table with its entries, all empty. */
TranslationTableBase::TranslationTableBase()
    : m_translation(kEventEntries), m_reason(Reason_max + 1), m_propertyLabel(EPROP_REAL_MAX + 1),
      m_action(GW_ACTION_MAX + 1), m_severity(GW_SEVERITY_MAX + 1), m_audience(AUD_MAX + 1),
      m_sundries(SDRY_MAX + 1)
{}

/* translateX - the entry of a code inside the table, else a fixed message. */
bool TranslationTableBase::translateEvent(ReportableEvent code, std::string &text) const
{
    // Events and reasons accept code 0. Every other table starts at 1.
    return answer(m_translation, code, 0, text, "unknown event code in TranslationTableBase::translateEvent",
                  "caught exception in TranslationTableBase::translateEvent");
}
bool TranslationTableBase::translateReason(Reason code, std::string &text) const
{
    return answer(m_reason, code, 0, text, "unknown reason code in TranslationTableBase::translateReason",
                  "caught exception in TranslationTableBase::translatereason");
}
bool TranslationTableBase::translateProperty(PropEnum code, std::string &text) const
{
    return answer(m_propertyLabel, code, 1, text,
                  "unknown property code in TranslationTableBase::translateProperty",
                  "caught exception in TranslationTableBase::translateProperty");
}
bool TranslationTableBase::translateAction(GW_ACTION_TAKEN code, std::string &text) const
{
    return answer(m_action, code, 1, text, "unknown property code in TranslationTableBase::translateAction",
                  "caught exception in TranslationTableBase::translateAction");
}
bool TranslationTableBase::translateSeverity(unsigned int code, std::string &text) const
{
    return answer(m_severity, static_cast<long>(code), 1, text,
                  "unknown property code in TranslationTableBase::translateSeverity",
                  "caught exception in TranslationTableBase::translateSeverity");
}
bool TranslationTableBase::translateAudience(unsigned int code, std::string &text) const
{
    return answer(m_audience, static_cast<long>(code), 1, text,
                  "unknown property code in TranslationTableBase::translateAudience",
                  "caught exception in TranslationTableBase::translateAudience");
}
bool TranslationTableBase::translateSundry(SundryTranslatable code, std::string &text) const
{
    return answer(m_sundries, code, 1, text, "unknown property code in TranslationTableBase::translateSundry",
                  "caught exception in TranslationTableBase::translateSundry");
}

// These setters are reached through the member pointers in init's kTables.
void TranslationTableBase::item(long index, const std::string &text)
{
    set_entry(m_translation, index, text);
}
void TranslationTableBase::reason(long index, const std::string &text)
{
    set_entry(m_reason, index, text);
}
void TranslationTableBase::prop(long index, const std::string &text)
{
    set_entry(m_propertyLabel, index, text);
}
void TranslationTableBase::action(long index, const std::string &text)
{
    set_entry(m_action, index, text);
}
void TranslationTableBase::severity(long index, const std::string &text)
{
    set_entry(m_severity, index, text);
}
void TranslationTableBase::audience(long index, const std::string &text)
{
    set_entry(m_audience, index, text);
}
void TranslationTableBase::sundries(long index, const std::string &text)
{
    set_entry(m_sundries, index, text);
}

TranslationTable::TranslationTable() : m_conversionID(INVALID_ICONV)
{
    // Passing "USE_JOX_LANG" makes init take the language from the JOX_LANG variable.
    init("USE_JOX_LANG");
}

TranslationTable::TranslationTable(const char *language) : m_conversionID(INVALID_ICONV)
{
    init(language);
}

/* ~TranslationTable - close the UTF-8 descriptor. */
TranslationTable::~TranslationTable()
{
    if (m_conversionID != INVALID_ICONV)
        iconv_close(m_conversionID);
}

/* init - fill the tables from the language's StringTables.xml. */
void TranslationTable::init(const char *language)
{
    const char *uistatic = std::getenv("UISTATIC");
    // The descriptor is opened before any early return, so it exists even when loading stops. The
    // guard keeps a repeated init from opening a second one.
    if (m_conversionID == INVALID_ICONV)
        m_conversionID = iconv_open("UTF-8", "WCHAR_T");
    if (!uistatic) {
        syslog(LOG_DAEMON | LOG_ALERT, "%s environment variable not set", "UISTATIC");
        return;
    }
    std::string lang;
    if (!language) {
        lang = "en";
    } else if (std::strcmp(language, "USE_JOX_LANG") == 0) {
        const char *jox = std::getenv("JOX_LANG");
        // Only the first two characters of JOX_LANG are kept, so "ja_JP" becomes "ja". A missing
        // variable falls back to "en".
        lang = jox ? std::string(jox).substr(0, 2) : "en";
    } else {
        lang = language;
    }
    // For example, UISTATIC "/u" and language "ja" give "/u/xml/ja/StringTables.xml".
    std::string path = std::string(uistatic) + "/xml/" + lang + "/StringTables.xml";

    XMLDocument doc;
    try {
        // Any exception while reading leaves every table empty, and nothing is logged at this
        // point.
        doc = ChannelUtils::readXML(path.c_str());
    } catch (...) {
        return;
    }
    if (!doc || !doc->getDocumentElement())
        return;

    using Setter = void (TranslationTableBase::*)(long, const std::string &);
    // TableType values must match these names exactly, including case. Any other type leaves set
    // null.
    static const struct {
        const char *type;
        Setter set;
    } kTables[] = {{"Event", &TranslationTable::item},        {"Reason", &TranslationTable::reason},
                   {"Property", &TranslationTable::prop},     {"Action", &TranslationTable::action},
                   {"Severity", &TranslationTable::severity}, {"Audience", &TranslationTable::audience},
                   {"Sundries", &TranslationTable::sundries}};

    // These transcoded tag names are released after the loops finish.
    XMLCh *stringTable = XMLString::transcode("StringTable");
    XMLCh *stringTag = XMLString::transcode("String");
    XMLCh *tableType = XMLString::transcode("TableType");
    XMLCh *indexAttr = XMLString::transcode("Index");
    // getElementsByTagName searches all descendants, not only direct children. The same holds for
    // the String lookup at 779.
    DOMNodeList *tables = doc->getDocumentElement()->getElementsByTagName(stringTable);
    for (XMLSize_t t = 0; t < tables->getLength(); ++t) {
        const auto *table = static_cast<const DOMElement *>(tables->item(t));
        std::string type = XMLText(table->getAttribute(tableType));
        Setter set = nullptr;
        for (const auto &known : kTables)
            if (type == known.type)
                set = known.set;
        DOMNodeList *strings = table->getElementsByTagName(stringTag);
        for (XMLSize_t s = 0; s < strings->getLength(); ++s) {
            const auto *entry = static_cast<const DOMElement *>(strings->item(s));
            std::string indexText = XMLText(entry->getAttribute(indexAttr));
            char *end = nullptr;
            // strtol skips leading whitespace, so " 12" is accepted. "12a" and an empty Index are
            // rejected by the check below.
            long index = indexText.empty() ? 0 : std::strtol(indexText.c_str(), &end, 10);
            if (indexText.empty() || end == indexText.c_str() || *end != '\0') {
                syslog(LOG_DAEMON | LOG_ERR, "Found \"%s\" when expecting a number in XML",
                       indexText.c_str());
                continue;
            }
            // The table type is checked only after the index parses. An unknown type therefore
            // logs once for each entry with a valid index, and a bad index logs the number error
            // instead.
            if (!set) {
                syslog(LOG_DAEMON | LOG_ERR, "Didn't recognise table type \"%s\" in translation table",
                       type.c_str());
                continue;
            }
            (this->*set)(index, element_text(entry, m_conversionID));
        }
    }
    XMLString::release(&stringTable);
    XMLString::release(&stringTag);
    XMLString::release(&tableType);
    XMLString::release(&indexAttr);
}

}  // namespace evrep
