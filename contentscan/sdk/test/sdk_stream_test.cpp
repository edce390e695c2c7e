// JOXFileStreamTransport, CopyData and the character iterators.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "JOXFileStreamTransport.h"
#include "JOXStreamIterator.h"
#include "support/MemoryStream.h"

using joxsdk::IJOXStreamTransport;
using joxsdk::JOXCharStreamIterator;
using joxsdk::JOXFileStreamTransport;
using joxsdk::JOXWideCharStreamIterator;
using joxsdk::StreamBuffer;

namespace {

// Each test gets a fresh temporary directory; Make writes its bytes in binary mode so they reach
// the file unchanged.
class FileStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/sdk_stream_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Make(const std::string &name, const std::string &bytes)
    {
        std::string path = (m_dir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::filesystem::path m_dir;
};

}  // namespace

TEST_F(FileStream, ReadOnlyModeRefusesWrites)
{
    // The leading 0xFF checks that get yields it as an unsigned byte.
    JOXFileStreamTransport t(Make("a", std::string("\xFFxy", 3)).c_str(), JOXFileStreamTransport::OPEN_READ);
    ASSERT_TRUE(t.IsOpen());
    EXPECT_TRUE(t.IsReadOnly());
    unsigned char c = 0;
    ASSERT_TRUE(t.get(c));
    EXPECT_EQ(c, 0xFF);
    // In read mode put fails, write writes nothing and seteof fails; tell stays 1 from the single
    // get, and size stays 3.
    EXPECT_FALSE(t.put('a'));
    const unsigned char buf[2] = {'a', 'b'};
    EXPECT_EQ(t.write(buf, 2), 0);
    EXPECT_FALSE(t.seteof());
    EXPECT_EQ(t.size(), 3);
    EXPECT_EQ(t.tell(), 1);
}

TEST_F(FileStream, SeteofCutsAtThePosition)
{
    std::string path = Make("b", std::string(100, 'x'));
    JOXFileStreamTransport t(path.c_str(), JOXFileStreamTransport::OPEN_READWRITE);
    // seteof cuts the file at the current position 10, which stays; the disk file is 10 bytes
    // after close.
    ASSERT_TRUE(t.seek(10));
    EXPECT_TRUE(t.seteof());
    EXPECT_EQ(t.tell(), 10);
    EXPECT_EQ(t.size(), 10);
    t.close();
    EXPECT_EQ(std::filesystem::file_size(path), 10u);
}

TEST_F(FileStream, ClosedAndMissingFiles)
{
    // With no path the object stays closed: reads and seeks fail, tell is -1 and size 0.
    JOXFileStreamTransport none(nullptr, JOXFileStreamTransport::OPEN_READ);
    EXPECT_FALSE(none.IsOpen());
    unsigned char c;
    EXPECT_FALSE(none.get(c));
    EXPECT_EQ(none.tell(), -1);
    EXPECT_EQ(none.size(), 0);
    EXPECT_FALSE(none.seek(0));
    // READWRITE does not create a missing file; CREATE does, and open on an object already open
    // fails.
    JOXFileStreamTransport missing((m_dir / "missing").c_str(), JOXFileStreamTransport::OPEN_READWRITE);
    EXPECT_FALSE(missing.IsOpen());
    JOXFileStreamTransport created((m_dir / "new").c_str(), JOXFileStreamTransport::OPEN_CREATE);
    ASSERT_TRUE(created.IsOpen());
    EXPECT_FALSE(created.open((m_dir / "other").c_str(), JOXFileStreamTransport::OPEN_CREATE));
}

TEST_F(FileStream, CreateModeRefusesALinkAtTheName)
{
    std::string victim = Make("victim", "keep me");
    std::filesystem::create_symlink(victim, m_dir / "link");
    // CREATE refuses a name that is a symbolic link, and the 7-byte target is untouched.
    JOXFileStreamTransport t((m_dir / "link").c_str(), JOXFileStreamTransport::OPEN_CREATE);
    EXPECT_FALSE(t.IsOpen());
    EXPECT_EQ(std::filesystem::file_size(victim), 7u);
}

TEST_F(FileStream, CopyDataReplacesTheContent)
{
    JOXFileStreamTransport dest(Make("d", std::string(5000, 'o')).c_str(),
                                JOXFileStreamTransport::OPEN_READWRITE);
    MemoryStream empty;
    // An empty source fails and the destination keeps its 5000 bytes.
    EXPECT_FALSE(dest.CopyData(empty));
    EXPECT_EQ(dest.size(), 5000);
    std::string payload(3000, 'n');
    payload[2999] = 'z';
    MemoryStream source(payload, IJOXStreamTransport::RB_BINARY);
    source.seek(100);  // CopyData starts from the beginning
    // The 5000-byte destination shrinks to the source's 3000 and takes its recommended base; the
    // final 'z' shows the tail was copied.
    ASSERT_TRUE(dest.CopyData(source));
    EXPECT_EQ(dest.size(), 3000);
    EXPECT_EQ(dest.GetRecommendedBase(), IJOXStreamTransport::RB_BINARY);
    dest.seek(2999);
    unsigned char c = 0;
    ASSERT_TRUE(dest.get(c));
    EXPECT_EQ(c, 'z');
}

TEST(SdkStreamIterator, WideGetReadsSixteenBitUnits)
{
    // Four bytes give size 1 because size counts 4-byte characters, yet get reads 2-byte
    // little-endian units: 'A', 'B', then end.
    MemoryStream s(std::string("\x41\x00\x42\x00", 4));
    JOXWideCharStreamIterator it(s);
    EXPECT_TRUE(it.IsWide());
    EXPECT_EQ(it.size(), 1);
    wchar_t c = 0;
    ASSERT_TRUE(it.get(c));
    EXPECT_EQ(c, L'A');
    ASSERT_TRUE(it.get(c));
    EXPECT_EQ(c, L'B');
    EXPECT_FALSE(it.get(c));
}

TEST(SdkStreamIterator, WideReadWriteUseWholeCharacters)
{
    MemoryStream s;
    JOXWideCharStreamIterator it(s);
    const wchar_t text[] = L"x\u20ACy";
    // Three characters take 12 bytes; tell and seek count whole characters, so seek(1) lands at
    // byte 4.
    EXPECT_EQ(it.write(text, 3), 3);
    EXPECT_EQ(s.size(), 12);
    EXPECT_EQ(it.tell(), 3);
    ASSERT_TRUE(it.seek(1));
    wchar_t back[2] = {0, 0};
    EXPECT_EQ(it.read(back, 2), 2);
    EXPECT_EQ(back[0], L'\u20AC');
    EXPECT_EQ(back[1], L'y');
}

TEST(SdkStreamIterator, ReadBufferKeepsThePosition)
{
    // Copied into the window, or pointed at in the transport's memory.
    for (bool inPlace : {false, true}) {
        std::string bytes(10000, 'a');
        bytes[4096] = 'B';
        MemoryStream s(bytes);
        s.SetInPlace(inPlace);
        JOXCharStreamIterator it(s);
        EXPECT_FALSE(it.IsWide());
        // Windows are aligned to 4096: position 5000 gives start 4096 and count 4096, with the
        // cursor at the window start where 'B' is, and the iterator's own position stays 77.
        it.seek(77);
        auto window = std::make_unique<StreamBuffer<char>>();
        EXPECT_EQ(window->m_nCount, 0);
        ASSERT_TRUE(it.ReadBuffer(*window, 5000));
        EXPECT_EQ(window->m_nStart, 4096);
        EXPECT_EQ(window->m_nCount, 4096);
        EXPECT_EQ(window->m_pCursor[0], 'B');
        long size = 0;
        // In-place mode is switched on briefly so ContiguousBytes gives the memory address; the
        // cursor points into that memory only when the iterator ran in place.
        s.SetInPlace(true);
        EXPECT_EQ(window->m_pCursor == reinterpret_cast<const char *>(s.ContiguousBytes(size)) + 4096,
                  inPlace);
        s.SetInPlace(inPlace);
        EXPECT_EQ(it.tell(), 77);
        // Position 9999 gives start 8192 with the 1808 remaining bytes; 20000 is past the end and
        // yields an empty window, yet the call still succeeds.
        ASSERT_TRUE(it.ReadBuffer(*window, 9999));
        EXPECT_EQ(window->m_nStart, 8192);
        EXPECT_EQ(window->m_nCount, 10000 - 8192);
        ASSERT_TRUE(it.ReadBuffer(*window, 20000));
        EXPECT_EQ(window->m_nCount, 0);

        // Wide windows count 32-bit characters either way.
        MemoryStream w(std::wstring(5000, L'x') + L"\u0416");
        w.SetInPlace(inPlace);
        JOXWideCharStreamIterator wide(w);
        auto wideWindow = std::make_unique<StreamBuffer<wchar_t>>();
        // For 5001 wide characters, position 4500 gives start 4096 and count 905, the last at
        // index 904 being U+0416.
        ASSERT_TRUE(wide.ReadBuffer(*wideWindow, 4500));
        EXPECT_EQ(wideWindow->m_nStart, 4096);
        EXPECT_EQ(wideWindow->m_nCount, 5001 - 4096);
        EXPECT_EQ(wideWindow->m_pCursor[5000 - 4096], L'\u0416');
    }
}

TEST(SdkStreamIterator, WidePutWritesASixteenBitUnit)
{
    MemoryStream s;
    JOXWideCharStreamIterator it(s);
    // Only the low 16 bits, 0x2345, are written, little-endian as 45 23.
    ASSERT_TRUE(it.put(static_cast<wchar_t>(0x12345)));
    EXPECT_EQ(s.Bytes(), std::string("\x45\x23", 2));
    // Once the stream is read-only, put fails.
    s.SetReadOnly(true);
    EXPECT_FALSE(it.put(L'a'));
}

TEST(SdkStreamIterator, NarrowIteratorForwards)
{
    MemoryStream s("abc");
    JOXCharStreamIterator it(s);
    char c = 0;
    ASSERT_TRUE(it.get(c));
    EXPECT_EQ(c, 'a');
    // put at 2 overwrites 'c', keeping size 3; seteof at 1 then leaves "a".
    ASSERT_TRUE(it.seek(2));
    EXPECT_TRUE(it.put('Z'));
    EXPECT_EQ(it.size(), 3);
    ASSERT_TRUE(it.seek(1));
    EXPECT_TRUE(it.seteof());
    EXPECT_EQ(s.Bytes(), "a");
}

TEST(SdkStreamTransport, CopyDataFailsOnAShortWrite)
{
    MemoryStream dest("keep");
    dest.SetReadOnly(true);
    MemoryStream source("new content");
    // A read-only destination makes CopyData fail with its content unchanged.
    EXPECT_FALSE(dest.CopyData(source));
    EXPECT_EQ(dest.Bytes(), "keep");
}
