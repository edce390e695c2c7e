/* TranslationTable - event codes to words, from "StringTables.xml".
 *
 * TranslationTableBase holds seven code-to-text tables (events, reasons,
 * property labels, actions, severities, audiences, sundries) as UTF-8 and
 * answers them by direct index.  TranslationTable fills them from
 * $UISTATIC/xml/<language>/StringTables.xml; the language is the argument,
 * or the first two characters of $JOX_LANG for "USE_JOX_LANG", or "en".
 *
 * Promises: a table is loaded once, by its constructor, and only read
 * afterwards, so translate may run in any thread.  A missing variable, file or
 * a malformed file leaves the tables empty; nothing stops the program.
 * Refuses: codes outside a table (false with a fixed message). */
#ifndef EVREP_TRANSLATIONTABLE_H
#define EVREP_TRANSLATIONTABLE_H

#include <iconv.h>

#include <string>
#include <vector>

#include "GWEvent.h"

namespace evrep {

enum SundryTranslatable : int32_t { SDRY_NULL = 0, SDRY_NOT_APPLIC = 1, SDRY_NOT_AVAIL = 2, SDRY_MAX = 3 };

/* TranslationTableBase - seven tables, empty until a subclass loads them. */
class TranslationTableBase {
public:
    TranslationTableBase();
    TranslationTableBase(const TranslationTableBase &) = delete;
    TranslationTableBase &operator=(const TranslationTableBase &) = delete;
    virtual ~TranslationTableBase() = default;

    virtual void init() {}
    virtual bool translateEvent(ReportableEvent code, std::string &text) const;
    virtual bool translateReason(Reason code, std::string &text) const;
    virtual bool translateProperty(PropEnum code, std::string &text) const;
    virtual bool translateAction(GW_ACTION_TAKEN code, std::string &text) const;
    virtual bool translateSeverity(unsigned int code, std::string &text) const;
    virtual bool translateAudience(unsigned int code, std::string &text) const;
    virtual bool translateSundry(SundryTranslatable code, std::string &text) const;

protected:
    /* setters by index; an index outside the table is ignored */
    void item(long index, const std::string &text);
    void reason(long index, const std::string &text);
    void prop(long index, const std::string &text);
    void action(long index, const std::string &text);
    void severity(long index, const std::string &text);
    void audience(long index, const std::string &text);
    void sundries(long index, const std::string &text);

    std::vector<std::string> m_translation;   /* 32526: event id 0..32525 */
    std::vector<std::string> m_reason;        /* 41 */
    std::vector<std::string> m_propertyLabel; /* 31 */
    std::vector<std::string> m_action;        /* 402 */
    std::vector<std::string> m_severity;      /* 130: the bit value is the index */
    std::vector<std::string> m_audience;      /* 10 */
    std::vector<std::string> m_sundries;      /* 4 */
};

/* TranslationTable - the tables of one language from StringTables.xml. */
class TranslationTable : public TranslationTableBase {
public:
    /* language from the environment ("USE_JOX_LANG") */
    TranslationTable();
    explicit TranslationTable(const char *language);
    ~TranslationTable() override;

    using TranslationTableBase::init;
    virtual void init(const char *language);

private:
    iconv_t m_conversionID;
};

}  // namespace evrep

#endif
