/* Transfer - frames of the event protocol: header and footer bytes, the
 * CRC-32 of the data, and the part-by-part state of a frame being sent or
 * received.  A received length is trusted only after the header checks. */
#include "Transfer.h"

#include <array>
#include <cstring>
#include <ctime>
#include <new>

namespace evrep {

namespace {
/* crcTable - the reflected table of polynomial 0xEDB88320. */
constexpr std::array<std::uint32_t, 256> makeTable()
{
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> crcTable = makeTable();
}  // namespace

/* Crc32 - crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF], no inversion. */
std::uint32_t Crc32(const void *data, std::size_t size, std::uint32_t crc)
{
    const auto *p = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < size; ++i)
        crc = (crc >> 8) ^ crcTable[(crc ^ p[i]) & 0xFF];
    return crc;
}

/* CrcBuffer - chainable update of a caller's CRC variable. */
bool CrcBuffer(const char *b, unsigned long bs, unsigned long *CRC)
{
    if (!b || !CRC)
        return false;
    *CRC = Crc32(b, bs, static_cast<std::uint32_t>(*CRC));
    return true;
}

/* CSendHeader - all 40 bytes zero. */
CSendHeader::CSendHeader()
{
    std::memset(this, 0, sizeof *this);
}

/* Fill - a header for a request of this library. */
void CSendHeader::Fill(TaskVerb verb)
{
    std::memset(this, 0, sizeof *this);
    std::memcpy(m_szIdentity, JOX_IDENTITY, sizeof JOX_IDENTITY);
    m_nVersion = JOX_VERSION;
    m_timeStamp = static_cast<std::int32_t>(std::time(nullptr));
    m_nSourceType = TYPE_R620;
    m_nTaskVerb = verb;
    m_lDataCRC = 0;
    m_lSize = 0;
}

/* IsValid - identity, version, source, kind and a bounded length. */
bool CSendHeader::IsValid() const
{
    return m_nVersion <= JOX_VERSION && std::memcmp(m_szIdentity, JOX_IDENTITY, 13) == 0 &&
           m_nSourceType >= TYPE_R140 && m_nSourceType <= TYPE_R930 && m_nTaskVerb >= TASK_ECHO &&
           m_nTaskVerb <= TASK_RETURN_FILTER_RESULT && m_lSize >= 0 && m_lSize <= JOX_MAX_DATA;
}

/* CSendFooter - the footer text with its terminator. */
CSendFooter::CSendFooter()
{
    std::memcpy(m_szFooter, JOX_FOOTER, sizeof JOX_FOOTER);
}

/* IsValid - the footer text is intact. */
bool CSendFooter::IsValid() const
{
    return std::memcmp(m_szFooter, JOX_FOOTER, 17) == 0;
}

/* operator<<(header) - its 40 raw bytes. */
CMemArchive &operator<<(CMemArchive &ar, CSendHeader &hdr)
{
    ar.Write(&hdr, sizeof hdr);
    return ar;
}

/* operator<<(footer) - its 18 raw bytes. */
CMemArchive &operator<<(CMemArchive &ar, CSendFooter &ftr)
{
    ar.Write(&ftr, sizeof ftr);
    return ar;
}

/* operator>>(header) - 40 raw bytes, or nothing and the failure state. */
CMemArchive &operator>>(CMemArchive &ar, CSendHeader &hdr)
{
    CSendHeader tmp;
    if (ar.Remaining() >= sizeof tmp && ar.Read(&tmp, sizeof tmp) == sizeof tmp)
        hdr = tmp;
    else
        ar.SetFailed();
    return ar;
}

/* operator>>(footer) - 18 raw bytes, or nothing and the failure state. */
CMemArchive &operator>>(CMemArchive &ar, CSendFooter &ftr)
{
    CSendFooter tmp;
    if (ar.Remaining() >= sizeof tmp && ar.Read(&tmp, sizeof tmp) == sizeof tmp)
        ftr = tmp;
    else
        ar.SetFailed();
    return ar;
}

CTransfer::CTransfer() = default;

CTransfer::CTransfer(CSocket *replyTo) : m_pSocket(replyTo) {}

CTransfer::~CTransfer() = default;

/* SetParts - header, optional data and footer as growable archives. */
void CTransfer::SetParts(CSendHeader &hdr, const char *data, std::size_t size)
{
    m_header = hdr;
    m_pHdrData = std::make_unique<CMemArchive>();
    *m_pHdrData << hdr;
    m_pEventData.reset();
    if (data) {
        m_pEventData = std::make_unique<CMemArchive>();
        m_pEventData->Write(data, static_cast<unsigned>(size));
    }
    m_pFooterData = std::make_unique<CMemArchive>();
    CSendFooter ftr;
    *m_pFooterData << ftr;
    m_nState = HEADER;
}

/* Send - a frame without data. */
int CTransfer::Send(CSendHeader &hdr)
{
    SetParts(hdr, nullptr, 0);
    return 0;
}

/* Send - a frame carrying a copy of the archive's bytes. */
int CTransfer::Send(CSendHeader &hdr, CMemArchive &data)
{
    SetParts(hdr, data.GetBuffer() ? data.GetBuffer() : "", data.Size());
    return 0;
}

/* Send - a frame carrying nLength bytes (a negative length counts as 0). */
int CTransfer::Send(CSendHeader &hdr, const char *pBuffer, int nLength)
{
    if (nLength < 0 || (!pBuffer && nLength > 0))
        nLength = 0;
    SetParts(hdr, pBuffer ? pBuffer : "", static_cast<std::size_t>(nLength));
    return 0;
}

/* GetWriteData - the part to write next; a missing data part is skipped. */
CMemArchive *CTransfer::GetWriteData()
{
    switch (m_nState) {
    case HEADER:
        return m_pHdrData.get();
    case DATA:
        if (m_pEventData)
            return m_pEventData.get();
        m_nState = FOOTER;
        return m_pFooterData.get();
    case FOOTER:
        return m_pFooterData.get();
    default:
        return nullptr;
    }
}

/* Transition - on to the next part. */
CTransfer::TransferState CTransfer::Transition()
{
    switch (m_nState) {
    case HEADER:
        m_nState = DATA;
        break;
    case DATA:
        m_nState = FOOTER;
        break;
    case FOOTER:
    case FINISHED:
        m_nState = FINISHED;
        break;
    default:
        return UNKNOWN;
    }
    return m_nState;
}

/* Restart - rewind every part so the frame goes out whole again. */
void CTransfer::Restart()
{
    for (CMemArchive *a : {m_pHdrData.get(), m_pEventData.get(), m_pFooterData.get()})
        if (a)
            a->SetOffset(0);
    m_nState = HEADER;
}

/* Started - some byte has gone out. */
bool CTransfer::Started() const
{
    return m_nState != HEADER || (m_pHdrData && m_pHdrData->Offset() > 0);
}

void CTransfer::Recycle(CSocket *replyTo)
{
    if (m_pHdrData)
        m_spareHdr = std::move(m_pHdrData);
    if (m_pEventData)
        m_spareData = std::move(m_pEventData);
    if (m_pFooterData)
        m_spareFooter = std::move(m_pFooterData);
    if (m_nDataCapacity > kKeptDataBytes) {
        m_pDataBuffer.reset();
        m_nDataCapacity = 0;
    }
    m_nBytesToRead = 40;
    m_nState = HEADER;
    m_pSocket = replyTo;
    m_header = CSendHeader{};
}

std::unique_ptr<CMemArchive> CTransfer::Receiving(std::unique_ptr<CMemArchive> &spare, char *buffer,
                                                  unsigned size)
{
    if (!spare)
        return std::make_unique<CMemArchive>(buffer, size);
    // The same type in the same memory: the old archive is gone and a new
    // one stands in its place.
    std::destroy_at(spare.get());
    std::construct_at(spare.get(), buffer, size);
    return std::move(spare);
}

/* GetReadBuffer - make (once) the receiving archive of the current part. */
CMemArchive *CTransfer::GetReadBuffer()
{
    switch (m_nState) {
    case HEADER:
        if (!m_pHdrData) {
            m_pHdrData = Receiving(m_spareHdr, m_hdrBytes, unsigned{sizeof(CSendHeader)});
            m_nBytesToRead = sizeof(CSendHeader);
        }
        return m_pHdrData.get();
    case DATA:
        if (!m_pEventData) {
            if (!m_pHdrData || m_pHdrData->Size() != sizeof(CSendHeader))
                return nullptr;
            std::memcpy(&m_header, m_pHdrData->GetBuffer(), sizeof m_header);
            if (!m_header.IsValid())
                return nullptr;
            std::size_t len = static_cast<std::size_t>(m_header.m_lSize);
            if (!m_pDataBuffer || m_nDataCapacity < len) {
                m_nDataCapacity = 0;
                m_pDataBuffer.reset(new (std::nothrow) char[len ? len : 1]);
                if (!m_pDataBuffer)
                    return nullptr;
                m_nDataCapacity = len ? len : 1;
            }
            m_pEventData = Receiving(m_spareData, m_pDataBuffer.get(), static_cast<unsigned>(len));
            m_nBytesToRead = static_cast<int>(len);
        }
        return m_pEventData.get();
    case FOOTER:
        if (!m_pFooterData) {
            m_pFooterData = Receiving(m_spareFooter, m_footerBytes, unsigned{sizeof(CSendFooter)});
            m_nBytesToRead = sizeof(CSendFooter);
        }
        return m_pFooterData.get();
    default:
        return nullptr;
    }
}

/* IsComplete - every part arrived, the footer is right and the CRC holds. */
bool CTransfer::IsComplete() const
{
    if (m_nState != FINISHED || !m_pHdrData || !m_pFooterData)
        return false;
    if (m_pFooterData->Size() != sizeof(CSendFooter))
        return false;
    CSendFooter ftr;
    std::memcpy(&ftr, m_pFooterData->GetBuffer(), sizeof ftr);
    if (!ftr.IsValid() || !m_header.IsValid())
        return false;
    std::size_t len = m_pEventData ? m_pEventData->Size() : 0;
    if (len != static_cast<std::size_t>(m_header.m_lSize))
        return false;
    std::uint32_t crc = len ? Crc32(m_pEventData->GetBuffer(), len) : 0;
    return crc == m_header.m_lDataCRC;
}

}  // namespace evrep
