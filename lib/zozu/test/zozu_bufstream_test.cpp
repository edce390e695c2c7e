// BufStream: memory cache, spill file, positions, expected size, and the
// spill file's refusal to reuse a name that someone else holds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Reporter.h"
#include "zozu/BufStream.h"
#include "zozu/logging.h"

using evrep::AbstractReporter;
using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::Reporter;

namespace fs = std::filesystem;
using zozu::BufStream;

namespace {
// Filled by the RVSendLog and Reporter replacements below; SetUp clears both, so each test sees
// only its own entries.
std::vector<std::string> g_logs;
std::vector<int> g_events;

// Keeps only each event's id; the tests only check whether any event was raised.
struct Capture : AbstractReporter {
    void report(const GW_EVENT &e) override { g_events.push_back(e.m_EventID); }
};
}  // namespace

// Supplied by this test so the events BufStream raises go to Capture.
AbstractReporter *Reporter::makeInstance()
{
    return new Capture;
}

// Formats the message as the caller would have it and keeps it, cut at 2047 characters, for the
// tests to match against.
void zozu::RVSendLog(EVENT_T, const char *msg, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, msg);
    vsnprintf(buf, sizeof buf, msg, ap);
    va_end(ap);
    g_logs.emplace_back(buf);
}

namespace {

// The whole file as bytes; a missing file gives an empty string.
std::string file_bytes(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Byte i is (i*31 + seed) mod 256, e.g. seed 7 gives 7, 38, 69; different seeds let a test tell
// which content landed where.
std::vector<unsigned char> pattern(size_t n, unsigned seed = 7)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>((i * 31 + seed) & 0xff);
    return v;
}

class ZozuBufStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zozu-buf-XXXXXX";
        // Each test gets its own directory, removed with its contents in TearDown.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        g_logs.clear();
        g_events.clear();
        // Set for each test and put back to 0 in TearDown.
        ErrorMode = 1;
    }
    void TearDown() override
    {
        ErrorMode = 0;
        fs::remove_all(dir);
    }
    std::string path(const char *name) const { return (dir / name).string(); }
    fs::path dir;
};

}  // namespace

TEST_F(ZozuBufStream, SpillsPastTheCacheAndReadsBackAcrossTheBoundary)
{
    std::string spill = path("JOXPDa.bin");
    auto data = pattern(1500);
    {
        BufStream b(0);
        // A limit below 1024 is raised to 1024, as the next expectation shows.
        b.setMaxSize(100);
        EXPECT_EQ(b.getMaxSize(), 1024);
        b.open(spill.c_str(), 0, 0);
        b.setMaxSize(4096);  // too late: the cache exists
        EXPECT_FALSE(fs::exists(spill)) << "small contents never touch the disk";
        b.write(data.data(), 1000);
        EXPECT_FALSE(fs::exists(spill));
        // The cache holds 1024 bytes, so 1000 + 500 = 1500 leaves 476 for the spill file, which is
        // created only now and is readable and writable by its owner alone.
        b.write(data.data() + 1000, 500);
        EXPECT_FALSE(b.fail());
        // pcount counts only the last write, 500, while getSize covers the whole content.
        EXPECT_EQ(b.pcount(), 500);
        EXPECT_EQ(b.getSize(), 1500);
        ASSERT_TRUE(fs::exists(spill));
        EXPECT_EQ(fs::file_size(spill), 476u);
        EXPECT_EQ(fs::status(spill).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);

        std::vector<unsigned char> back(1500);
        // Reading all 1500 bytes joins cache and spill file back in order.
        b.seekg(0);
        b.read(back.data(), 1500);
        EXPECT_FALSE(b.fail());
        EXPECT_EQ(b.gcount(), 1500);
        EXPECT_EQ(back, data);

        // A second content under another name reuses the same spill file.
        b.close();
        // The spill file keeps its first name; the new name is never created on disk.
        b.open(path("other").c_str(), 0, 0);
        EXPECT_EQ(b.getSize(), 0);
        auto second = pattern(1100, 99);
        b.write(second.data(), 1100);
        EXPECT_FALSE(fs::exists(path("other")));
        // 1100 - 1024 = 76 bytes spill, written from the start of the existing file over the first
        // content's bytes.
        EXPECT_EQ(file_bytes(spill).substr(0, 76), std::string(second.begin() + 1024, second.end()));
        // A 100-byte read at 1000 crosses from the cache (1000..1023) into the spill file
        // (1024..1099).
        b.seekg(1000);
        b.read(back.data(), 100);
        EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + 100),
                  std::vector<unsigned char>(second.begin() + 1000, second.end()));
    }
    EXPECT_FALSE(fs::exists(spill)) << "the destructor removes the spill file";
}

