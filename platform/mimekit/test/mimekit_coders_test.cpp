// Coders whose inputs carry their own lengths (BinHex, AppleSingle and
// AppleDouble): forged lengths are refused; well-formed files come back
// whole.  Python's coders check the rest (test_mimekit_oracle.py).
#include <gtest/gtest.h>

#include <string>

#include "mimekit/DwCoders.h"
#include "mimekit_print.h"

using namespace mimekit;

namespace {

// Writes v big-endian, most significant byte first, so 0x00020000 becomes the bytes 00 02 00 00.
void put32(std::string &s, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
}

/* appleFile - an AppleSingle/AppleDouble file of the given entries. */
std::string appleFile(uint32_t magic, const std::vector<std::pair<uint32_t, std::string>> &entries,
                      uint32_t forgedLength = 0)
{
    // The header is magic (4), version (4), 16 filler bytes and a 2-byte entry count, 26 bytes in
    // all, followed by one 12-byte descriptor (id, offset, length) per entry and then the entry
    // bytes in order.
    std::string s;
    put32(s, magic);
    put32(s, 0x00020000);
    s.append(16, '\0');
    // The count's high byte is always 0 and the low byte is entries.size(), so this helper can
    // describe at most 255 entries.
    s += static_cast<char>(0);
    s += static_cast<char>(entries.size());
    // The first entry's bytes start right after the descriptors: with three entries, 26 + 12 * 3 =
    // 62.
    uint32_t offset = static_cast<uint32_t>(26 + 12 * entries.size());
    std::string data;
    for (const auto &[id, bytes] : entries) {
        put32(s, id);
        put32(s, offset);
        // A nonzero forgedLength replaces every declared length, while offsets still advance by
        // the true sizes, so the layout stays right and only the lengths lie.
        put32(s, forgedLength ? forgedLength : static_cast<uint32_t>(bytes.size()));
        offset += static_cast<uint32_t>(bytes.size());
        data += bytes;
    }
    return s + data;
}

}  // namespace

TEST(DwAppleFile, SingleAndDoubleDecode)
{
    DwAppleFile single;
    // Entry ids 3, 2 and 1 are expected back as file name, resource fork and data fork, whatever
    // order they are stored in.
    single.SetPackedChars(DwString(appleFile(0x00051600, {{3, "name.txt"}, {2, "RSRC"}, {1, "data fork"}})));
    ASSERT_EQ(single.Decode(), 0);
    EXPECT_FALSE(single.IsAppleDouble());
    EXPECT_EQ(single.DataFork(), "data fork");
    EXPECT_EQ(single.ResourceFork(), "RSRC");
    EXPECT_EQ(single.FileName(), "name.txt");

    DwAppleFile dbl;
    dbl.SetPackedChars(DwString(appleFile(0x00051607, {{2, "RSRC"}})));
    ASSERT_EQ(dbl.Decode(), 0);
    EXPECT_TRUE(dbl.IsAppleDouble());
    // An AppleDouble file that carries only a resource entry decodes with an empty data fork.
    EXPECT_TRUE(dbl.DataFork().empty());
}

TEST(DwAppleFile, ForgedHeadersAreRefused)
{
    std::string good = appleFile(0x00051600, {{1, "data"}});
    std::string badMagic = good;
    // Byte 3 is the magic's last byte, so the magic becomes 0x00051601.
    badMagic[3] = 0x01;
    std::string manyEntries = good;
    // Bytes 24 and 25 hold the entry count; 0x7f7f declares 32639 descriptors in a 42-byte file.
    manyEntries[24] = '\x7f';
    manyEntries[25] = '\x7f';
    // The 0xfffffff0 length added to the entry's offset 38 wraps a 32-bit sum to 22, and the
    // 20-byte prefix ends before the entry count.
    for (const std::string &bad :
         {badMagic, manyEntries, appleFile(0x00051600, {{1, "data"}}, 0xfffffff0u), good.substr(0, 20)}) {
        DwAppleFile f;
        f.SetPackedChars(DwString(bad));
        EXPECT_EQ(f.Decode(), -1);
    }
}

TEST(DwBinhex, RoundTripKeepsEveryField)
{
    // The explicit length of 31 keeps the 0x90 bytes, and the 16-byte run of 'a' gives the encoder
    // repeated bytes.
    DwString data("\x90\x90 runs: aaaaaaaaaaaaaaaa \x90 end", 31);
    DwBinhex out;
    out.SetFileName("report.doc");
    out.SetFileType("WDBN");
    out.SetFileCreator("MSWD");
    out.SetFlags(0x0100);
    out.SetDataFork(data);
    out.SetResourceFork(DwString(300, 'r'));
    out.Encode();
    DwBinhex in;
    in.SetBinhexChars(out.BinhexChars());
    ASSERT_EQ(in.Decode(), 0);
    EXPECT_EQ(in.FileName(), "report.doc");
    EXPECT_EQ(in.FileType(), "WDBN");
    EXPECT_EQ(in.FileCreator(), "MSWD");
    EXPECT_EQ(in.Flags(), 0x0100);
    EXPECT_EQ(in.DataFork(), data);
    EXPECT_EQ(in.ResourceFork(), DwString(300, 'r'));
}

TEST(DwBinhex, ARunMarkerWithNothingBeforeItIsRefused)
{
    // 0x90 0x05 as the first bytes: "!" maps to 0, so build the 6-bit text
    // by hand: bytes 90 05 00 -> 100100 000000 010100 000000.
    const char *kHqx = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    std::string text = ":";
    // Each value indexes kHqx to pick the character for that 6-bit group.
    for (int v : {36, 0, 20, 0})
        text += kHqx[v];
    text += ":\n";
    DwBinhex in;
    in.SetBinhexChars(DwString(text));
    // With no byte before the run marker there is nothing to repeat, so Decode answers -1.
    EXPECT_EQ(in.Decode(), -1);
}
