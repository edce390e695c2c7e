/* LZRTFStream - decoder of compressed RTF (LZFu) bodies.
 *
 * Reads the 16-byte header at the input's position, then decodes the
 * LZFu data that follows into a ByteStreamTransport, up to the raw size
 * the header gives and never past the compressed data.  Data of any other
 * type (uncompressed "MELA" included) or a header whose sizes do not fit
 * the bytes available decodes to nothing.  The end marker of the format
 * is not looked for and the CRC is not checked: the raw size bounds the
 * output.  Neither stream is owned. */
#ifndef TNEF_LZRTFSTREAM_H
#define TNEF_LZRTFSTREAM_H

#include <cstdint>

#include "ByteStreamTransport.h"

namespace tnef {

class LZRTFStream {
public:
    static constexpr uint32_t kTypeCompressed = 0x75465A4C;  // "LZFu"
    static constexpr int kDictionarySize = 4096;
    static constexpr int kPresetSize = 207;

    LZRTFStream(joxsdk::IJOXStreamTransport *input, long length, ByteStreamTransport *output);
    LZRTFStream(const LZRTFStream &) = delete;
    LZRTFStream &operator=(const LZRTFStream &) = delete;

    /* Init - read the header of the data in [start, end); ready to decode
     * only for compressed data whose sizes fit. */
    void Init(long start, long end);
    /* UnLZFU - decode what is left; answers the bytes written by this call. */
    long UnLZFU();
    /* Finished - whether the raw size has been written. */
    bool Finished() const { return m_nFlushed >= m_nRawSize; }

private:
    enum State { READY = 0, DONE = 4 };

    bool GetByte(unsigned char &c);
    bool GetSeqDWord(uint32_t &value);
    bool InputSeek(long position);
    bool Flush(int count);

    joxsdk::IJOXStreamTransport *m_pInput;
    ByteStreamTransport *m_pOutput;
    long m_nStart = 0;
    long m_nEnd = 0;
    unsigned long m_nRemaining = 0;
    unsigned long m_nRawSize = 0;
    unsigned long m_nFlushed = 0;
    bool m_bEndOfInput = false;
    State m_state = DONE;
    unsigned char m_dictionary[kDictionarySize];
    // Input is read ahead in blocks, never beyond the compressed data.
    unsigned char m_block[4096];
    long m_nBlockUsed = 0;
    long m_nBlockFill = 0;
};

}  // namespace tnef

#endif