TEST_F(ZozuBufStream, ExpectedSizeCapsWritingAndSetsTheEndMark)
{
    BufStream b;
    b.open(path("x").c_str(), 0, 0);
    auto data = pattern(15);
    // An expected size of 10 caps the content: of 15 bytes only 10 are taken and the end mark is
    // set; a further write takes nothing and is not a failure.
    b.setSize(10);
    EXPECT_EQ(b.getSize(), 10);
    b.write(data.data(), 15);
    EXPECT_EQ(b.pcount(), 10);
    EXPECT_TRUE(b.GetEOF());
    b.write(data.data(), 5);
    EXPECT_EQ(b.pcount(), 0);
    EXPECT_FALSE(b.fail());
    b.ClearEOF();
    EXPECT_FALSE(b.SizeFixed());
}

TEST_F(ZozuBufStream, PositionsAndPartialReads)
{
    BufStream b;
    b.open(path("y").c_str(), 0, 0);
    auto data = pattern(20);
    b.write(data.data(), 20);
    unsigned char out[10];
    // Position 16 of 20 leaves 4 bytes, so a read of 10 fails with a count of 4.
    b.seekg(b.getSize() - 4);
    b.read(out, 10);
    EXPECT_TRUE(b.fail());
    EXPECT_EQ(b.gcount(), 4);
    EXPECT_EQ(out[0], data[16]);

    b.seekg(0);
    // A move before the start fails and leaves the position at 0; end minus 5 then gives 20 - 5 =
    // 15.
    b.seekg(-1, std::ios::cur);
    EXPECT_TRUE(b.fail());
    EXPECT_EQ(b.tellg(), 0);
    b.seekg(-5, std::ios::end);
    EXPECT_FALSE(b.fail());
    EXPECT_EQ(b.tellg(), 15);

    // Writing 5 bytes at 30 makes the size 35; position 36 is past that end, so the read fails
    // with nothing, and a null buffer fails as well.
    b.seekp(30);
    b.write(data.data(), 5);
    EXPECT_EQ(b.getSize(), 35) << "a write past the end grows the content";
    b.seekg(36);
    b.read(out, 1);
    EXPECT_TRUE(b.fail());
    EXPECT_EQ(b.gcount(), 0);
    b.read(nullptr, 1);
    EXPECT_TRUE(b.fail());
}

TEST_F(ZozuBufStream, ReadPastCacheWithoutSpillFileFails)
{
    BufStream b;
    b.setMaxSize(1024);
    b.open(path("z").c_str(), 0, 0);
    // setSize claims 2000 bytes with nothing written: the 1024 cache bytes read back, the other
    // 2000 - 1024 = 976 are missing, which is logged and raised as an event.
    b.setSize(2000);
    unsigned char out[2000];
    b.read(out, 2000);
    EXPECT_TRUE(b.fail());
    EXPECT_EQ(b.gcount(), 1024);
    ASSERT_FALSE(g_logs.empty());
    EXPECT_EQ(g_logs.back(), "Error: No data in temp file - need 976 bytes");
    EXPECT_FALSE(g_events.empty());
}

// The cache grows as content arrives, and a later BufStream of the same
// thread may reuse its memory: bytes a content never wrote read as zeros,
// never as what an earlier content left there.
TEST_F(ZozuBufStream, UnwrittenBytesReadAsZerosAcrossGrowthAndReuse)
{
    // The first content fills 300000 bytes in 1000-byte writes so the cache has to grow many times
    // before the second content reuses it.
    const std::vector<unsigned char> zeros(300000, 0);
    {
        BufStream first;
        first.setMaxSize(1 << 20);
        first.open(path("a").c_str(), 0, 0);
        auto secret = pattern(300000, 3);
        for (size_t at = 0; at < secret.size(); at += 1000)
            first.write(secret.data() + at, 1000);  // many small blocks: the cache grows
        std::vector<unsigned char> back(secret.size());
        first.seekg(0);
        first.read(back.data(), static_cast<int>(back.size()));
        EXPECT_EQ(back, secret);
    }
    BufStream second;
    second.setMaxSize(1 << 20);
    second.open(path("b").c_str(), 0, 0);
    auto head = pattern(100, 9);
    second.write(head.data(), 100);
    second.setSize(300000);  // longer than what was written
    std::vector<unsigned char> back(300000, 0xff);
    second.seekg(0);
    // Bytes 100..299999 were never written by this content and must read as zero, not as the first
    // content's pattern.
    second.read(back.data(), 300000);
    EXPECT_FALSE(second.fail());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), back.begin()));
    EXPECT_TRUE(std::equal(back.begin() + 100, back.end(), zeros.begin() + 100));
}

