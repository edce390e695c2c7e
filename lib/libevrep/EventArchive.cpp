/* EventArchive - events, bags, contexts and filters in the archive
 * encoding, and the frame of an event.  Readers check every count against
 * the bytes that remain (each element's smallest encoding) before looping,
 * because the dispatcher decodes whatever a client sends. */
#include "EventArchive.h"

#include <cstdlib>
#include <string>

#include "Transfer.h"

namespace evrep {

namespace {
/* smallest encodings, used to bound counts read from the data */
constexpr unsigned kMinValueBytes = 12; /* type code, id, 4-byte value or text length */
constexpr unsigned kMinPairBytes = 8;   /* text length, count */
constexpr unsigned kIdBytes = 4;

/* putWide - a header string through its wide getter, empty as length 0. */
void putWide(CArchive &ar, const IJOXHeaderString &field)
{
    ar << field.GetWideValue();
}

/* getWide - a wide text into a header string; length 0 leaves it alone. */
void getWide(CArchive &ar, IJOXHeaderString &field)
{
    std::wstring text;
    if (ar.ReadWide(text))
        field.SetValue(text.c_str());
}

/* getRaw32 - four bytes into an enumeration or number, only when present. */
template <typename E>
void getRaw32(CArchive &ar, E &target)
{
    std::int32_t v;
    bool had = !ar.Failed();
    v = static_cast<std::int32_t>(target);
    ar >> v;
    if (had && !ar.Failed())
        target = static_cast<E>(v);
}

/* putPairs - count and pairs; an absent list is 0 pairs. */
void putPairs(CArchive &ar, const StringValuePairList *pairs)
{
    if (!pairs) {
        ar << 0u;
        return;
    }
    ar << static_cast<unsigned int>(pairs->size());
    for (const auto &p : *pairs)
        ar << p->m_szName << static_cast<int>(p->m_lCount);
}

/* getPairs - a new list for the field, filled with the pairs read. */
void getPairs(CArchive &ar, std::unique_ptr<StringValuePairList> &field)
{
    unsigned int count = 0;
    ar >> count;
    if (ar.Failed() || !ar.CanHold(count, kMinPairBytes))
        return;
    auto list = std::make_unique<StringValuePairList>();
    for (unsigned int i = 0; i < count && !ar.Failed(); ++i) {
        std::string name;
        int value = 0;
        ar >> name >> value;
        if (!ar.Failed())
            list->Append(name.c_str(), value);
    }
    field = std::move(list);
}

/* putMail - mail counters, 14 buckets raw, attachment pairs. */
void putMail(CArchive &ar, const GW_MAIL &m)
{
    ar << static_cast<int>(m.m_lTotalMails);
    ar.Write(m.m_lMessageSizeDistribution, sizeof m.m_lMessageSizeDistribution);
    ar << static_cast<int>(m.m_lTotalAttachmentSize);
    putPairs(ar, m.m_pAttachments.get());
}

/* getMail - the reverse of putMail. */
void getMail(CArchive &ar, GW_MAIL &m)
{
    getRaw32(ar, m.m_lTotalMails);
    for (auto &bucket : m.m_lMessageSizeDistribution)
        getRaw32(ar, bucket);
    getRaw32(ar, m.m_lTotalAttachmentSize);
    getPairs(ar, m.m_pAttachments);
}

/* putFtp - FTP counters and extension pairs. */
void putFtp(CArchive &ar, const GW_FTP &f)
{
    ar << static_cast<int>(f.m_lBytesTransferred) << static_cast<int>(f.m_lTotalTransfers)
       << static_cast<int>(f.m_lTotalDroppedSessions);
    putPairs(ar, f.m_pExtensions.get());
}

/* getFtp - the reverse of putFtp. */
void getFtp(CArchive &ar, GW_FTP &f)
{
    getRaw32(ar, f.m_lBytesTransferred);
    getRaw32(ar, f.m_lTotalTransfers);
    getRaw32(ar, f.m_lTotalDroppedSessions);
    getPairs(ar, f.m_pExtensions);
}

/* putHttp - HTTP counters and extension pairs. */
void putHttp(CArchive &ar, const GW_HTTP &h)
{
    ar << static_cast<int>(h.m_lBytesTransferred) << static_cast<int>(h.m_lTotalGets);
    putPairs(ar, h.m_pExtensions.get());
}

/* getHttp - the reverse of putHttp. */
void getHttp(CArchive &ar, GW_HTTP &h)
{
    getRaw32(ar, h.m_lBytesTransferred);
    getRaw32(ar, h.m_lTotalGets);
    getPairs(ar, h.m_pExtensions);
}
}  // namespace

/* CreateStore - the store class of the type code, filled from the data. */
std::unique_ptr<CAbstractStorageType> CreateStore(CArchive &ar)
{
    int type = ST_UNKNOWN;
    ar >> type;
    if (ar.Failed())
        return nullptr;
    std::unique_ptr<CAbstractStorageType> store;
    switch (type) {
    case ST_INT:
        store = std::make_unique<CIntStore>();
        break;
    case ST_LONG:
        store = std::make_unique<CLongStore>();
        break;
    case ST_STRING:
        store = std::make_unique<CStringStore>();
        break;
    case ST_WSTRING:
        store = std::make_unique<CWideStringStore>();
        break;
    case ST_UINT:
        store = std::make_unique<CUnsignedIntStore>();
        break;
    default:
        /* its length is unknown, so nothing after it can be found again */
        ar.SetFailed();
        return nullptr;
    }
    store->Read(ar);
    if (ar.Failed())
        return nullptr;
    return store;
}

/* operator<<(bag) - version, name, count, values in ascending id order. */
CArchive &operator<<(CArchive &ar, const CPropertyBag &bag)
{
    ar << static_cast<int>(bag.m_nVersion) << bag.m_szName
       << static_cast<unsigned int>(bag.m_Elements.size());
    for (const auto &[key, value] : bag.m_Elements)
        value->Write(ar);
    return ar;
}

/* operator>>(bag) - values read replace those of the same id only. */
CArchive &operator>>(CArchive &ar, CPropertyBag &bag)
{
    int version = bag.m_nVersion;
    ar >> version;
    if (ar.Failed())
        return ar;
    bag.m_nVersion = version;
    ar >> bag.m_szName;
    int count = 0;
    ar >> count;
    if (ar.Failed() || count <= 0 || !ar.CanHold(static_cast<unsigned>(count), kMinValueBytes))
        return ar;
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<CAbstractStorageType> value = CreateStore(ar);
        if (!value)
            break;
        int key = static_cast<int>(value->GetIndex());
        bag.m_Elements[key] = std::move(value);
    }
    return ar;
}

