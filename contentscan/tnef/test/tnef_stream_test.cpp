// The in-memory byte stream and the compressed-RTF decoder.
#include <gtest/gtest.h>

#include <string>

#include "ByteStreamTransport.h"
#include "LZRTFStream.h"
#include "TNEFBuilder.h"
#include "support/MemoryStream.h"

using joxsdk::IJOXStreamTransport;

using tnef::ByteStreamTransport;
using tnef::LZRTFStream;
using tnefbuild::u32;

namespace {

// Copies the stream's whole content from its start up to its size, wherever the read position
// stands.
std::string Contents(ByteStreamTransport &stream)
{
    return std::string(stream.Data(), static_cast<size_t>(stream.size()));
}

/* Decode - run the decoder over bytes placed after some leading noise. */
std::string Decode(const std::string &compressed, long length = -1)
{
    // Five bytes of noise come before the data and the input is left at offset 5, so the decoder
    // must read from the input's current position and not from offset 0.
    MemoryStream input("noise" + compressed);
    input.seek(5);
    ByteStreamTransport output;
    // The length defaults to the whole compressed string; a shorter value is passed only to test a
    // length that disagrees with the header.
    LZRTFStream decoder(&input, length < 0 ? static_cast<long>(compressed.size()) : length, &output);
    decoder.UnLZFU();
    output.seteof();
    return Contents(output);
}

/* Lzfu - a header and a body. */
std::string Lzfu(const std::string &body, uint32_t rawSize, uint32_t type = LZRTFStream::kTypeCompressed)
{
    // Header fields in order: the compressed size, which counts the body plus the twelve bytes
    // that follow the size field (a 9-byte body gives 21), then the raw size, the type and a zero
    // CRC field that the decodes below still accept.
    return u32(static_cast<uint32_t>(body.size() + 12)) + u32(rawSize) + u32(type) + u32(0) + body;
}

}  // namespace

// 1000 bytes written leave a capacity of 1200, a fifth more than the data. A seek may land exactly
// on the end but not past it or before the start, and a refused seek leaves the position at 1000.
// get at the end fails, while put at the end appends a byte that can then be read back.
TEST(ByteStream, GrowsByAFifthAndSeeksUpToTheEnd)
{
    ByteStreamTransport stream;
    std::string bytes(1000, 'x');
    EXPECT_EQ(stream.write(reinterpret_cast<const unsigned char *>(bytes.data()), 1000), 1000);
    EXPECT_EQ(stream.size(), 1000);
    EXPECT_EQ(stream.Capacity(), 1200u);
    EXPECT_TRUE(stream.seek(1000));
    EXPECT_FALSE(stream.seek(1001));
    EXPECT_FALSE(stream.seek(-1));
    EXPECT_EQ(stream.tell(), 1000);
    unsigned char c = 0;
    EXPECT_FALSE(stream.get(c));
    EXPECT_TRUE(stream.put(0xFF));
    EXPECT_TRUE(stream.seek(1000));
    EXPECT_TRUE(stream.get(c));
    EXPECT_EQ(c, 0xFF);
}

// Cutting the size from 100 to 10 moves a position of 50 back to 10, the new end.
TEST(ByteStream, SetSizeCutsAndPullsThePositionBack)
{
    ByteStreamTransport stream;
    std::string bytes(100, 'a');
    stream.write(reinterpret_cast<const unsigned char *>(bytes.data()), 100);
    stream.seek(50);
    EXPECT_TRUE(stream.setsize(10));
    EXPECT_EQ(stream.size(), 10);
    EXPECT_EQ(stream.tell(), 10);
    EXPECT_TRUE(stream.clear());
    EXPECT_EQ(stream.size(), 0);
}

// Every call that writes, resizes or copies fails once the stream is read-only, but the earlier
// three bytes can still be read.
TEST(ByteStream, ReadOnlyRefusesEveryChangeAndStillReads)
{
    ByteStreamTransport stream;
    stream.write(reinterpret_cast<const unsigned char *>("abc"), 3);
    stream.seek(0);
    stream.SetReadOnly(true);
    MemoryStream source("xyz");
    EXPECT_FALSE(stream.put('x'));
    EXPECT_EQ(stream.write(reinterpret_cast<const unsigned char *>("x"), 1), 0);
    EXPECT_FALSE(stream.seteof());
    EXPECT_FALSE(stream.setsize(1));
    EXPECT_FALSE(stream.clear());
    EXPECT_FALSE(stream.CopyData(source, 0, 3));
    unsigned char buffer[8];
    EXPECT_EQ(stream.read(buffer, 8), 3);
    EXPECT_EQ(Contents(stream), "abc");
}

