/* JOXBaseError - the implementation of IJOXError.
 *
 * Holds one error (id, level, module title, description) and an ordered
 * list of named attributes in the order they were set; names may repeat
 * and a later attribute never replaces an earlier one.  Set drops the
 * attributes of the previous error.  The Find operations share one cursor. */
#ifndef JOX_BASEERROR_H
#define JOX_BASEERROR_H

#include <string>
#include <vector>

#include "IJOXError.h"

namespace joxsdk {

struct JOXErrorAttribute {
    std::wstring name;
    std::wstring value;
};

class JOXBaseError : public IJOXError {
public:
    JOXBaseError() = default;
    ~JOXBaseError() override = default;
    JOXBaseError(const JOXBaseError &) = delete;
    JOXBaseError &operator=(const JOXBaseError &) = delete;

    bool IsError() override;
    void Set(unsigned long id, const wchar_t *context, const wchar_t *description, level lvl) override;
    void Clear() override;
    unsigned long GetID() override;
    level GetLevel() override;
    const wchar_t *GetContext() override;
    const wchar_t *GetDescription() override;
    void SetAttribute(const wchar_t *name, const wchar_t *value) override;
    const wchar_t *GetAttribute(const wchar_t *name) override;
    const wchar_t *GetAttribute(unsigned int index) override;
    const wchar_t *FindFirstAttributeName(unsigned int &position) override;
    const wchar_t *FindNextAttributeName(unsigned int &position) override;
    const wchar_t *FindFirstAttributeData() override;
    const wchar_t *FindNextAttributeData() override;

    /* GetAttributeCount - number of attribute records. */
    unsigned int GetAttributeCount() const { return static_cast<unsigned int>(m_attributes.size()); }

private:
    bool m_bError = false;
    unsigned long m_nID = 0;
    std::wstring m_strContext;
    std::wstring m_strDescription;
    level m_level = JOXERR_NONE;
    std::vector<JOXErrorAttribute> m_attributes;
    unsigned int m_nCursor = 0;
};

}  // namespace joxsdk

#endif
