/* Transfer - one frame of the event protocol in flight: a 40-byte header,
 * the data (an archive) and an 18-byte footer.
 *
 * Promises: the header and footer keep their exact bytes (pinned below);
 * the data are protected by a CRC-32 computed from 0 without final
 * inversion; a receiving transfer accepts a data length only after the
 * header passed every check, so a hostile peer cannot make it allocate
 * more than 1 MiB; IsComplete() checks the footer and the CRC as well.
 *
 * Refuses: headers with another identity, a version above 1, an unknown
 * source type or request kind, or a length outside 0..1048576. */
#ifndef EVREP_TRANSFER_H
#define EVREP_TRANSFER_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Archive.h"

namespace evrep {

class GW_EVENT;
class CSocket;

/* SourceType - the sending appliance model. */
enum SourceType : std::int32_t {
    TYPE_UNKNOWN = 0,
    TYPE_R140 = 1,
    TYPE_R620 = 2,
    TYPE_R930 = 3,
    TYPE_MAX = 4
};

inline constexpr char JOX_IDENTITY[] = "JOX_APPLIANCE";
inline constexpr char JOX_FOOTER[] = "END JOX_APPLIANCE";
inline constexpr std::int32_t JOX_VERSION = 1;
inline constexpr std::int32_t JOX_MAX_DATA = 0x100000;

/* CSendHeader - the 40-byte frame header, numbers little-endian. */
struct CSendHeader {
    enum TaskVerb : std::int32_t {
        TASK_NOTHING = 0,
        TASK_ECHO = 1,
        TASK_ECHO_RESULT = 2,
        TASK_EVENT = 3,
        TASK_RETURN_FILTER = 4,
        TASK_RETURN_FILTER_RESULT = 5,
        TASK_MAX = 6
    };

    char m_szIdentity[14];
    char m_padding[2];
    std::int32_t m_nVersion;
    std::int32_t m_timeStamp;
    std::int32_t m_nSourceType;
    std::int32_t m_nTaskVerb;
    std::uint32_t m_lDataCRC;
    std::int32_t m_lSize;

    /* CSendHeader - zeroed. */
    CSendHeader();
    /* Fill - identity, version 1, the current time, TYPE_R620, the kind;
     * length and CRC 0. */
    void Fill(TaskVerb verb);
    /* IsValid - every check a receiver makes before trusting the length. */
    bool IsValid() const;
};
static_assert(sizeof(CSendHeader) == 40);
static_assert(offsetof(CSendHeader, m_nVersion) == 16);
static_assert(offsetof(CSendHeader, m_timeStamp) == 20);
static_assert(offsetof(CSendHeader, m_nSourceType) == 24);
static_assert(offsetof(CSendHeader, m_nTaskVerb) == 28);
static_assert(offsetof(CSendHeader, m_lDataCRC) == 32);
static_assert(offsetof(CSendHeader, m_lSize) == 36);

/* CSendFooter - the 18-byte frame footer. */
struct CSendFooter {
    char m_szFooter[18];
    CSendFooter();
    /* IsValid - the first 17 characters are "END JOX_APPLIANCE". */
    bool IsValid() const;
};
static_assert(sizeof(CSendFooter) == 18);

/* raw header and footer bytes into and out of an archive */
CMemArchive &operator<<(CMemArchive &ar, CSendHeader &hdr);
CMemArchive &operator<<(CMemArchive &ar, CSendFooter &ftr);
CMemArchive &operator>>(CMemArchive &ar, CSendHeader &hdr);
CMemArchive &operator>>(CMemArchive &ar, CSendFooter &ftr);

/* CrcBuffer - update *CRC over bs bytes at b (reflected 0xEDB88320, no
 * inversion); false and no change for a null buffer or CRC. */
bool CrcBuffer(const char *b, unsigned long bs, unsigned long *CRC);
/* Crc32 - the same CRC as a value, starting from start. */
std::uint32_t Crc32(const void *data, std::size_t size, std::uint32_t start = 0);

/* CTransfer - one frame being sent or received.
 *
 * States: HEADER -> DATA -> FOOTER -> FINISHED (Transition).  A sending
 * transfer holds its three parts as growable archives; a receiving one
 * makes each part's buffer on demand in GetReadBuffer. */
class CTransfer {
public:
    enum TransferState { UNKNOWN = 0, HEADER = 1, DATA = 2, FOOTER = 3, FINISHED = 4 };