/* operator<<(scan) - six wide texts and the action. */
CArchive &operator<<(CArchive &ar, const GW_SCAN_CONTEXT &sc)
{
    putWide(ar, sc.m_szDatVersion);
    putWide(ar, sc.m_szEngineVersion);
    putWide(ar, sc.m_szScanRule);
    putWide(ar, sc.m_szScanRuleType);
    putWide(ar, sc.m_szScannedObject);
    putWide(ar, sc.m_szUser);
    return ar << static_cast<int>(sc.m_ActionTaken);
}

/* operator>>(scan) - empty texts leave their fields alone. */
CArchive &operator>>(CArchive &ar, GW_SCAN_CONTEXT &sc)
{
    getWide(ar, sc.m_szDatVersion);
    getWide(ar, sc.m_szEngineVersion);
    getWide(ar, sc.m_szScanRule);
    getWide(ar, sc.m_szScanRuleType);
    getWide(ar, sc.m_szScannedObject);
    getWide(ar, sc.m_szUser);
    getRaw32(ar, sc.m_ActionTaken);
    return ar;
}

/* operator<<(statistics) - domain, protocol, mail, FTP and HTTP blocks. */
CArchive &operator<<(CArchive &ar, const GW_STATS_CONTEXT &st)
{
    putWide(ar, st.m_szDomainName);
    ar << static_cast<unsigned int>(st.m_Protocol);
    putMail(ar, st.m_inSmtp);
    putMail(ar, st.m_outSmtp);
    putMail(ar, st.m_inPop3);
    putMail(ar, st.m_outPop3);
    putFtp(ar, st.m_inFtp);
    putFtp(ar, st.m_outFtp);
    putHttp(ar, st.m_http);
    return ar;
}

/* operator>>(statistics) - every pair list is made anew. */
CArchive &operator>>(CArchive &ar, GW_STATS_CONTEXT &st)
{
    getWide(ar, st.m_szDomainName);
    getRaw32(ar, st.m_Protocol);
    getMail(ar, st.m_inSmtp);
    getMail(ar, st.m_outSmtp);
    getMail(ar, st.m_inPop3);
    getMail(ar, st.m_outPop3);
    getFtp(ar, st.m_inFtp);
    getFtp(ar, st.m_outFtp);
    getHttp(ar, st.m_http);
    return ar;
}

