/* GWEvent - the event record, its contexts and the filter record.
 *
 * A GW_EVENT is one numbered event: id, audience and severity bits, a host
 * part (GW_COMMON_CONTEXT, completed by the dispatcher), a subsystem part
 * (GW_EVENT_CONTEXT, stamped by Reporter), a property bag, and at most one
 * member chosen by the discriminant: a management reason, a scan context or a
 * statistics context.  The event owns its member; the discriminant moves only
 * from UNDECIDED to one kind and then stays, and a present member is always of
 * the kind it names.
 *
 * Every text field is an IJOXHeaderString; each has five accessors
 * (setX for 8-bit and wide text, getAnsiX / getWideX with a default that is
 * returned when the field is empty, getUTF8X through the caller's iconv
 * descriptor).  Null texts given to a setter are ignored.
 *
 * An event belongs to one thread at a time; nothing here locks. */
#ifndef EVREP_GWEVENT_H
#define EVREP_GWEVENT_H

#include <iconv.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "EventTypes.h"
#include "IJOXHeaderString.h"
#include "PropertyBag.h"
#include "ReportableEvent.h"

namespace evrep {

/* getUTF8 - wide text to UTF-8 through the caller's descriptor (TextConvert.h). */
bool getUTF8(iconv_t conversionID, const wchar_t *pStringToConvert, char *utf8Buffer,
             unsigned int *nBufferSize);

#define GW_TEXT_FIELD_ACCESSORS(X, field)                                                                    \
    void set##X(const char *v)                                                                               \
    {                                                                                                        \
        if (v)                                                                                               \
            field.SetValue(v);                                                                               \
    }                                                                                                        \
    void set##X(const wchar_t *v)                                                                            \
    {                                                                                                        \
        if (v)                                                                                               \
            field.SetValue(v);                                                                               \
    }                                                                                                        \
    const char *getAnsi##X(const char *def) const                                                            \
    {                                                                                                        \
        const char *v = field.GetAnsiValue();                                                                \
        return *v ? v : def;                                                                                 \
    }                                                                                                        \
    const wchar_t *getWide##X(const wchar_t *def) const                                                      \
    {                                                                                                        \
        const wchar_t *v = field.GetWideValue();                                                             \
        return *v ? v : def;                                                                                 \
    }                                                                                                        \
    bool getUTF8##X(iconv_t conversionID, char *buf, unsigned int *room) const                               \
    {                                                                                                        \
        return getUTF8(conversionID, field.GetWideValue(), buf, room);                                       \
    }

/* GW_COMMON_CONTEXT - the host part of an event. */
class GW_COMMON_CONTEXT {
public:
    GW_COMMON_CONTEXT() = default;
    GW_COMMON_CONTEXT(const GW_COMMON_CONTEXT &other);
    GW_COMMON_CONTEXT &operator=(const GW_COMMON_CONTEXT &other);
    ~GW_COMMON_CONTEXT() = default;

    GW_TEXT_FIELD_ACCESSORS(ComputerName, m_szComputerName)
    GW_TEXT_FIELD_ACCESSORS(IPAddress, m_szIPAddress)
    GW_TEXT_FIELD_ACCESSORS(MacAddress, m_szMacAddress)
    GW_TEXT_FIELD_ACCESSORS(OSPlatform, m_szOSPlatform)
    GW_TEXT_FIELD_ACCESSORS(OSVersion, m_szOSVersion)

    IJOXHeaderString m_szComputerName;
    IJOXHeaderString m_szIPAddress;
    IJOXHeaderString m_szMacAddress;
    int32_t m_tmLocal = 0;
    int32_t m_tmGMT = 0;
    IJOXHeaderString m_szOSPlatform;
    IJOXHeaderString m_szOSVersion;
};

/* GW_EVENT_CONTEXT - the subsystem part of an event. */
class GW_EVENT_CONTEXT {
public:
    GW_EVENT_CONTEXT() = default;
    GW_EVENT_CONTEXT(const GW_EVENT_CONTEXT &other);
    GW_EVENT_CONTEXT &operator=(const GW_EVENT_CONTEXT &other);
    ~GW_EVENT_CONTEXT() = default;

    GW_TEXT_FIELD_ACCESSORS(SubSystemName, m_szSubSystemName)
    GW_TEXT_FIELD_ACCESSORS(SubSystemVersion, m_szSubSystemVersion)

    IJOXHeaderString m_szSubSystemName;
    IJOXHeaderString m_szSubSystemVersion;
    uint32_t m_Severity = 0;
};

/* GW_SCAN_CONTEXT - what a scan found and did. */
class GW_SCAN_CONTEXT {
public:
    GW_SCAN_CONTEXT() = default;
    GW_SCAN_CONTEXT(const GW_SCAN_CONTEXT &other);
    GW_SCAN_CONTEXT &operator=(const GW_SCAN_CONTEXT &other);
    ~GW_SCAN_CONTEXT() = default;