// A name that is already taken is never opened: not a stale file, not a
// link that points at someone else's file.
TEST_F(ZozuBufStream, TakenSpillNameGetsANewFileAndLeavesTheOldAlone)
{
    // The same run for an ordinary file and for a symbolic link sitting on the spill name; either
    // way the victim must keep its bytes.
    struct Case {
        const char *label;
        bool link;
    } cases[] = {{"stale file", false}, {"planted link", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string victim = path("victim");
        std::string spill = path(c.link ? "JOXPDlink" : "JOXPDfile");
        {
            std::ofstream(victim, std::ios::binary) << "precious";
        }
        if (c.link)
            fs::create_symlink(victim, spill);
        else
            fs::copy_file(victim, spill);
        g_logs.clear();
        {
            BufStream b;
            b.setMaxSize(1024);
            b.open(spill.c_str(), 0, 0);
            auto data = pattern(2048);
            // 2048 bytes against a 1024-byte cache force a spill, so the taken name is met during
            // this write.
            b.write(data.data(), 2048);
            EXPECT_FALSE(b.fail());
            EXPECT_EQ(file_bytes(victim), "precious");
            if (!c.link) {
                EXPECT_EQ(file_bytes(spill), "precious");
            }
            ASSERT_FALSE(g_logs.empty());
            // The log gives the taken name followed by a dot, the start of the new name chosen
            // instead.
            EXPECT_NE(g_logs.back().find("temp file exists - using new name " + spill + "."),
                      std::string::npos)
                << g_logs.back();
            std::vector<unsigned char> back(2048);
            b.seekg(0);
            b.read(back.data(), 2048);
            EXPECT_EQ(back, data);
        }
        EXPECT_EQ(file_bytes(victim), "precious");
        // Only the victim and the name holder remain: our own file is gone.
        size_t n = 0;
        // rfind(prefix, 0) == 0 tests whether a name starts with the prefix; once the stream is
        // gone only the planted name should.
        for (auto &e : fs::directory_iterator(dir))
            n += e.path().filename().string().rfind(c.link ? "JOXPDlink" : "JOXPDfile", 0) == 0;
        EXPECT_EQ(n, 1u);
        fs::remove(spill);
        fs::remove(victim);
    }
}

TEST_F(ZozuBufStream, UnwritableDirectoryFailsTheWrite)
{
    BufStream b;
    b.setMaxSize(1024);
    // The spill directory does not exist: the cache takes 1024 bytes, the spill file cannot be
    // opened, and the write fails with pcount 1024.
    b.open(path("missing/dir/file").c_str(), 0, 0);
    auto data = pattern(1500);
    b.write(data.data(), 1500);
    EXPECT_TRUE(b.fail());
    EXPECT_EQ(b.pcount(), 1024);
    ASSERT_FALSE(g_logs.empty());
    EXPECT_NE(g_logs.back().find("Unable to open temp file"), std::string::npos);
}

TEST_F(ZozuBufStream, NamesAreCopiedWithinBounds)
{
    BufStream b;
    // With no name set the copying getter gives null.
    EXPECT_EQ(b.getName(), nullptr);
    b.setName("/tmp/abcdef.txt");
    char small[5];
    // The bounded copy keeps size - 1 characters and terminates them, so 5 bytes hold "/tmp".
    EXPECT_STREQ(b.getName(small, sizeof small), "/tmp");
    // Without a buffer the name comes back as a heap copy that the caller frees.
    char *copy = b.getName();
    EXPECT_STREQ(copy, "/tmp/abcdef.txt");
    free(copy);
}