/* operator<<(event) - the fields in wire order (host texts before times). */
CArchive &operator<<(CArchive &ar, const GW_EVENT &ev)
{
    ar << static_cast<int>(ev.m_iStructVersion) << static_cast<int>(ev.m_EventID)
       << static_cast<int>(ev.m_intendedAudience);
    const GW_COMMON_CONTEXT &cc = ev.m_CommonContext;
    putWide(ar, cc.m_szComputerName);
    putWide(ar, cc.m_szIPAddress);
    putWide(ar, cc.m_szMacAddress);
    putWide(ar, cc.m_szOSPlatform);
    putWide(ar, cc.m_szOSVersion);
    ar << static_cast<int>(cc.m_tmLocal) << static_cast<int>(cc.m_tmGMT);
    putWide(ar, ev.m_EventContext.m_szSubSystemName);
    putWide(ar, ev.m_EventContext.m_szSubSystemVersion);
    ar << static_cast<unsigned int>(ev.m_EventContext.m_Severity);
    ar << ev.m_PropertyBag;
    ar << static_cast<int>(ev.m_iUnionDiscriminant);
    switch (ev.m_iUnionDiscriminant) {
    case GW_EVENT::MANAGEMENT_CONTEXT:
        ar << static_cast<int>(ev.m_ManagementContext ? ev.m_ManagementContext->m_iReasonID : Reason_Null);
        break;
    case GW_EVENT::SCAN_CONTEXT:
        if (ev.m_ScanContext)
            ar << *ev.m_ScanContext;
        else
            ar << GW_SCAN_CONTEXT();
        break;
    case GW_EVENT::STATS_CONTEXT:
        if (ev.m_StatsContext)
            ar << *ev.m_StatsContext;
        else
            ar << GW_STATS_CONTEXT();
        break;
    default:
        break;
    }
    return ar;
}

/* operator>>(event) - the member is made when absent; a member of another
 * kind than the one read is refused. */
CArchive &operator>>(CArchive &ar, GW_EVENT &ev)
{
    getRaw32(ar, ev.m_iStructVersion);
    getRaw32(ar, ev.m_EventID);
    getRaw32(ar, ev.m_intendedAudience);
    GW_COMMON_CONTEXT &cc = ev.m_CommonContext;
    getWide(ar, cc.m_szComputerName);
    getWide(ar, cc.m_szIPAddress);
    getWide(ar, cc.m_szMacAddress);
    getWide(ar, cc.m_szOSPlatform);
    getWide(ar, cc.m_szOSVersion);
    getRaw32(ar, cc.m_tmLocal);
    getRaw32(ar, cc.m_tmGMT);
    getWide(ar, ev.m_EventContext.m_szSubSystemName);
    getWide(ar, ev.m_EventContext.m_szSubSystemVersion);
    getRaw32(ar, ev.m_EventContext.m_Severity);
    ar >> ev.m_PropertyBag;
    std::int32_t disc = ev.m_iUnionDiscriminant;
    getRaw32(ar, disc);
    if (ar.Failed())
        return ar;
    bool member = disc >= GW_EVENT::MANAGEMENT_CONTEXT && disc <= GW_EVENT::STATS_CONTEXT;
    if (member && ev.m_iUnionDiscriminant != GW_EVENT::UNDECIDED && ev.m_iUnionDiscriminant != disc) {
        ar.SetFailed();
        return ar;
    }
    ev.m_iUnionDiscriminant = static_cast<GW_EVENT::GW_UNION_DISCRIMINANT>(disc);
    switch (disc) {
    case GW_EVENT::MANAGEMENT_CONTEXT:
        if (!ev.m_ManagementContext)
            ev.m_ManagementContext = std::make_unique<GW_MANAGEMENT_CONTEXT>();
        getRaw32(ar, ev.m_ManagementContext->m_iReasonID);
        break;
    case GW_EVENT::SCAN_CONTEXT:
        if (!ev.m_ScanContext)
            ev.m_ScanContext = std::make_unique<GW_SCAN_CONTEXT>();
        ar >> *ev.m_ScanContext;
        break;
    case GW_EVENT::STATS_CONTEXT:
        if (!ev.m_StatsContext)
            ev.m_StatsContext = std::make_unique<GW_STATS_CONTEXT>();
        ar >> *ev.m_StatsContext;
        break;
    default:
        break;
    }
    return ar;
}

/* operator<<(id list) - count and ids. */
CArchive &operator<<(CArchive &ar, const std::list<int> &ids)
{
    ar << static_cast<unsigned int>(ids.size());
    for (int id : ids)
        ar << id;
    return ar;
}

/* operator>>(id list) - appends, after checking the count fits the data. */
CArchive &operator>>(CArchive &ar, std::list<int> &ids)
{
    unsigned int count = 0;
    ar >> count;
    if (ar.Failed() || !ar.CanHold(count, kIdBytes))
        return ar;
    for (unsigned int i = 0; i < count; ++i) {
        int id = 0;
        ar >> id;
        if (ar.Failed())
            break;
        ids.push_back(id);
    }
    return ar;
}

