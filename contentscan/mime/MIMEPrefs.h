/* MIMEPrefs - the preference record every MIME scan object carries: scan
 * every part (the default) or only those whose Content-Type begins with one
 * of at most 200 listed media types. */
#ifndef MIMEPLUGIN_MIMEPREFS_H
#define MIMEPLUGIN_MIMEPREFS_H

#include <algorithm>
#include <array>
#include <string>

namespace mimeplugin {

class MIMEPrefs {
public:
    static constexpr int kMaxTypes = 200;

    MIMEPrefs() = default;
    MIMEPrefs(const MIMEPrefs &other) = default;
    /* operator= - the flags, the number and as many types as it counts;
     * later types of the target stay. */
    MIMEPrefs &operator=(const MIMEPrefs &other);

    void SetScanAllMIMETypes(bool on) { m_bScanAll = on; }
    bool GetScanAllMIMETypes() const { return m_bScanAll; }
    /* SetMIMETypesToScan - the first count (at most 200) non-null entries. */
    void SetMIMETypesToScan(char **types, int count);
    int GetnMIMETypesToScan() const { return m_nTypes; }
    const std::string *GetMIMETypesToScan() const { return m_types.data(); }
    void SetAllowModification(bool on) { m_bAllowModification = on; }
    bool GetAllowModification() const { return m_bAllowModification; }

private:
    bool m_bScanAll = true;
    int m_nTypes = 0;
    std::array<std::string, kMaxTypes> m_types;
    bool m_bAllowModification = true;
};

}  // namespace mimeplugin

#endif
