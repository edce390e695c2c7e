/* GWEvent - the event record, its contexts and the default-severity lookup.
 *
 * Contexts copy their texts through the wide value.  The event owns its one
 * member and never changes its kind once decided.  File names from scanned
 * content arrive in unknown encodings; setScannedObject settles on ASCII, the
 * header string's own decoding, UTF-8 or code page 932, and otherwise keeps
 * the bytes as they came. */
#include "GWEvent.h"

#include <cstring>
#include <vector>

#include "TextConvert.h"

namespace evrep {

/* ---- contexts ---- */

GW_COMMON_CONTEXT::GW_COMMON_CONTEXT(const GW_COMMON_CONTEXT &other)
{
    *this = other;
}

/* operator= - texts through their wide value, numbers as they are. */
GW_COMMON_CONTEXT &GW_COMMON_CONTEXT::operator=(const GW_COMMON_CONTEXT &other)
{
    if (this == &other)
        return *this;
    m_szComputerName.SetValue(other.m_szComputerName.GetWideValue());
    m_szIPAddress.SetValue(other.m_szIPAddress.GetWideValue());
    m_szMacAddress.SetValue(other.m_szMacAddress.GetWideValue());
    m_tmLocal = other.m_tmLocal;
    m_tmGMT = other.m_tmGMT;
    m_szOSPlatform.SetValue(other.m_szOSPlatform.GetWideValue());
    m_szOSVersion.SetValue(other.m_szOSVersion.GetWideValue());
    return *this;
}

GW_EVENT_CONTEXT::GW_EVENT_CONTEXT(const GW_EVENT_CONTEXT &other)
{
    *this = other;
}

/* operator= - texts through their wide value, and the severity bits. */
GW_EVENT_CONTEXT &GW_EVENT_CONTEXT::operator=(const GW_EVENT_CONTEXT &other)
{
    if (this == &other)
        return *this;
    m_szSubSystemName.SetValue(other.m_szSubSystemName.GetWideValue());
    m_szSubSystemVersion.SetValue(other.m_szSubSystemVersion.GetWideValue());
    m_Severity = other.m_Severity;
    return *this;
}

GW_SCAN_CONTEXT::GW_SCAN_CONTEXT(const GW_SCAN_CONTEXT &other)
{
    *this = other;
}

/* operator= - the six texts and the action. */
GW_SCAN_CONTEXT &GW_SCAN_CONTEXT::operator=(const GW_SCAN_CONTEXT &other)
{
    if (this == &other)
        return *this;
    m_szDatVersion.SetValue(other.m_szDatVersion.GetWideValue());
    m_szEngineVersion.SetValue(other.m_szEngineVersion.GetWideValue());
    m_szScanRule.SetValue(other.m_szScanRule.GetWideValue());
    m_szScanRuleType.SetValue(other.m_szScanRuleType.GetWideValue());
    m_szScannedObject.SetValue(other.m_szScannedObject.GetWideValue());
    m_szUser.SetValue(other.m_szUser.GetWideValue());
    m_ActionTaken = other.m_ActionTaken;
    return *this;
}

/* setScannedObject - 8-bit file name of unknown encoding. */
void GW_SCAN_CONTEXT::setScannedObject(const char *v)
{
    if (!v)
        return;
    const unsigned int len = static_cast<unsigned int>(std::strlen(v));
    const auto *bytes = reinterpret_cast<const unsigned char *>(v);
    if (Is7BitData(bytes, len)) {
        m_szScannedObject.SetValue(v);
        return;
    }
    if (IsHandledByHeaderString(v, len, m_szScannedObject))
        return;

    constexpr unsigned int kChars = 1024;
    std::vector<wchar_t> wide(kChars, L'\0');
    int produced = 0;
    bool converted = false;
    if (utf8_valid(bytes, len)) {
        /* one character per non-continuation byte: refuse what cannot fit */
        unsigned int chars = 0;
        for (unsigned int i = 0; i < len; ++i)
            if ((bytes[i] & 0xC0) != 0x80)
                ++chars;
        if (chars <= kChars - 1)
            produced = utf8_to_ucs4(wide.data(), len, bytes);
    } else {
        unsigned int room = (kChars - 1) * sizeof(wchar_t);
        converted = CDBCS932ToWide::Convert(CDBCS932ToWide::m_conversionID, v, wide.data(), &room);
    }
    if (produced > 0 || converted) {
        wide[kChars - 1] = L'\0';
        m_szScannedObject.SetValue(wide.data());
    } else {
        m_szScannedObject.SetValue(v);
    }
}

/* ReleaseLists - all seven lists absent. */
void GW_STATS_CONTEXT::ReleaseLists()
{
    m_inSmtp.m_pAttachments.reset();
    m_outSmtp.m_pAttachments.reset();
    m_inPop3.m_pAttachments.reset();
    m_outPop3.m_pAttachments.reset();
    m_inFtp.m_pExtensions.reset();
    m_outFtp.m_pExtensions.reset();
    m_http.m_pExtensions.reset();
}

/* CompareCase - ascending by name, case-sensitive. */
bool CompareCase(const std::unique_ptr<GW_STRINGVALUEPAIR> &a, const std::unique_ptr<GW_STRINGVALUEPAIR> &b)
{
    return a->m_szName < b->m_szName;
}

bool CompareCaseDescend(const std::unique_ptr<GW_STRINGVALUEPAIR> &a,
                        const std::unique_ptr<GW_STRINGVALUEPAIR> &b)
{
    return b->m_szName < a->m_szName;
}

/* ---- GW_EVENT ---- */

GW_EVENT::GW_EVENT() : m_PropertyBag("Default Property Bag") {}

GW_EVENT::GW_EVENT(const GW_EVENT &other) : m_PropertyBag("Default Property Bag")
{
    *this = other;
}

/* operator= - every field; the member by kind, a statistics member empty. */
GW_EVENT &GW_EVENT::operator=(const GW_EVENT &other)
{
    if (this == &other)
        return *this;
    m_iStructVersion = other.m_iStructVersion;
    m_EventID = other.m_EventID;
    m_intendedAudience = other.m_intendedAudience;
    m_CommonContext = other.m_CommonContext;
    m_EventContext = other.m_EventContext;
    m_PropertyBag = other.m_PropertyBag;
    m_iUnionDiscriminant = other.m_iUnionDiscriminant;
    m_ManagementContext.reset();
    m_ScanContext.reset();
    m_StatsContext.reset();
    switch (m_iUnionDiscriminant) {
    case MANAGEMENT_CONTEXT:
        if (other.m_ManagementContext)
            m_ManagementContext = std::make_unique<GW_MANAGEMENT_CONTEXT>(*other.m_ManagementContext);
        break;
    case SCAN_CONTEXT:
        if (other.m_ScanContext)
            m_ScanContext = std::make_unique<GW_SCAN_CONTEXT>(*other.m_ScanContext);
        break;
    case STATS_CONTEXT:
        if (other.m_StatsContext)
            m_StatsContext = std::make_unique<GW_STATS_CONTEXT>();
        break;
    default:
        break;
    }
    return *this;
}

GW_EVENT::~GW_EVENT() = default;

/* getManagementContext - decide for a management member, or null. */
GW_MANAGEMENT_CONTEXT *GW_EVENT::getManagementContext()
{
    if (m_iUnionDiscriminant != UNDECIDED && m_iUnionDiscriminant != MANAGEMENT_CONTEXT)
        return nullptr;
    m_iUnionDiscriminant = MANAGEMENT_CONTEXT;
    if (!m_ManagementContext)
        m_ManagementContext = std::make_unique<GW_MANAGEMENT_CONTEXT>();
    return m_ManagementContext.get();
}

/* getScanContext - decide for a scan member (emptied when new), or null. */
GW_SCAN_CONTEXT *GW_EVENT::getScanContext()
{
    if (m_iUnionDiscriminant == SCAN_CONTEXT) {
        if (!m_ScanContext)
            m_ScanContext = std::make_unique<GW_SCAN_CONTEXT>();
        return m_ScanContext.get();
    }
    if (m_iUnionDiscriminant != UNDECIDED)
        return nullptr;
    m_iUnionDiscriminant = SCAN_CONTEXT;
    if (!m_ScanContext)
        m_ScanContext = std::make_unique<GW_SCAN_CONTEXT>();
    m_ScanContext->setDatVersion("");
    m_ScanContext->setScanRule("");
    m_ScanContext->setScanRuleType("");
    m_ScanContext->setScannedObject("");
    m_ScanContext->setUser("");
    m_ScanContext->m_ActionTaken = GW_ACTION_SUCCESS;
    return m_ScanContext.get();
}

/* getStatsContext - decide for a statistics member (lists absent), or null. */
GW_STATS_CONTEXT *GW_EVENT::getStatsContext()
{
    if (m_iUnionDiscriminant == STATS_CONTEXT) {
        if (!m_StatsContext)
            m_StatsContext = std::make_unique<GW_STATS_CONTEXT>();
        return m_StatsContext.get();
    }
    if (m_iUnionDiscriminant != UNDECIDED)
        return nullptr;
    m_iUnionDiscriminant = STATS_CONTEXT;
    if (!m_StatsContext)
        m_StatsContext = std::make_unique<GW_STATS_CONTEXT>();
    m_StatsContext->ReleaseLists();
    return m_StatsContext.get();
}

/* getManagementContext - the member when it is the management kind. */
const GW_MANAGEMENT_CONTEXT *GW_EVENT::getManagementContext() const
{
    return m_iUnionDiscriminant == MANAGEMENT_CONTEXT ? m_ManagementContext.get() : nullptr;
}

/* getScanContext - the member when it is the scan kind. */
const GW_SCAN_CONTEXT *GW_EVENT::getScanContext() const
{
    return m_iUnionDiscriminant == SCAN_CONTEXT ? m_ScanContext.get() : nullptr;
}

/* getStatsContext - the member when it is the statistics kind. */
const GW_STATS_CONTEXT *GW_EVENT::getStatsContext() const
{
    return m_iUnionDiscriminant == STATS_CONTEXT ? m_StatsContext.get() : nullptr;
}

/* ---- default severities ---- */

/* searchSegment - first row in [start, end) with this id. */
unsigned int ReportableEvents::searchSegment(ReportableEvent id, int start, int end)
{
    if (start < 0)
        start = 0;
    if (end > EVENT_LASTslot + 1)
        end = EVENT_LASTslot + 1;
    for (int i = start; i < end; ++i)
        if (EventSeverities[i].event == id)
            return static_cast<unsigned int>(EventSeverities[i].severity);
    return 0;
}

/* severitiesFor - binary search over the starts of the 25-row segments,
 * then a scan of the one segment; the EVENT_LAST row is in no segment. */
unsigned int ReportableEvents::severitiesFor(ReportableEvent id)
{
    constexpr int kSegment = 25;
    const int segments = (EVENT_LASTslot + kSegment - 1) / kSegment;
    int lo = 0, hi = segments - 1;
    while (lo < hi) {
        int mid = (lo + hi + 1) / 2;
        if (id >= EventSeverities[mid * kSegment].event)
            lo = mid;
        else
            hi = mid - 1;
    }
    int start = lo * kSegment;
    int end = start + kSegment < EVENT_LASTslot ? start + kSegment : EVENT_LASTslot;
    return searchSegment(id, start, end);
}

}  // namespace evrep
