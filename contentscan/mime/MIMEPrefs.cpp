/* MIMEPrefs - copying and filling the media-type list. */
#include "MIMEPrefs.h"

namespace mimeplugin {

MIMEPrefs &MIMEPrefs::operator=(const MIMEPrefs &other)
{
    if (this == &other)
        return *this;
    m_bScanAll = other.m_bScanAll;
    m_bAllowModification = other.m_bAllowModification;
    m_nTypes = other.m_nTypes;
    for (int i = 0; i < m_nTypes; ++i)
        m_types[static_cast<size_t>(i)] = other.m_types[static_cast<size_t>(i)];
    return *this;
}

void MIMEPrefs::SetMIMETypesToScan(char **types, int count)
{
    // A negative count never enters the loop, so the list becomes empty; the cap keeps writes
    // within the 200-slot array.
    count = std::min(count, kMaxTypes);
    int copied = 0;
    // Null entries within the first count are skipped and the rest close up: {"text/", null,
    // "image/"} with count 3 stores two types.
    for (int i = 0; types != nullptr && i < count; ++i)
        if (types[i] != nullptr)
            m_types[static_cast<size_t>(copied++)] = types[i];
    m_nTypes = copied;
}

}  // namespace mimeplugin