TEST(ByteStream, SliceCopyTakesWhatTheSourceHas)
{
    std::string bytes;
    // Byte values come from i * 7 truncated to char, so they cover the whole byte range, zero
    // included, and the copy must be byte-exact.
    for (int i = 0; i < 1200; ++i)
        bytes.push_back(static_cast<char>(i * 7));
    MemoryStream source(bytes, IJOXStreamTransport::RB_BINARY);
    ByteStreamTransport stream;
    // 1500 bytes asked from offset 100 of 1200 gives the 1100 that remain, and the copy still
    // reports success.
    EXPECT_TRUE(stream.CopyData(source, 100, 1500));
    EXPECT_EQ(Contents(stream), bytes.substr(100));
    EXPECT_EQ(stream.GetRecommendedBase(), IJOXStreamTransport::RB_BINARY);

    ByteStreamTransport exact;
    EXPECT_TRUE(exact.CopyData(source, 1000, 150));
    EXPECT_EQ(Contents(exact), bytes.substr(1000, 150));
    ByteStreamTransport past;
    // An offset past the source's end copies nothing and fails.
    EXPECT_FALSE(past.CopyData(source, 5000, 10));
}

TEST(CompressedRtf, DecodesThePublishedExample)
{
    // The worked example of the format: literals, a reference into the
    // preset dictionary and the end marker.
    const unsigned char sample[] = {
        0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1, 0xc5, 0xc7, 0xa7, 0x03,
        0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32, 0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65,
        0x6c, 0x09, 0x00, 0x20, 0x62, 0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0};
    std::string compressed(reinterpret_cast<const char *>(sample), sizeof sample);
    EXPECT_EQ(Decode(compressed), "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n");
}

TEST(CompressedRtf, OverlappingReferenceRepeatsTheLastBytes)
{
    // Literals "AB" at output 0 and 1, then a reference to output 0
    // (offset 207) of length 7: the copy reads what it writes.
    std::string body = std::string(1, '\x04') + "AB" + std::string{'\x0C', '\xF5'};
    // Flag byte 0x04 read from its low bit marks two literals and then a reference. The reference
    // 0x0CF5 holds offset 0x0CF = 207, the dictionary slot of output 0, and length 5 + 2 = 7, so
    // seven bytes copied from one position that is always two behind give "ABABABA".
    EXPECT_EQ(Decode(Lzfu(body, 9)), "ABABABABA");
}

TEST(CompressedRtf, RawSizeAndDataEndBoundTheOutput)
{
    // A zero flag byte marks the eight bytes that follow as literals.
    std::string body = std::string(1, '\x00') + "abcdefgh";
    EXPECT_EQ(Decode(Lzfu(body, 5)), "abcde");       // raw size reached inside the data
    EXPECT_EQ(Decode(Lzfu(body, 100)), "abcdefgh");  // data ends first
    // The raw size reached within a window that has not wrapped.
    std::string many = "";
    std::string expected;
    // Each of the 700 groups is a zero flag byte and eight literal letters that cycle through 'a'
    // + (group + i) % 26, giving 5600 output bytes in all. Raw size 5000 stops the decoder inside
    // the data, while 9000 lets the data run out first.
    for (int group = 0; group < 700; ++group) {
        many += '\x00';
        for (int i = 0; i < 8; ++i) {
            char c = static_cast<char>('a' + (group + i) % 26);
            many += c;
            expected += c;
        }
    }
    EXPECT_EQ(Decode(Lzfu(many, 5000)), expected.substr(0, 5000));
    EXPECT_EQ(Decode(Lzfu(many, 9000)), expected);
}

TEST(CompressedRtf, OtherTypesAndBadSizesDecodeNothing)
{
    std::string body = std::string(1, '\x00') + "abcdefgh";
    // Only the compressed type is decoded; any other type value yields no output.
    EXPECT_EQ(Decode(Lzfu(body, 8, 0x414C454D)), "");  // "MELA": stored uncompressed
    EXPECT_EQ(Decode(Lzfu(body, 8, 0x12345678)), "");
    // A size field of 12 claims an empty body while nine body bytes follow (Lzfu would write 21).
    // A size of 500 claims more bytes than exist. Both are refused.
    std::string small = u32(12) + u32(8) + u32(LZRTFStream::kTypeCompressed) + u32(0) + body;
    EXPECT_EQ(Decode(small), "");
    std::string large = u32(500) + u32(8) + u32(LZRTFStream::kTypeCompressed) + u32(0) + body;
    EXPECT_EQ(Decode(large), "");
    // A length shorter than the header claims also decodes nothing.
    EXPECT_EQ(Decode(Lzfu(body, 8), 15), "");
}
