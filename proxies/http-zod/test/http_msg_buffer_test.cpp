// DataBuffer, HeaderLine and BufferPool: cursor edits, resizing, and the
// pool's recycling and shrinking.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DataBuffer.h"
#include "Reporter.h"
#include "http_msg_support.h"

using evrep::ErrorMode;
using enum evrep::PropEnum;
using enum evrep::ReportableEvent;

using zod::BufferPool;
using zod::DataBuffer;
using zod::HeaderLine;

namespace {

// fill - a buffer holding text, cursor at 0.
void fill(DataBuffer &b, const std::string &text)
{
    // InsertData returns 0 on success, and an insert at or before the cursor moves the cursor
    // forward, so the cursor is reset to 0 afterwards. The ASSERT inside this void helper ends
    // only the helper, not the calling test.
    ASSERT_EQ(b.InsertData(0, text.data(), static_cast<uint32_t>(text.size())), 0);
    b.SetParseOffset(0);
}

// Copies exactly NumBytesInUse bytes, so embedded zero bytes survive and no terminator is needed.
std::string contents(const DataBuffer &b)
{
    return std::string(b.GetBuffer(), b.NumBytesInUse());
}

TEST(HttpMsgBuffer, NewBufferIsZeroedAndEmpty)
{
    DataBuffer b(64);
    // The whole requested size is allocated at once, yet nothing counts as in use until data is
    // inserted.
    EXPECT_EQ(b.NumBytesAllocated(), 64u);
    EXPECT_EQ(b.NumBytesInUse(), 0u);
    EXPECT_EQ(b.GetParseOffset(), 0u);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(b.GetBuffer()[i], 0);
}

TEST(HttpMsgBuffer, ResizeKeepsContentAndRefusesZero)
{
    DataBuffer b(8);
    fill(b, "abcdefgh");
    // Zero is refused with 1 and leaves the allocation at 8, while the same size or a larger one
    // returns 0 and keeps the bytes.
    EXPECT_EQ(b.SetNumBytesAllocated(0), 1);
    EXPECT_EQ(b.NumBytesAllocated(), 8u);
    EXPECT_EQ(b.SetNumBytesAllocated(8), 0);
    EXPECT_EQ(b.SetNumBytesAllocated(100), 0);
    EXPECT_EQ(contents(b), "abcdefgh");
    b.SetParseOffset(6);
    // Shrinking below the 8 bytes in use drops the tail, and the cursor at 6 must end within the 4
    // bytes left.
    EXPECT_EQ(b.SetNumBytesAllocated(4), 0);  // shrink cuts data and cursor
    EXPECT_EQ(contents(b), "abcd");
    EXPECT_LE(b.GetParseOffset(), b.NumBytesInUse());
}

TEST(HttpMsgBuffer, GetCharSetCharAndScans)
{
    DataBuffer b(32);
    // The explicit length of 12 keeps the zero byte at index 6 and the final 'z' at index 11.
    fill(b, std::string("GET  x\0y \r\nz", 12));
    char c = 0;
    EXPECT_EQ(b.SetChar(&c), 1);  // cursor at 0
    std::string word;
    b.SetParseOffset(0);
    // ReadTo copies bytes up to the first of the given stop characters and leaves the cursor on
    // it, so "GET" yields 3 and the cursor sits at 3 on the first blank.
    EXPECT_EQ(b.ReadTo(" \r\n", word), 3u);
    EXPECT_EQ(word, "GET");
    // Two blanks are skipped, which moves the cursor from 3 to 5.
    EXPECT_EQ(b.SkipChars(' '), 2u);
    EXPECT_EQ(b.IgnoreTo(" \r\n"), 1u);  // stops at the zero byte
    EXPECT_EQ(b.GetParseOffset(), 6u);
    // From the zero byte at 6, the zero byte, 'y', the blank and the CR make 4 bytes, which leaves
    // the cursor at 10 on the LF.
    EXPECT_EQ(b.IgnoreTo('\n'), 4u);
    EXPECT_EQ(b.GetChar(&c), 0);
    EXPECT_EQ(c, '\n');
    char z = 'Z';
    EXPECT_EQ(b.SetChar(&z), 0);
    // GetChar read the LF at 10 and moved the cursor to 11, so SetChar overwrote the 'z' at index
    // 11.
    EXPECT_EQ(b.GetBuffer()[11], 'Z');
    EXPECT_EQ(b.GetChar(&c), 0);
    EXPECT_EQ(b.GetChar(&c), 1);  // at the end
    EXPECT_EQ(b.SetChar(&z), 1);  // no unread byte to overwrite
    // At the end of the data there is nothing left to skip, so the count is 0.
    EXPECT_EQ(b.IgnoreTo('q'), 0u);
}

TEST(HttpMsgBuffer, RemoveDataEdges)
{
    DataBuffer b(16);
    fill(b, "0123456789");
    b.SetParseOffset(8);
    // A zero-length removal succeeds without changing any byte.
    EXPECT_EQ(b.RemoveData(3, 0), 0);
    EXPECT_EQ(contents(b), "0123456789");
    // An offset equal to the 10 bytes in use is refused with 1, and a range running past the end
    // is refused with 2 (here 8 + 3 = 11 > 10).
    EXPECT_EQ(b.RemoveData(10, 1), 1);
    EXPECT_EQ(b.RemoveData(8, 3), 2);
    // Removing "234" before the cursor pulls the cursor back by the 3 removed bytes, from 8 to 5.
    EXPECT_EQ(b.RemoveData(2, 3), 0);
    EXPECT_EQ(contents(b), "0156789");
    EXPECT_EQ(b.GetParseOffset(), 5u);
}

TEST(HttpMsgBuffer, InsertDataAppendsAndGrowsExactly)
{
    DataBuffer b(4);
    fill(b, "abcd");
    b.SetParseOffset(4);
    // An offset past the 4 bytes in use is refused with 1.
    EXPECT_EQ(b.InsertData(5, "x", 1), 1);
    EXPECT_EQ(b.InsertData(4, "ef", 2), 0);  // at the end: append
    // Growth is exact: 4 + 2 = 6, with no slack.
    EXPECT_EQ(b.NumBytesAllocated(), 6u);
    EXPECT_EQ(b.InsertData(1, "XY", 2), 0);
    EXPECT_EQ(contents(b), "aXYbcdef");
    EXPECT_EQ(b.NumBytesAllocated(), 8u);
    // Both inserts were at or before the cursor, so the cursor went from 4 to 6 and then to 8.
    EXPECT_EQ(b.GetParseOffset(), 8u);
}

TEST(HttpMsgBuffer, RemoveEventsReportLengthsNotBytes)
{
    // ErrorMode is held at 1 only while the three failing calls run, and the recorded events are
    // cleared first, so exactly one event per failure is expected.
    ErrorMode = 1;
    ClearEvents();
    DataBuffer b(64);
    fill(b, "Proxy-Authorization: Basic c2VjcmV0\r\n");
    EXPECT_EQ(b.RemoveData(100, 1), 1);
    EXPECT_EQ(b.RemoveData(0, 100), 2);
    EXPECT_EQ(b.InsertData(200, "Secret-Insert", 13), 1);
    ErrorMode = 0;
    auto events = SeenEvents();
    ASSERT_EQ(events.size(), 3u);
    for (auto &e : events) {
        EXPECT_EQ(e.id, EVENT_SYS_ERROR);
        char text[256] = "";
        e.full.m_PropertyBag.Get(EPROP_INDEX, text, sizeof text, "");
        // The event text may carry offsets and lengths, but neither the buffered header value nor
        // the inserted text.
        EXPECT_EQ(std::string(text).find("c2VjcmV0"), std::string::npos);
        EXPECT_EQ(std::string(text).find("Secret"), std::string::npos);
    }
}

TEST(HttpMsgBuffer, HeaderLineMoveStaysInsideBlock)
{
    DataBuffer b(20);
    fill(b, "line one\r\nline 2\r\n");
    HeaderLine l(10, 8);
    EXPECT_EQ(l.GetString(b), "line 2\r\n");
    // A move of -11 would start at -1, so it fails with -1.
    EXPECT_EQ(l.Move(b, -11), -1);
    EXPECT_EQ(l.Move(b, 3), -1);  // would end past the 20-byte block
    // Failed moves leave the offset where it was.
    EXPECT_EQ(l.GetOffset(), 10u);
    // Moving back 10 bytes lands on offset 0 with the same length of 8, which covers "line one"
    // without its CRLF.
    EXPECT_EQ(l.Move(b, -10), 0);
    EXPECT_EQ(l.GetString(b), "line one");
}

TEST(HttpMsgBuffer, PoolMakesBatchAndHandsOutLastMade)
{
    BufferPool pool;
    // Zero is not taken as a size: the getters below report 4080 and 120 afterwards.
    pool.SetBufferSize(0);
    pool.SetBatchSize(0);
    EXPECT_EQ(pool.GetBufferSize(), 4080u);
    EXPECT_EQ(pool.GetBatchSize(), 120u);
    pool.SetBufferSize(100);
    pool.SetBatchSize(3);
    // With a batch size of 3, the first request makes three 100-byte buffers, hands out one and
    // leaves 2 free.
    DataBuffer *a = pool.GetBufferFromPool();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->NumBytesAllocated(), 100u);
    EXPECT_EQ(pool.FreeCount(), 2u);
    DataBuffer *b = pool.GetBufferFromPool();
    DataBuffer *c = pool.GetBufferFromPool();
    EXPECT_EQ(pool.FreeCount(), 0u);
    // The free list is empty after three requests, so a fourth request makes a new batch of 3,
    // hands out one and leaves 2 free.
    DataBuffer *d = pool.GetBufferFromPool();  // a new batch
    EXPECT_EQ(pool.FreeCount(), 2u);
    for (DataBuffer *x : {a, b, c, d})
        pool.ReturnBufferToPool(x);
    pool.ReturnBufferToPool(nullptr);
    // The 2 free buffers plus the 4 returned ones make 6, and the null return adds nothing.
    EXPECT_EQ(pool.FreeCount(), 6u);
}