    GW_TEXT_FIELD_ACCESSORS(DatVersion, m_szDatVersion)
    GW_TEXT_FIELD_ACCESSORS(EngineVersion, m_szEngineVersion)
    GW_TEXT_FIELD_ACCESSORS(ScanRule, m_szScanRule)
    GW_TEXT_FIELD_ACCESSORS(ScanRuleType, m_szScanRuleType)
    GW_TEXT_FIELD_ACCESSORS(User, m_szUser)

    /* setScannedObject - a file name of unknown encoding: kept as ASCII,
     * decoded by the header string, as UTF-8 or as code page 932, in that
     * order of preference; otherwise stored unchanged as 8-bit text. */
    void setScannedObject(const char *v);
    void setScannedObject(const wchar_t *v)
    {
        if (v)
            m_szScannedObject.SetValue(v);
    }
    const char *getAnsiScannedObject(const char *def) const
    {
        const char *v = m_szScannedObject.GetAnsiValue();
        return *v ? v : def;
    }
    const wchar_t *getWideScannedObject(const wchar_t *def) const
    {
        const wchar_t *v = m_szScannedObject.GetWideValue();
        return *v ? v : def;
    }
    bool getUTF8ScannedObject(iconv_t conversionID, char *buf, unsigned int *room) const
    {
        return getUTF8(conversionID, m_szScannedObject.GetWideValue(), buf, room);
    }

    IJOXHeaderString m_szDatVersion;
    IJOXHeaderString m_szEngineVersion;
    IJOXHeaderString m_szScanRule;
    IJOXHeaderString m_szScanRuleType;
    IJOXHeaderString m_szScannedObject;
    IJOXHeaderString m_szUser;
    GW_ACTION_TAKEN m_ActionTaken = GW_ACTION_SUCCESS;
};

/* GW_MANAGEMENT_CONTEXT - the reason of a management event. */
struct GW_MANAGEMENT_CONTEXT {
    Reason m_iReasonID = Reason_Null;
};

/* GW_STRINGVALUEPAIR - a named count; orders by name. */
struct GW_STRINGVALUEPAIR {
    GW_STRINGVALUEPAIR(const char *name, int32_t count) : m_szName(name ? name : ""), m_lCount(count) {}
    bool operator<(const GW_STRINGVALUEPAIR &other) const { return m_szName < other.m_szName; }

    std::string m_szName;
    int32_t m_lCount;
};

/* CompareCase - ascending by name, case-sensitive. */
bool CompareCase(const std::unique_ptr<GW_STRINGVALUEPAIR> &a, const std::unique_ptr<GW_STRINGVALUEPAIR> &b);
/* CompareCaseDescend - descending by name, case-sensitive. */
bool CompareCaseDescend(const std::unique_ptr<GW_STRINGVALUEPAIR> &a,
                        const std::unique_ptr<GW_STRINGVALUEPAIR> &b);

/* StringValuePairList - an ordered list of owned pairs. */
class StringValuePairList {
public:
    using Pairs = std::list<std::unique_ptr<GW_STRINGVALUEPAIR>>;
    StringValuePairList() = default;
    StringValuePairList(const StringValuePairList &) = delete;
    StringValuePairList &operator=(const StringValuePairList &) = delete;

    /* Append - add a pair of name and count at the end. */
    void Append(const char *name, int32_t count)
    {
        m_pairs.push_back(std::make_unique<GW_STRINGVALUEPAIR>(name, count));
    }
    void SortAscending() { m_pairs.sort(CompareCase); }
    void SortDescending() { m_pairs.sort(CompareCaseDescend); }
    size_t size() const { return m_pairs.size(); }
    Pairs::const_iterator begin() const { return m_pairs.begin(); }
    Pairs::const_iterator end() const { return m_pairs.end(); }

private:
    Pairs m_pairs;
};

/* GW_MAIL - mail counters of one direction; an absent list counts as empty. */
struct GW_MAIL {
    int32_t m_lTotalMails = 0;
    int32_t m_lMessageSizeDistribution[GW_MAX_SIZE_DISTRIBUTION] = {};
    int32_t m_lTotalAttachmentSize = 0;
    std::unique_ptr<StringValuePairList> m_pAttachments;
};

/* GW_FTP - FTP counters of one direction. */
struct GW_FTP {
    int32_t m_lBytesTransferred = 0;
    int32_t m_lTotalTransfers = 0;
    int32_t m_lTotalDroppedSessions = 0;
    std::unique_ptr<StringValuePairList> m_pExtensions;
};

/* GW_HTTP - HTTP counters. */
struct GW_HTTP {
    int32_t m_lBytesTransferred = 0;
    int32_t m_lTotalGets = 0;
    std::unique_ptr<StringValuePairList> m_pExtensions;
};

/* GW_STATS_CONTEXT - traffic statistics; owns its seven pair lists. */
class GW_STATS_CONTEXT {
public:
    GW_STATS_CONTEXT() = default;
    GW_STATS_CONTEXT(const GW_STATS_CONTEXT &) = delete;
    GW_STATS_CONTEXT &operator=(const GW_STATS_CONTEXT &) = delete;
    ~GW_STATS_CONTEXT() = default;

