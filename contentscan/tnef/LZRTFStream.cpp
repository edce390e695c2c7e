/* LZRTFStream - LZFu decoding of compressed RTF. */
#include "LZRTFStream.h"

#include <cstring>

using joxsdk::IJOXStreamTransport;

namespace tnef {

namespace {

// The format's preset dictionary: an RTF prologue that references into.
const char kPreset[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
static_assert(sizeof kPreset - 1 == LZRTFStream::kPresetSize, "preset dictionary is 207 bytes");

// An LZFu reference yields at most 17 bytes from 2 input bytes, a literal
// one from one; no input expands by more than this.
constexpr unsigned long kMaxExpansion = 9;

}  // namespace

/* LZRTFStream - the data starts at the input's position. */
LZRTFStream::LZRTFStream(IJOXStreamTransport *input, long length, ByteStreamTransport *output)
    : m_pInput(input), m_pOutput(output)
{
    long start = input != nullptr ? input->tell() : 0;
    Init(start, length > 0 ? start + length : start);
}

/* Init - state DONE unless a fitting LZFu header was read. */
void LZRTFStream::Init(long start, long end)
{
    m_state = DONE;
    m_bEndOfInput = false;
    m_nFlushed = 0;
    m_nRawSize = 0;
    m_nBlockUsed = m_nBlockFill = 0;
    m_nStart = start;
    m_nEnd = end;
    if (m_pInput == nullptr || m_pOutput == nullptr || start >= end || !InputSeek(start))
        return;
    m_nRemaining = static_cast<unsigned long>(end - start);
    uint32_t compressedSize = 0;
    uint32_t rawSize = 0;
    uint32_t type = 0;
    uint32_t crc = 0;
    if (!GetSeqDWord(compressedSize))
        return;
    if (static_cast<unsigned long>(compressedSize) + 4 <= 16 ||
        static_cast<unsigned long>(compressedSize) + 4 > static_cast<unsigned long>(end - start))
        return;
    if (!GetSeqDWord(rawSize) || !GetSeqDWord(type) || !GetSeqDWord(crc))
        return;
    if (type != kTypeCompressed)
        return;
    m_nRawSize = rawSize;
    // The raw size is the sender's word: reserve no more than the data can
    // decode to.
    unsigned long body = compressedSize - 12;
    unsigned long bound = body * kMaxExpansion + kDictionarySize;
    m_pOutput->reserve(static_cast<long>(rawSize < bound ? rawSize : bound));
    m_nStart = start + 16;
    if (!InputSeek(m_nStart))
        return;
    m_nRemaining = body;
    std::memset(m_dictionary, 0, sizeof m_dictionary);
    std::memcpy(m_dictionary + kDictionarySize - kPresetSize, kPreset, kPresetSize);
    m_state = READY;
}

/* InputSeek - position the input and forget the read-ahead. */
bool LZRTFStream::InputSeek(long position)
{
    m_nBlockUsed = m_nBlockFill = 0;
    return m_pInput->seek(position);
}

/* GetByte - the next compressed byte; sets the end flag past the data. */
bool LZRTFStream::GetByte(unsigned char &c)
{
    if (m_nBlockUsed == m_nBlockFill) {
        long want = m_nRemaining < sizeof m_block ? static_cast<long>(m_nRemaining)
                                                  : static_cast<long>(sizeof m_block);
        m_nBlockFill = want > 0 ? m_pInput->read(m_block, want) : 0;
        m_nBlockUsed = 0;
        if (m_nBlockFill <= 0) {
            m_nBlockFill = 0;
            m_bEndOfInput = true;
            return false;
        }
        m_nRemaining -= static_cast<unsigned long>(m_nBlockFill);
    }
    c = m_block[m_nBlockUsed++];
    return true;
}

/* GetSeqDWord - four bytes, little-endian. */
bool LZRTFStream::GetSeqDWord(uint32_t &value)
{
    value = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned char c = 0;
        if (!GetByte(c))
            return false;
        value |= static_cast<uint32_t>(c) << (8 * i);
    }
    return true;
}

/* Flush - the first count bytes of the window to the output, cut at the
 * raw size. */
bool LZRTFStream::Flush(int count)
{
    unsigned long left = m_nRawSize - m_nFlushed;
    unsigned long take = static_cast<unsigned long>(count) < left ? static_cast<unsigned long>(count) : left;
    if (take > 0 && m_pOutput->write(m_dictionary, static_cast<long>(take)) != static_cast<long>(take)) {
        // An output that refuses bytes ends decoding where it stands.
        m_nFlushed = m_nRawSize;
        return false;
    }
    m_nFlushed += take;
    return !Finished();
}

/* UnLZFU - decode until the raw size is written or the data ends.  Decoded
 * bytes go to the dictionary from position 0 on; the preset sits at its
 * end, so a reference offset o of the format is position (o - 207) mod 4096. */
long LZRTFStream::UnLZFU()
{
    if (m_state == DONE)
        return 0;
    unsigned long before = m_nFlushed;
    m_bEndOfInput = false;
    int write = 0;
    unsigned char control = 0;
    int bits = 0;
    bool more = !Finished();
    while (more) {
        if (bits == 0) {
            if (!GetByte(control))
                break;
            bits = 8;
        }
        bool reference = (control & 1) != 0;
        control >>= 1;
        --bits;
        if (!reference) {
            unsigned char literal = 0;
            if (!GetByte(literal))
                break;
            m_dictionary[write++] = literal;
            if (write == kDictionarySize) {
                more = Flush(write);
                write = 0;
            }
            continue;
        }
        unsigned char b1 = 0;
        unsigned char b2 = 0;
        if (!GetByte(b1) || !GetByte(b2))
            break;
        int offset = (b1 << 4) | (b2 >> 4);
        int length = (b2 & 0x0F) + 2;
        int from = (offset - kPresetSize) & (kDictionarySize - 1);
        // Byte by byte, so a reference that overlaps what it writes repeats.
        for (int i = 0; i < length && more; ++i) {
            m_dictionary[write++] = m_dictionary[from];
            from = (from + 1) & (kDictionarySize - 1);
            if (write == kDictionarySize) {
                more = Flush(write);
                write = 0;
            }
        }
    }
    if (more && write > 0)
        Flush(write);
    m_state = DONE;
    return static_cast<long>(m_nFlushed - before);
}

}  // namespace tnef
