/* JOXRulebookErrors - filling error objects with rulebook's texts. */
#include "JOXRulebookErrors.h"

#include "JOXResourceTable.h"
#include "JOXRulebook.h"

using joxsdk::IJOXError;
using joxsdk::JOXResourceTable;

namespace rulebook {

/* text - look a key up in the loader's table. */
const wchar_t *text(const char *key)
{
    return JOXResourceTable::GetString(JOXRulebook::GetResTable(), key);
}

/* raise - clear, then set with the resource texts. */
void raise(IJOXError &error, unsigned long id, const char *moduleKey, const char *errorKey,
           IJOXError::level lvl)
{
    error.Clear();
    error.Set(id, text(moduleKey), text(errorKey), lvl);
}

/* attribute - name from the table, value as given. */
void attribute(IJOXError &error, const char *attributeKey, const wchar_t *value)
{
    error.SetAttribute(text(attributeKey), value);
}

/* copy_error - copy one error object's content into another. */
void copy_error(IJOXError &from, IJOXError &to)
{
    to.Clear();
    if (!from.IsError())
        return;
    to.Set(from.GetID(), from.GetContext(), from.GetDescription(), from.GetLevel());
    unsigned int position = 0;
    for (const wchar_t *name = from.FindFirstAttributeName(position); name != nullptr;
         name = from.FindNextAttributeName(position)) {
        std::wstring copy = name;
        to.SetAttribute(copy.c_str(), from.GetAttribute(position));
    }
}

/* widen - byte b becomes U+00bb. */
std::wstring widen(const char *text)
{
    std::wstring out;
    if (text != nullptr)
        for (; *text != '\0'; ++text)
            out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
    return out;
}

}  // namespace rulebook
