/* TNEFParser - splits a TNEF stream into its parts and rebuilds it.
 *
 * Parse walks the attribute records and the MAPI property lists inside
 * them and makes a JOXTNEFAtt for each part worth scanning (subject,
 * bodies, attachment data, embedded objects), pointing at its bytes in the
 * input.  Rebuild copies every record into a new in-memory stream,
 * replacing the data of modified parts by their new content and fixing the
 * lengths and checksums around them; attachments replaced by the warning
 * text also get the warning file name in their title and file-name
 * properties.  Every other byte is copied unchanged.
 *
 * Promises: no length or count from the stream is used before it has been
 * checked against the bytes its record holds; a stream that parses only
 * partly keeps the parts found so far; a failed rebuild leaves the input
 * alone.  Refuses: property lists of more than 3000 properties, and
 * (when rebuilding) records that do not start with level 1 or 2. */
#ifndef TNEF_TNEFPARSER_H
#define TNEF_TNEFPARSER_H

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ByteStreamTransport.h"
#include "JOXTNEFAtt.h"

namespace tnef {

/* CTNEFException - a read or write that moved no byte, or data that does
 * not fit its record. */
class CTNEFException : public std::runtime_error {
public:
    explicit CTNEFException(const char *what) : std::runtime_error(what) {}
};

/* CJOXScanObjectList - the parser's parts in stream order; owns one
 * reference on each.  Positions are 0-based, -1 past the last. */
class CJOXScanObjectList {
public:
    CJOXScanObjectList() = default;
    ~CJOXScanObjectList() { RemoveAll(); }
    CJOXScanObjectList(const CJOXScanObjectList &) = delete;
    CJOXScanObjectList &operator=(const CJOXScanObjectList &) = delete;

    void AddTail(JOXTNEFAtt *part) { m_parts.push_back(part); }
    void RemoveAll();
    JOXTNEFAtt *RemoveHead();
    int GetHeadPosition() const { return m_parts.empty() ? -1 : 0; }
    JOXTNEFAtt *GetNext(int &position) const;
    bool IsEmpty() const { return m_parts.empty(); }
    int GetCount() const { return static_cast<int>(m_parts.size()); }
    /* Find - the first part whose bytes start at filePosition. */
    JOXTNEFAtt *Find(long filePosition) const;
    /* Last - iterate from the end (attachment renaming). */
    const std::vector<JOXTNEFAtt *> &Items() const { return m_parts; }

private:
    std::vector<JOXTNEFAtt *> m_parts;
};

class CTNEFParser {
public:
    static constexpr uint32_t kSignature = 0x223E9F78;
    static constexpr uint32_t kMaxProperties = 3000;
    static constexpr size_t kMaxTitle = 511;
    static constexpr long kMinTitleField = 12;  // holds "warning.txt" and its zero byte

    // Attribute ids (type in the high 16 bits).
    static constexpr uint32_t attFrom = 0x00008000;
    static constexpr uint32_t attSubject = 0x00018004;
    static constexpr uint32_t attAttachTitle = 0x00018010;
    static constexpr uint32_t attBody = 0x0002800C;
    static constexpr uint32_t attAttachData = 0x0006800F;
    static constexpr uint32_t attMAPIProps = 0x00069003;
    static constexpr uint32_t attAttachRenddata = 0x00069002;
    static constexpr uint32_t attAttachment = 0x00069005;

    CTNEFParser() = default;
    CTNEFParser(const CTNEFParser &) = delete;
    CTNEFParser &operator=(const CTNEFParser &) = delete;

    /* IsTNEF - take the stream; true when it starts like a TNEF stream. */
    bool IsTNEF(joxsdk::IJOXStreamTransport *stream);
    /* SetInputStream - take a stream and drop the parts of the last one. */
    void SetInputStream(joxsdk::IJOXStreamTransport *stream);
    /* SetUntitledName - the name of parts that have no title. */
    void SetUntitledName(const std::string &name) { m_strUntitled = name; }
    /* Parse - find the parts; true when the whole stream was read. */
    bool Parse();
    /* Rebuild - the stream with the modified parts' new content. */
    bool Rebuild();
    /* GetOutputStream - the rebuilt stream (null before a rebuild). */
    ByteStreamTransport *GetOutputStream() { return m_pOutput.get(); }
    CJOXScanObjectList &GetParts() { return m_parts; }

    /* Checksum - the 16-bit sum of the bytes. */
    static uint16_t Checksum(const unsigned char *data, size_t length);

private:
    // Input readers; each throws when it cannot read every byte.
    uint8_t GetInt8();
    uint16_t GetInt16();
    uint32_t GetInt32();
    void GetBytes(unsigned char *target, size_t n);
    std::string GetStr(long length, uint16_t type);
    void SkipBytes(long n);
    // Output writers.
    void PutInt8(uint8_t value);
    void PutInt16(uint16_t value);
    void PutInt32(uint32_t value);
    void PutBytes(const unsigned char *data, size_t n);
    uint16_t CopyBytes(long n);
    uint16_t CopyBytes(joxsdk::IJOXStreamTransport &stream, long n);

    void Need(long n) const;
    void HandleAttribute(uint32_t id, long start, long length);
    void ParseProperties(long end);
    void PropertyValue(uint32_t id, uint16_t type, long start, long length, long padding);
    JOXTNEFAtt *AddPart(const std::string &name, long position, long size, long padding);
    std::string TakeTitle(const char *prefix = "");
    void RenameAttachment(const std::string &name);

    void CopyAttribute();
    void RewriteProperties(long end);
    void ApplyRename(const std::string &name);
    bool IsTitleValue(const std::string &value) const;

    // Rewriting of a property list: bytes written and their running sum.
    void Emit(const unsigned char *data, size_t n);
    void Emit32(uint32_t value);
    void EmitCopy(long n);
    void EmitPart(JOXTNEFAtt &part);
    void EmitZeros(long n);

    joxsdk::IJOXStreamTransport *m_pInput = nullptr;
    std::unique_ptr<ByteStreamTransport> m_pOutput;
    long m_nInputSize = 0;
    long m_nLimit = 0;  // end of the record being read
    uint16_t m_nKey = 0;
    std::string m_strPendingTitle;
    std::string m_strLastTitle;
    std::string m_strUntitled;
    long m_nTitleOffset = -1;
    long m_nTitleLength = 0;
    std::string m_strPendingRename;
    bool m_bAttachReplaced = false;
    std::string m_strReplacedName;
    uint32_t m_nRunningLength = 0;
    uint16_t m_nRunningSum = 0;
    CJOXScanObjectList m_parts;
};

}  // namespace tnef

#endif