/* operator<<(filter) - masks, always list, never list. */
CArchive &operator<<(CArchive &ar, const GW_FILTER &f)
{
    return ar << static_cast<unsigned int>(f.m_fSeverity) << static_cast<unsigned int>(f.m_fAudience)
              << f.m_eventAlways << f.m_eventNever;
}

/* operator>>(filter) - masks replaced, ids appended. */
CArchive &operator>>(CArchive &ar, GW_FILTER &f)
{
    getRaw32(ar, f.m_fSeverity);
    getRaw32(ar, f.m_fAudience);
    ar >> f.m_eventAlways >> f.m_eventNever;
    return ar;
}

/* CTransfer::Send - an event's frame: data, then header with CRC and length. */
int CTransfer::Send(const GW_EVENT &context)
{
    CSendHeader hdr;
    hdr.Fill(CSendHeader::TASK_EVENT);
    CMemArchive data;
    data << context;
    hdr.m_lDataCRC = Crc32(data.GetBuffer(), data.Size());
    hdr.m_lSize = static_cast<std::int32_t>(data.Size());
    SetParts(hdr, data.GetBuffer() ? data.GetBuffer() : "", data.Size());
    return 0;
}

/* operator<<(ostream, id list) - size line, one line an id. */
std::ostream &operator<<(std::ostream &os, const std::list<int> &ids)
{
    os << "List Size " << ids.size() << '\n';
    for (int id : ids)
        os << "ID " << id << '\n';
    return os;
}

/* operator<<(ostream, filter) - masks and both lists. */
std::ostream &operator<<(std::ostream &os, const GW_FILTER &f)
{
    os << "Intended Audience " << f.m_fAudience << '\n';
    os << "Severity " << f.m_fSeverity << '\n';
    os << "Always Include events " << '\n' << f.m_eventAlways;
    os << "Always Exclude events " << '\n' << f.m_eventNever;
    return os;
}

/* operator<<(ostream, pairs) - one line a pair. */
std::ostream &operator<<(std::ostream &os, const StringValuePairList *pairs)
{
    if (pairs)
        for (const auto &p : *pairs)
            os << "String Name: " << p->m_szName << " Count: " << p->m_lCount << '\n';
    return os;
}

/* operator<<(ostream, mail) - counters, buckets, attachments. */
std::ostream &operator<<(std::ostream &os, const GW_MAIL &m)
{
    os << "Total eMails: " << m.m_lTotalMails << '\n';
    os << "Distribution Table:" << '\n';
    for (auto bucket : m.m_lMessageSizeDistribution)
        os << "[" << bucket << "] ";
    os << '\n';
    os << "Total Attachment Size: " << m.m_lTotalAttachmentSize << '\n';
    os << "Attachments" << '\n' << m.m_pAttachments.get();
    return os;
}

/* operator<<(ostream, FTP) - counters and extensions. */
std::ostream &operator<<(std::ostream &os, const GW_FTP &f)
{
    os << "Bytes Transferred: " << f.m_lBytesTransferred << '\n';
    os << "Total Transfers: " << f.m_lTotalTransfers << '\n';
    os << "Total Drops: " << f.m_lTotalDroppedSessions << '\n';
    os << "Extensions:" << '\n' << f.m_pExtensions.get();
    return os;
}

/* operator<<(ostream, HTTP) - counters and extensions. */
std::ostream &operator<<(std::ostream &os, const GW_HTTP &h)
{
    os << "Bytes Transferred: " << h.m_lBytesTransferred << '\n';
    os << "Total Gets: " << h.m_lTotalGets << '\n';
    os << "Extensions" << '\n' << h.m_pExtensions.get();
    return os;
}

/* operator<<(ostream, statistics) - every block under its heading. */
std::ostream &operator<<(std::ostream &os, const GW_STATS_CONTEXT &st)
{
    os << "Statistics" << '\n';
    os << "Domain Name: " << st.m_szDomainName.GetAnsiValue() << '\n';
    os << "Protocol: " << static_cast<int>(st.m_Protocol) << '\n';
    os << "SMTP Incoming:" << '\n' << st.m_inSmtp;
    os << "SMTP Outgoing:" << '\n' << st.m_outSmtp;
    os << "POP3 Incoming:" << '\n' << st.m_inPop3;
    os << "POP3 Outgoing:" << '\n' << st.m_outPop3;
    os << "FTP Incoming:" << '\n' << st.m_inFtp;
    os << "FTP Outgoing:" << '\n' << st.m_outFtp;
    os << "HTTP:" << '\n' << st.m_http;
    return os;
}

}  // namespace evrep