    GW_TEXT_FIELD_ACCESSORS(DomainName, m_szDomainName)
    /* ReleaseLists - make all seven pair lists absent. */
    void ReleaseLists();

    IJOXHeaderString m_szDomainName;
    GW_PROTO m_Protocol = GW_PROT_NULL;
    GW_MAIL m_inSmtp, m_outSmtp, m_inPop3, m_outPop3;
    GW_FTP m_inFtp, m_outFtp;
    GW_HTTP m_http;
};

#undef GW_TEXT_FIELD_ACCESSORS

/* GW_EVENT - one event.  Copying copies every field and the member (a
 * statistics member becomes an empty one). */
class GW_EVENT {
public:
    enum GW_UNION_DISCRIMINANT : int32_t {
        UNDECIDED = 0,
        MANAGEMENT_CONTEXT = 1,
        SCAN_CONTEXT = 2,
        STATS_CONTEXT = 3
    };

    GW_EVENT();
    GW_EVENT(const GW_EVENT &other);
    GW_EVENT &operator=(const GW_EVENT &other);
    ~GW_EVENT();

    /* getManagementContext - make this a management event if undecided;
     * null when it is of another kind. */
    GW_MANAGEMENT_CONTEXT *getManagementContext();
    /* getScanContext - make this a scan event if undecided (texts but the
     * engine version emptied, action success); null for another kind. */
    GW_SCAN_CONTEXT *getScanContext();
    /* getStatsContext - make this a statistics event if undecided (lists
     * absent); null for another kind. */
    GW_STATS_CONTEXT *getStatsContext();
    const GW_MANAGEMENT_CONTEXT *getManagementContext() const;
    const GW_SCAN_CONTEXT *getScanContext() const;
    const GW_STATS_CONTEXT *getStatsContext() const;

    int32_t m_iStructVersion = 0;
    ReportableEvent m_EventID = EVENT_OTHER_OK;
    int32_t m_intendedAudience = 0;
    GW_COMMON_CONTEXT m_CommonContext;
    GW_EVENT_CONTEXT m_EventContext;
    CPropertyBag m_PropertyBag;
    GW_UNION_DISCRIMINANT m_iUnionDiscriminant = UNDECIDED;
    /* the member: only the one the discriminant names may be present */
    std::unique_ptr<GW_MANAGEMENT_CONTEXT> m_ManagementContext;
    std::unique_ptr<GW_SCAN_CONTEXT> m_ScanContext;
    std::unique_ptr<GW_STATS_CONTEXT> m_StatsContext;
};

using GW_UNION_DISCRIMINANT = GW_EVENT::GW_UNION_DISCRIMINANT;

/* GW_FILTER - what a consumer wants: masks and id lists. */
class GW_FILTER {
public:
    GW_FILTER() = default;
    GW_FILTER(const GW_FILTER &other) = default;
    GW_FILTER &operator=(const GW_FILTER &other) = default;
    ~GW_FILTER() = default;
    /* Copy - take both masks and both lists of other (lists replaced). */
    void Copy(const GW_FILTER &other) { *this = other; }

    uint32_t m_fSeverity = 0;
    uint32_t m_fAudience = 0;
    std::list<int> m_eventAlways;
    std::list<int> m_eventNever;
};

/* ReportableEvents - the table of default severities per event id. */
class ReportableEvents {
public:
    struct EventSeverity {
        ReportableEvent event;
        int severity;
    };
    static const EventSeverity EventSeverities[];
    /* index of the final EVENT_LAST row */
    static const int EVENT_LASTslot;

    /* severitiesFor - default severity bits of id; 0 when it has no row. */
    static unsigned int severitiesFor(ReportableEvent id);
    /* searchSegment - bits of the first row in [start, end) with this id. */
    static unsigned int searchSegment(ReportableEvent id, int start, int end);
};

}  // namespace evrep

#endif