TEST(HttpMsgBuffer, ReturnedBufferIsShrunkAndReset)
{
    BufferPool pool;
    pool.SetBufferSize(32);
    pool.SetBatchSize(1);
    DataBuffer *a = pool.GetBufferFromPool();
    std::string big(500, 'x');
    // Inserting 500 bytes grows the buffer far past the pool's size of 32.
    a->InsertData(0, big.data(), 500);
    EXPECT_GE(a->NumBytesAllocated(), 500u);
    pool.ReturnBufferToPool(a);
    DataBuffer *again = pool.GetBufferFromPool();
    // With a batch size of 1 and that one buffer returned, the next request hands back the very
    // same object.
    EXPECT_EQ(again, a);
    // Return shrinks the buffer to the pool's size, empties it, resets the cursor and zeroes the
    // first byte.
    EXPECT_EQ(again->NumBytesAllocated(), 32u);
    EXPECT_EQ(again->NumBytesInUse(), 0u);
    EXPECT_EQ(again->GetParseOffset(), 0u);
    EXPECT_EQ(again->GetBuffer()[0], 0);
    pool.ReturnBufferToPool(again);
}

TEST(HttpMsgBuffer, PoolIsSharedSafelyByThreads)
{
    BufferPool pool;
    pool.SetBufferSize(64);
    pool.SetBatchSize(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&pool] {
            for (int i = 0; i < 2000; ++i) {
                DataBuffer *b = pool.GetBufferFromPool();
                ASSERT_NE(b, nullptr);
                b->InsertData(0, "abc", 3);
                pool.ReturnBufferToPool(b);
            }
        });
    for (auto &t : threads)
        t.join();
    // Every buffer taken was returned, and the test expects the free list to stay within 16
    // buffers, four batches of 4.
    EXPECT_LE(pool.FreeCount(), 16u);
}

}  // namespace