    CTransfer();
    explicit CTransfer(CSocket *replyTo);
    ~CTransfer();
    CTransfer(const CTransfer &) = delete;
    CTransfer &operator=(const CTransfer &) = delete;

    /* Send - the frame of an event (TASK_EVENT, TYPE_R620). */
    int Send(const GW_EVENT &context);
    /* Send - a frame without data (the filter request). */
    int Send(CSendHeader &hdr);
    /* Send - a frame whose data are a copy of the archive's bytes; the
     * header is taken as given. */
    int Send(CSendHeader &hdr, CMemArchive &data);
    /* Send - a frame whose data are nLength bytes at pBuffer. */
    int Send(CSendHeader &hdr, const char *pBuffer, int nLength);

    /* GetWriteData - the archive to write next, or null when done. */
    CMemArchive *GetWriteData();
    /* Transition - the next state (UNKNOWN stays UNKNOWN and is returned). */
    TransferState Transition();
    /* GetReadBuffer - the archive that receives the current part; null
     * for an invalid header, a finished transfer or no memory. */
    CMemArchive *GetReadBuffer();

    /* Recycle - ready a transfer that received a frame to receive the next
     * one for replyTo, keeping its memory (its part archives, and a data
     * buffer of up to kKeptDataBytes): a reader that reuses transfers
     * allocates nothing for a frame of usual size. */
    void Recycle(CSocket *replyTo);
    static constexpr std::size_t kKeptDataBytes = 4096;

    /* Restart - send again from the first byte of the header. */
    void Restart();
    /* Started - some byte of this frame has been sent. */
    bool Started() const;

    /* receiving-side results, valid once FINISHED */
    const CSendHeader &Header() const { return m_header; }
    /* Data - the data archive (null when the frame has none). */
    CMemArchive *Data() { return m_pEventData.get(); }
    /* IsComplete - finished, footer right and the data's CRC as stated
     * (a stated CRC of 0 is accepted for frames without data only). */
    bool IsComplete() const;

    TransferState State() const { return m_nState; }
    /* the three parts (null when absent), for a gathering writer */
    CMemArchive *HeaderPart() const { return m_pHdrData.get(); }
    CMemArchive *DataPart() const { return m_pEventData.get(); }
    CMemArchive *FooterPart() const { return m_pFooterData.get(); }
    int BytesToRead() const { return m_nBytesToRead; }
    CSocket *ReplySocket() const { return m_pSocket; }
    /* DataCapacity - the bytes of the receiving data buffer held (0: none). */
    std::size_t DataCapacity() const { return m_nDataCapacity; }

private:
    void SetParts(CSendHeader &hdr, const char *data, std::size_t size);
    /* Receiving - a part archive over buffer: the spare one remade, or a new one. */
    std::unique_ptr<CMemArchive> Receiving(std::unique_ptr<CMemArchive> &spare, char *buffer, unsigned size);

    int m_nBytesToRead = 40;
    TransferState m_nState = HEADER;
    std::unique_ptr<CMemArchive> m_pHdrData;
    std::unique_ptr<CMemArchive> m_pEventData;
    std::unique_ptr<CMemArchive> m_pFooterData;
    std::unique_ptr<char[]> m_pDataBuffer;
    std::size_t m_nDataCapacity = 0;
    /* the part archives of the last frame, kept by Recycle */
    std::unique_ptr<CMemArchive> m_spareHdr, m_spareData, m_spareFooter;
    /* the received header and footer bytes live in the transfer itself:
     * two allocations fewer for each frame received */
    char m_hdrBytes[sizeof(CSendHeader)];
    char m_footerBytes[sizeof(CSendFooter)];
    CSocket *m_pSocket = nullptr;
    CSendHeader m_header; /* the header as sent or as received */
};

}  // namespace evrep

#endif
