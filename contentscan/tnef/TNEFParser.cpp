/* TNEFParser - TNEF attribute records, MAPI property lists, rebuild. */
#include "TNEFParser.h"

#include <algorithm>
#include <cctype>
#include <cstring>

using joxsdk::IJOXStreamTransport;

namespace tnef {

namespace {

// A property list that claims more than the parser will walk.
class CTNEFLimit : public CTNEFException {
public:
    // Thrown when a property count passes kMaxProperties. HandleAttribute rethrows this one, so it
    // makes Parse fail as a whole. Any other CTNEFException raised inside a property list only
    // ends that list.
    CTNEFLimit() : CTNEFException("too many properties") {}
};

// These codes are compared with the whole 16-bit type. PropertyValue and RewriteProperties
// therefore treat only a single object value as an object. GetStr instead masks off 0x1000, so it
// decodes the multi-valued string types the same way as the single ones.
constexpr uint16_t kTypeObject = 0x000D;
constexpr uint16_t kTypeString8 = 0x001E;
constexpr uint16_t kTypeUnicode = 0x001F;

constexpr uint16_t kPropSubject = 0x0037;
constexpr uint16_t kPropBody = 0x1000;
constexpr uint16_t kPropRtfSyncBody = 0x1008;
constexpr uint16_t kPropRtfCompressed = 0x1009;
constexpr uint16_t kPropDisplayName = 0x3001;
constexpr uint16_t kPropAttachData = 0x3701;
constexpr uint16_t kPropAttachFilename = 0x3704;
constexpr uint16_t kPropAttachLongFilename = 0x3707;

// The interface id of an embedded MAPI message, as it is stored.
const unsigned char kIIDMessage[16] = {0x07, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

/* IsVariable - types whose values are a length and that many bytes. */
bool IsVariable(uint16_t type)
{
    // Each value of a listed type is read as a 4-byte length, then that many bytes, padded to a
    // multiple of 4. Every other type is skipped by a fixed size from ValueSize.
    switch (type) {
    case 0x000D:
    case 0x001E:
    case 0x001F:
    case 0x0102:
    case 0x101E:
    case 0x101F:
    case 0x1102:
        return true;
    default:
        return false;
    }
}

/* HasCount - types that carry a value count before their values. */
bool HasCount(uint16_t type)
{
    // Example: 0x1003 carries a count because of bit 0x1000, and then takes 4 bytes per value.
    // 0x001E carries a count only because it is variable. 0x0003 has no count and stands for a
    // single value.
    return IsVariable(type) || (type & 0x1000) != 0;
}

/* ValueSize - bytes of one value of a fixed-size type. */
long ValueSize(uint16_t type)
{
    // A type not listed gives 0. The callers then skip no bytes and do no bound check, so the
    // value count of an unknown type does not move the input.
    switch (type) {
    case 0x0002:
    case 0x0003:
    case 0x0004:
    case 0x000A:
    case 0x000B:
    case 0x1003:
    case 0x1004:
        return 4;
    case 0x0005:
    case 0x0006:
    case 0x0007:
    case 0x0014:
    case 0x0040:
    case 0x1005:
    case 0x1006:
    case 0x1007:
    case 0x1014:
    case 0x1040:
        return 8;
    case 0x0048:
    case 0x1048:
        return 16;
    case 0x1002:
        return 2;
    default:
        return 0;
    }
}

/* Pad4 - n rounded up to a multiple of 4. */
long Pad4(uint32_t n)
{
    // Examples: 0 stays 0, 5 becomes 8, 8 stays 8. The value is widened to long before adding 3,
    // so a length near the top of uint32_t does not wrap to a small number.
    return (static_cast<long>(n) + 3) & ~3L;
}

/* Upper - an upper-cased copy. */
std::string Upper(const std::string &text)
{
    std::string out = text;
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

/* ---- the list of parts ------------------------------------------------ */

void CJOXScanObjectList::RemoveAll()
{
    // The list holds one reference per part. It releases them here, and AddPart hands each new
    // part to it.
    for (JOXTNEFAtt *part : m_parts)
        part->Release();
    m_parts.clear();
}

/* RemoveHead - the first part, handed over with its reference. */
JOXTNEFAtt *CJOXScanObjectList::RemoveHead()
{
    // Erasing the front of the vector shifts the remaining parts. The caller now holds the
    // returned part's reference, so the list will not release it.
    if (m_parts.empty())
        return nullptr;
    JOXTNEFAtt *head = m_parts.front();
    m_parts.erase(m_parts.begin());
    return head;
}

JOXTNEFAtt *CJOXScanObjectList::GetNext(int &position) const
{
    // Walk from position 0. Each call answers the part at position and moves position on. After
    // the last part, position becomes -1. Example with two parts: 0 gives part 0 and position 1;
    // the next call gives part 1 and position -1; one more gives null.
    if (position < 0 || position >= static_cast<int>(m_parts.size())) {
        position = -1;
        return nullptr;
    }
    JOXTNEFAtt *part = m_parts[static_cast<size_t>(position)];
    ++position;
    if (position >= static_cast<int>(m_parts.size()))
        position = -1;
    return part;
}

JOXTNEFAtt *CJOXScanObjectList::Find(long filePosition) const
{
    // Matching is on the exact position AddPart stored. Rebuild looks up the record start, or the
    // value start plus 16 for objects, which are the same keys Parse used. The first match wins.
    for (JOXTNEFAtt *part : m_parts)
        if (part->GetFilePos() == filePosition)
            return part;
    return nullptr;
}

/* ---- reading and writing ---------------------------------------------- */

uint16_t CTNEFParser::Checksum(const unsigned char *data, size_t length)
{
    // The sum may wrap in 32 bits on very large inputs. Its low 16 bits still equal the byte sum
    // modulo 65536, because 2^32 is a multiple of 2^16.
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum += data[i];
    return static_cast<uint16_t>(sum);
}

/* Need - n more bytes must lie within the record being read. */
void CTNEFParser::Need(long n) const
{
    long at = m_pInput->tell();
    // The test is written as n > limit - at, not at + n > limit, so a huge n cannot overflow.
    // m_nLimit is the end of the record or property list being read at the time.
    if (n < 0 || at < 0 || n > m_nLimit - at)
        throw CTNEFException("read passes the end of its record");
}

void CTNEFParser::GetBytes(unsigned char *target, size_t n)
{
    // The record bound is checked before any byte is read. A read that would cross the current
    // limit throws instead of consuming bytes that belong to the next record.
    Need(static_cast<long>(n));
    if (n > 0 && m_pInput->read(target, static_cast<long>(n)) != static_cast<long>(n))
        throw CTNEFException("short read");
}

uint8_t CTNEFParser::GetInt8()
{
    unsigned char b[1];
    GetBytes(b, 1);
    return b[0];
}

uint16_t CTNEFParser::GetInt16()
{
    unsigned char b[2];
    GetBytes(b, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t CTNEFParser::GetInt32()
{
    unsigned char b[4];
    GetBytes(b, 4);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

/* GetStr - a name of length bytes (8-bit, or UTF-16 for the Unicode
 * type, narrowed by Latin-1), up to its first zero, at most 511 chars. */
std::string CTNEFParser::GetStr(long length, uint16_t type)
{
    // A negative length becomes an empty read. Every byte of length is consumed even when the text
    // stops early at a zero.
    std::vector<unsigned char> bytes(static_cast<size_t>(std::max(0L, length)));
    GetBytes(bytes.data(), bytes.size());
    std::string out;
    // UTF-16 example: bytes 'A',0,'B',0,0,0 give "AB". A unit of 256 or more becomes '?'. A
    // trailing odd byte is ignored.
    if ((type & 0x0FFF) == kTypeUnicode) {
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            unsigned unit = bytes[i] | (bytes[i + 1] << 8);
            if (unit == 0)
                break;
            out.push_back(unit < 256 ? static_cast<char>(unit) : '?');
        }
    } else {
        for (unsigned char c : bytes) {
            if (c == 0)
                break;
            out.push_back(static_cast<char>(c));
        }
    }
    if (out.size() > kMaxTitle)
        out.resize(kMaxTitle);
    return out;
}

void CTNEFParser::SkipBytes(long n)
{
    Need(n);
    if (!m_pInput->seek(m_pInput->tell() + n))
        throw CTNEFException("seek failed");
}

void CTNEFParser::PutBytes(const unsigned char *data, size_t n)
{
    if (n > 0 && m_pOutput->write(data, static_cast<long>(n)) != static_cast<long>(n))
        throw CTNEFException("short write");
}

void CTNEFParser::PutInt8(uint8_t value)
{
    PutBytes(&value, 1);
}

void CTNEFParser::PutInt16(uint16_t value)
{
    unsigned char b[2] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
    PutBytes(b, 2);
}

void CTNEFParser::PutInt32(uint32_t value)
{
    unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    PutBytes(b, 4);
}

/* CopyBytes - n input bytes to the output; answers their sum. */
uint16_t CTNEFParser::CopyBytes(long n)
{
    // This overload checks the bytes against the current record limit. The stream overload below
    // does not, since it also copies part contents that are not bounded by a record.
    Need(n);
    return CopyBytes(*m_pInput, n);
}

/* CopyBytes - n bytes of a stream to the output in 1024-byte blocks. */
uint16_t CTNEFParser::CopyBytes(IJOXStreamTransport &stream, long n)
{
    unsigned char block[1024];
    uint32_t sum = 0;
    // The checksum is summed block by block from the bytes actually written. That equals the
    // checksum of the whole copied range.
    while (n > 0) {
        long want = n < static_cast<long>(sizeof block) ? n : static_cast<long>(sizeof block);
        long got = stream.read(block, want);
        if (got != want)
            throw CTNEFException("short read");
        PutBytes(block, static_cast<size_t>(got));
        sum += Checksum(block, static_cast<size_t>(got));
        n -= got;
    }
    return static_cast<uint16_t>(sum);
}

/* ---- parsing ---------------------------------------------------------- */

/* IsTNEF - signature, key and a first level byte of 1 or 2. */
bool CTNEFParser::IsTNEF(IJOXStreamTransport *stream)
{
    // This also drops any parsed parts and rebuilt output, even when it answers false.
    SetInputStream(stream);
    if (stream == nullptr || !stream->seek(0))
        return false;
    unsigned char head[7];
    // Byte 6 is read as the first record's level: it follows the 4-byte signature and the 2-byte
    // key. Position 0 is restored whether or not the read succeeded.
    long got = stream->read(head, sizeof head);
    stream->seek(0);
    if (got != static_cast<long>(sizeof head))
        return false;
    uint32_t signature = static_cast<uint32_t>(head[0]) | (static_cast<uint32_t>(head[1]) << 8) |
                         (static_cast<uint32_t>(head[2]) << 16) | (static_cast<uint32_t>(head[3]) << 24);
    return signature == kSignature && (head[6] == 1 || head[6] == 2);
}

void CTNEFParser::SetInputStream(IJOXStreamTransport *stream)
{
    // Part positions refer to the old stream, so parts and output made from it are discarded.
    m_parts.RemoveAll();
    m_pOutput.reset();
    m_pInput = stream;
}

/* Parse - every record in turn; the parts found stay whatever the end. */
bool CTNEFParser::Parse()
{
    m_parts.RemoveAll();
    m_strPendingTitle.clear();
    if (m_pInput == nullptr)
        return false;
    try {
        m_nInputSize = m_pInput->size();
        // The limit is the whole input while the signature, key and record headers are read.
        m_nLimit = m_nInputSize;
        if (!m_pInput->seek(0) || GetInt32() != kSignature)
            return false;
        m_nKey = GetInt16();
        for (;;) {
            // The stream ends well only between two records.
            if (m_pInput->tell() >= m_nInputSize)
                return true;
            uint8_t level = GetInt8();
            if (level != 1 && level != 2)
                return false;
            uint32_t id = GetInt32();
            uint32_t length = GetInt32();
            long start = m_pInput->tell();
            // The length is checked against what remains before HandleAttribute narrows the limit
            // to it.
            if (static_cast<long>(length) > m_nInputSize - start)
                return false;
            HandleAttribute(id, start, static_cast<long>(length));
            // HandleAttribute narrowed the limit to the record. The 2-byte checksum lies just past
            // the record, so Need would reject it unless the limit is widened again.
            m_nLimit = m_nInputSize;
            // Seeking to the record end realigns the input wherever HandleAttribute stopped
            // reading.
            if (!m_pInput->seek(start + static_cast<long>(length)))
                return false;
            GetInt16();  // checksum, not checked
        }
    } catch (const CTNEFException &) {
        return false;
    }
}

/* HandleAttribute - one record's parts; the input is left anywhere inside. */
void CTNEFParser::HandleAttribute(uint32_t id, long start, long length)
{
    m_nLimit = start + length;
    switch (id) {
    case attAttachRenddata:
        // A new attachment begins: a title left over from the last one must
        // not name this one's data.
        m_strPendingTitle.clear();
        break;
    case attSubject:
        AddPart("<subject>", start, length, 0)->SetSubject(true);
        break;
    case attAttachTitle: {
        // The title both becomes pending for the next body or data record and renames an earlier
        // attachment still untitled. Only up to kMaxTitle bytes of the record are read.
        std::string title = GetStr(std::min(length, static_cast<long>(kMaxTitle)), kTypeString8);
        m_strPendingTitle = title;
        RenameAttachment(title);
        break;
    }
    case attBody:
        AddPart(TakeTitle(), start, length, 0)->SetBody(true);
        break;
    case attAttachData:
        AddPart(TakeTitle(), start, length, 0)->SetAttach(true);
        break;
    case attMAPIProps:
    case attAttachment:
        try {
            ParseProperties(start + length);
        } catch (const CTNEFLimit &) {
            throw;
        } catch (const CTNEFException &) {
            // A property that overruns its record ends that list only; the
            // parts before it and the records after it still count.
        }
        break;
    default:
        break;
    }
}

/* AddPart - a new part at the end of the list. */
JOXTNEFAtt *CTNEFParser::AddPart(const std::string &name, long position, long size, long padding)
{
    // The part reads its content through the same input stream, from position for size bytes.
    auto *part = new JOXTNEFAtt();
    part->SetInputStream(m_pInput);
    part->SetFilename(name);
    part->SetFilePos(position);
    part->SetSize(size);
    part->SetPadding(padding);
    m_parts.AddTail(part);
    return part;
}

/* TakeTitle - the pending title (or the untitled name), now used up. */
std::string CTNEFParser::TakeTitle(const char *prefix)
{
    // With prefix "OLE" and no pending title, the name is "OLE" followed by the untitled name. A
    // name made that way never equals m_strUntitled, so RenameAttachment does not treat it as
    // untitled.
    std::string name = m_strPendingTitle.empty() ? prefix + m_strUntitled : m_strPendingTitle;
    m_strPendingTitle.clear();
    return name;
}

/* RenameAttachment - give a name that arrives after its data to the last
 * attachment still untitled, or to the one that bears its short form. */
void CTNEFParser::RenameAttachment(const std::string &name)
{
    std::string upper = Upper(name);
    const std::vector<JOXTNEFAtt *> &parts = m_parts.Items();
    // The search runs from the newest part, and only the first match is renamed. Embedded messages
    // and non-attachment parts are never renamed.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        JOXTNEFAtt *part = *it;
        if (!part->IsAttach() || part->IsTNEF())
            continue;
        const std::string &current = part->GetFileName();
        bool untitled = current == m_strUntitled;
        // Example: name "Quarterly report.doc" upper-cases to "QUARTERLY REPORT.DOC". The current
        // name "QUART~1.DOC" has a '~', and its first 5 characters "QUART" match. Names shorter
        // than 13 never take this path.
        bool shortForm = name.size() >= 13 && current.size() >= 5 && current.find('~') != std::string::npos &&
                         current.compare(0, 5, upper, 0, 5) == 0;
        if (untitled || shortForm) {
            part->SetFilename(name);
            return;
        }
    }
}

/* ParseProperties - a MAPI property list ending at end. */
void CTNEFParser::ParseProperties(long end)
{
    m_nLimit = end;
    uint32_t count = GetInt32();
    // The count is checked before the loop, so a forged count fails at once instead of walking the
    // list.
    if (count > kMaxProperties)
        throw CTNEFLimit();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t tag = GetInt32();
        auto type = static_cast<uint16_t>(tag & 0xFFFF);
        auto id = static_cast<uint16_t>(tag >> 16);
        // When the tag's top bit is set, 16 bytes are skipped, then kind and value are read. A
        // nonzero kind makes value a byte count, padded to 4, that is skipped too.
        if ((tag & 0x80000000U) != 0) {
            SkipBytes(16);
            uint32_t kind = GetInt32();
            uint32_t value = GetInt32();
            if (kind != 0)
                SkipBytes(Pad4(value));
        }
        uint32_t values = HasCount(type) ? GetInt32() : 1;
        if (!IsVariable(type)) {
            long size = ValueSize(type);
            // Dividing avoids overflow of values * size. Example: 10 bytes left, size 8: 2 values
            // give 2 > 1, so it throws.
            if (size > 0 && values > static_cast<uint32_t>((m_nLimit - m_pInput->tell()) / size))
                throw CTNEFException("values pass the end of the list");
            SkipBytes(static_cast<long>(values) * size);
            continue;
        }
        // Each value holds at least its 4-byte length.
        if (values > static_cast<uint32_t>((m_nLimit - m_pInput->tell()) / 4))
            throw CTNEFException("values pass the end of the list");
        for (uint32_t v = 0; v < values; ++v) {
            uint32_t length = GetInt32();
            long padded = Pad4(length);
            long start = m_pInput->tell();
            // The whole padded value must lie in the list before PropertyValue reads any of it.
            Need(padded);
            PropertyValue(id, type, start, static_cast<long>(length), padded - static_cast<long>(length));
            // PropertyValue may read part, all or none of the value. This seek puts the input at
            // the next value either way.
            if (!m_pInput->seek(start + padded))
                throw CTNEFException("seek failed");
        }
    }
}

/* PropertyValue - a part, a title or nothing for one variable value. */
void CTNEFParser::PropertyValue(uint32_t id, uint16_t type, long start, long length, long padding)
{
    if (type == kTypeObject) {
        // An object shorter than its 16-byte interface id is ignored. The part starts after that
        // id, which is why RewriteProperties looks objects up at start + 16.
        if (length < 16)
            return;
        unsigned char iid[16];
        GetBytes(iid, sizeof iid);
        bool message = std::memcmp(iid, kIIDMessage, sizeof iid) == 0;
        JOXTNEFAtt *part = AddPart(TakeTitle("OLE"), start + 16, length - 16, padding);
        if (message)
            part->SetTNEF(true);
        else
            part->SetAttach(true);
        return;
    }
    switch (id) {
    case kPropSubject:
        AddPart("<subject>", start, length, padding)->SetSubject(true);
        break;
    case kPropBody:
    case kPropRtfSyncBody:
        AddPart(TakeTitle(), start, length, padding)->SetBody(true);
        break;
    case kPropRtfCompressed: {
        JOXTNEFAtt *part = AddPart(TakeTitle(), start, length, padding);
        part->SetBody(true);
        part->SetCompressed(true);
        break;
    }
    case kPropAttachData:
        AddPart(TakeTitle(), start, length, padding)->SetAttach(true);
        break;
    case kPropAttachFilename:
    case kPropAttachLongFilename: {
        // Up to 4 * kMaxTitle bytes are read, because a UTF-16 name takes two bytes per character.
        // GetStr then caps the text at kMaxTitle.
        std::string name = GetStr(std::min(length, static_cast<long>(4 * kMaxTitle)), type);
        m_strPendingTitle = name;
        RenameAttachment(name);
        break;
    }
    default:
        break;
    }
}

/* ---- rebuilding ------------------------------------------------------- */

/* Rebuild - copy every record, with the modified parts' new content. */
bool CTNEFParser::Rebuild()
{
    if (m_pInput == nullptr)
        return false;
    m_pOutput = std::make_unique<ByteStreamTransport>();
    m_pOutput->SetRecommendedBase(IJOXStreamTransport::RB_BINARY);
    // The rename state is per rebuild, so nothing carries over from an earlier call.
    m_nTitleOffset = -1;
    m_nTitleLength = 0;
    m_strLastTitle.clear();
    m_strPendingRename.clear();
    m_bAttachReplaced = false;
    bool ok = false;
    try {
        m_nInputSize = m_pInput->size();
        m_nLimit = m_nInputSize;
        m_pOutput->reserve(m_nInputSize);
        if (!m_pInput->seek(0))
            throw CTNEFException("seek failed");
        // The signature and key are copied as they are.
        PutInt32(GetInt32());
        PutInt16(GetInt16());
        for (;;) {
            if (m_pInput->tell() >= m_nInputSize) {
                // Output counts as good only when the input ends exactly between two records and
                // the output takes its end.
                ok = m_pOutput->seteof();
                break;
            }
            uint8_t level = GetInt8();
            // The level byte is written before it is checked. On a bad level the loop ends with ok
            // false, and the output is discarded.
            PutInt8(level);
            if (level != 1 && level != 2)
                break;
            CopyAttribute();
        }
    } catch (const CTNEFException &) {
        ok = false;
    }
    // The input is rewound whatever the result. A failed rebuild leaves no output stream.
    m_pInput->seek(0);
    if (!ok)
        m_pOutput.reset();
    return ok;
}

/* CopyAttribute - one record from its id on. */
void CTNEFParser::CopyAttribute()
{
    uint32_t id = GetInt32();
    uint32_t length32 = GetInt32();
    long start = m_pInput->tell();
    if (static_cast<long>(length32) > m_nInputSize - start)
        throw CTNEFException("record passes the end");
    auto length = static_cast<long>(length32);
    // Reads of this record's body are bounded by its end. The checksum after it needs the limit
    // widened again.
    m_nLimit = start + length;
    PutInt32(id);
    switch (id) {
    case attAttachRenddata:
        // Renames belong to the attachment that begins here.
        m_nTitleOffset = -1;
        m_nTitleLength = 0;
        m_strLastTitle.clear();
        m_strPendingRename.clear();
        m_bAttachReplaced = false;
        break;
    case attAttachTitle: {
        // The id is already written, so this is the offset of the title record's length field.
        // ApplyRename writes at this offset plus 4.
        long offset = m_pOutput->tell();
        std::string title = GetStr(std::min(length, static_cast<long>(kMaxTitle)), kTypeString8);
        // GetStr consumed the title. Seeking back lets the raw bytes be copied unchanged.
        if (!m_pInput->seek(start))
            throw CTNEFException("seek failed");
        // Example: a 6-byte title is padded with zeros to kMinTitleField bytes, and its checksum
        // is computed from the padded field. The original 2-byte checksum is skipped, not copied.
        if (length < kMinTitleField) {
            // Room for the warning name, should this attachment be replaced.
            unsigned char field[kMinTitleField] = {};
            GetBytes(field, static_cast<size_t>(length));
            PutInt32(static_cast<uint32_t>(kMinTitleField));
            PutBytes(field, sizeof field);
            PutInt16(Checksum(field, sizeof field));
            m_nLimit = m_nInputSize;
            SkipBytes(2);
            m_nTitleLength = kMinTitleField;
        } else {
            PutInt32(length32);
            CopyBytes(length);
            m_nLimit = m_nInputSize;
            CopyBytes(2);
            m_nTitleLength = length;
        }
        m_nTitleOffset = offset;
        m_strLastTitle = title;
        // The data record came before its title and left a rename pending. That rename is written
        // into this title's field now.
        if (!m_strPendingRename.empty()) {
            std::string rename = m_strPendingRename;
            m_strPendingRename.clear();
            ApplyRename(rename);
        }
        return;
    }
    case attBody:
    case attAttachData: {
        JOXTNEFAtt *part = m_parts.Find(start);
        // An unmodified part, or one with no new content, falls through to a plain copy of the
        // record.
        if (part == nullptr || !part->IsModified() || part->GetOutputStream() == nullptr)
            break;
        ByteStreamTransport &content = *part->GetOutputStream();
        content.seek(0);
        // The record length becomes the new content's size. CopyBytes answers the content's
        // checksum, which becomes the record checksum.
        PutInt32(static_cast<uint32_t>(content.size()));
        PutInt16(CopyBytes(content, content.size()));
        if (part->IsAttach() && part->IsReplaced()) {
            m_bAttachReplaced = true;
            m_strReplacedName = part->GetFileName();
            ApplyRename(part->GetFileName());
        }
        // The original data and its checksum are skipped on the input, so the next record header
        // is read next.
        SkipBytes(length);
        m_nLimit = m_nInputSize;
        SkipBytes(2);
        return;
    }
    case attMAPIProps:
    case attAttachment: {
        // A list with nothing to change is copied as it stands, whatever
        // its inside looks like.
        bool touched = m_bAttachReplaced;
        for (JOXTNEFAtt *part : m_parts.Items())
            touched = touched || (part->IsModified() && part->GetFilePos() >= start &&
                                  part->GetFilePos() < start + length);
        if (!touched)
            break;
        RewriteProperties(start + length);
        m_nLimit = m_nInputSize;
        SkipBytes(2);
        return;
    }
    default:
        break;
    }
    // The record is copied with its original length, body and checksum.
    PutInt32(length32);
    CopyBytes(length);
    m_nLimit = m_nInputSize;
    CopyBytes(2);
}

/* ApplyRename - write a name into the current attachment's title field, or
 * keep it for the title still to come. */
void CTNEFParser::ApplyRename(const std::string &name)
{
    // This attachment's title has not been written yet. The name waits until CopyAttribute reaches
    // it.
    if (m_nTitleOffset < 0) {
        m_strPendingRename = name;
        return;
    }
    long here = m_pOutput->tell();
    // The name goes into a zero-filled field of the title's fixed length, so the record length
    // stays the same. Example: a 20-byte field and an 8-character name give 8 name bytes and 12
    // zeros. A longer name is cut off.
    std::vector<unsigned char> field(static_cast<size_t>(m_nTitleLength), 0);
    std::memcpy(field.data(), name.data(), std::min(name.size(), field.size()));
    // Plus 4 skips the length field. The checksum lies right after the field, so writing it next
    // overwrites the record checksum, before seeking back to the end.
    if (!m_pOutput->seek(m_nTitleOffset + 4))
        throw CTNEFException("seek failed");
    PutBytes(field.data(), field.size());
    PutInt16(Checksum(field.data(), field.size()));
    if (!m_pOutput->seek(here))
        throw CTNEFException("seek failed");
}

/* IsTitleValue - a file-name value that names the last title written, in
 * full or in its 8.3 short form. */
bool CTNEFParser::IsTitleValue(const std::string &value) const
{
    if (m_strLastTitle.empty())
        return false;
    // Example: title "Quarterly report.doc" with value "QUARTE~1.DOC" matches by the first 6
    // characters. Title "QUART~1.DOC" with value "Quarterly report.doc" matches by the last rule.
    if (value == m_strLastTitle)
        return true;
    std::string upper = Upper(m_strLastTitle);
    if (m_strLastTitle.size() > 12 && value.size() > 5 && value.find('~') != std::string::npos &&
        value.compare(0, 6, upper, 0, 6) == 0)
        return true;
    // The title may be the short form of the value: a long file name left
    // beside a replaced attachment would give the warning text its name.
    std::string upperValue = Upper(value);
    return value.size() >= 13 && m_strLastTitle.size() >= 5 &&
           m_strLastTitle.find('~') != std::string::npos &&
           m_strLastTitle.compare(0, 5, upperValue, 0, 5) == 0;
}

void CTNEFParser::Emit(const unsigned char *data, size_t n)
{
    PutBytes(data, n);
    // The running length and sum build the rewritten list's record length and checksum.
    m_nRunningLength += static_cast<uint32_t>(n);
    m_nRunningSum = static_cast<uint16_t>(m_nRunningSum + Checksum(data, n));
}

void CTNEFParser::Emit32(uint32_t value)
{
    unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    Emit(b, sizeof b);
}

void CTNEFParser::EmitCopy(long n)
{
    // The copy is bounded by the list's limit, and its checksum joins the running one.
    uint16_t sum = CopyBytes(n);
    m_nRunningLength += static_cast<uint32_t>(n);
    m_nRunningSum = static_cast<uint16_t>(m_nRunningSum + sum);
}

void CTNEFParser::EmitPart(JOXTNEFAtt &part)
{
    ByteStreamTransport &content = *part.GetOutputStream();
    content.seek(0);
    uint16_t sum = CopyBytes(content, content.size());
    m_nRunningLength += static_cast<uint32_t>(content.size());
    m_nRunningSum = static_cast<uint16_t>(m_nRunningSum + sum);
}

void CTNEFParser::EmitZeros(long n)
{
    // The callers pass Pad4 differences, so n is 0 to 3 and the 4-byte array is enough.
    static const unsigned char zeros[4] = {};
    if (n > 0)
        Emit(zeros, static_cast<size_t>(n));
}

/* RewriteProperties - a property list with the modified parts' values
 * replaced and, after a replaced attachment, its file names renamed; the
 * list's length and checksum come from what was written. */
void CTNEFParser::RewriteProperties(long end)
{
    // A placeholder length is written here and patched once the list's real length is known.
    long lengthOffset = m_pOutput->tell();
    PutInt32(0);
    m_nRunningLength = 0;
    m_nRunningSum = 0;
    m_nLimit = end;
    uint32_t count = GetInt32();
    if (count > kMaxProperties)
        throw CTNEFLimit();
    Emit32(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t tag = GetInt32();
        Emit32(tag);
        auto type = static_cast<uint16_t>(tag & 0xFFFF);
        auto id = static_cast<uint16_t>(tag >> 16);
        if ((tag & 0x80000000U) != 0) {
            EmitCopy(16);
            uint32_t kind = GetInt32();
            Emit32(kind);
            uint32_t value = GetInt32();
            Emit32(value);
            if (kind != 0)
                EmitCopy(Pad4(value));
        }
        uint32_t values = 1;
        if (HasCount(type)) {
            values = GetInt32();
            Emit32(values);
        }
        if (!IsVariable(type)) {
            long size = ValueSize(type);
            if (size > 0 && values > static_cast<uint32_t>((m_nLimit - m_pInput->tell()) / size))
                throw CTNEFException("values pass the end of the list");
            EmitCopy(static_cast<long>(values) * size);
            continue;
        }
        if (values > static_cast<uint32_t>((m_nLimit - m_pInput->tell()) / 4))
            throw CTNEFException("values pass the end of the list");
        for (uint32_t v = 0; v < values; ++v) {
            uint32_t length = GetInt32();
            long padded = Pad4(length);
            long start = m_pInput->tell();
            Need(padded);
            // The object test and the start + 16 key match those used by PropertyValue, so the
            // same parts are found here.
            bool object = type == kTypeObject && length >= 16;
            JOXTNEFAtt *part = nullptr;
            if (object)
                part = m_parts.Find(start + 16);
            else if (id == kPropBody || id == kPropRtfSyncBody || id == kPropAttachData)
                part = m_parts.Find(start);
            // A compressed part is not rewritten in place; its original value is copied.
            if (part != nullptr && part->IsModified() && part->GetOutputStream() != nullptr &&
                !part->IsCompressed()) {
                // Example: 100 content bytes in an object give 116, which needs no padding. 101
                // bytes that are not an object get 3 zero bytes of padding.
                long newLength = (object ? 16 : 0) + part->GetOutputStream()->size();
                Emit32(static_cast<uint32_t>(newLength));
                if (object)
                    EmitCopy(16);
                EmitPart(*part);
                EmitZeros(Pad4(static_cast<uint32_t>(newLength)) - newLength);
                // Once an attachment is replaced, later file-name values that name its title are
                // rewritten to the replacement's name.
                if (part->IsAttach() && part->IsReplaced()) {
                    m_bAttachReplaced = true;
                    m_strReplacedName = part->GetFileName();
                }
            } else if (m_bAttachReplaced && (type == kTypeString8 || type == kTypeUnicode) &&
                       (id == kPropDisplayName || id == kPropAttachFilename ||
                        id == kPropAttachLongFilename) &&
                       IsTitleValue(GetStr(
                           std::min(static_cast<long>(length), static_cast<long>(4 * kMaxTitle)), type))) {
                // UTF-16 is made by adding a zero high byte after each byte. Example: "a.txt"
                // becomes 10 bytes plus a 2-byte terminator, 12 in all, with no padding. The 8-bit
                // form is 6 bytes, padded with 2 zeros.
                std::vector<unsigned char> name;
                for (char c : m_strReplacedName) {
                    name.push_back(static_cast<unsigned char>(c));
                    if (type == kTypeUnicode)
                        name.push_back(0);
                }
                name.insert(name.end(), type == kTypeUnicode ? 2 : 1, 0);
                Emit32(static_cast<uint32_t>(name.size()));
                Emit(name.data(), name.size());
                EmitZeros(Pad4(static_cast<uint32_t>(name.size())) - static_cast<long>(name.size()));
            } else {
                // The value is copied with its original length and padding. The input then already
                // stands at the next value.
                if (!m_pInput->seek(start))
                    throw CTNEFException("seek failed");
                Emit32(length);
                EmitCopy(padded);
                continue;
            }
            if (!m_pInput->seek(start + padded))
                throw CTNEFException("seek failed");
        }
    }
    // Bytes of the record that the list does not account for stay as they are.
    long rest = m_nLimit - m_pInput->tell();
    if (rest > 0)
        EmitCopy(rest);
    long here = m_pOutput->tell();
    // The placeholder is patched with the counted length. The output then returns to the list's
    // end, where the new checksum goes. The caller skips the old checksum on the input.
    if (!m_pOutput->seek(lengthOffset))
        throw CTNEFException("seek failed");
    PutInt32(m_nRunningLength);
    if (!m_pOutput->seek(here))
        throw CTNEFException("seek failed");
    PutInt16(m_nRunningSum);
    // The flag ends with this list. A replaced attachment record sets it again before a following
    // list.
    m_bAttachReplaced = false;
}

}  // namespace tnef
