// Frames: CRC-32 as the protocol defines it, header checks, the sending
// part order, a receiver assembling frames from pieces of any size and a
// recycled receiver taking frame after frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "EventArchive.h"
#include "Transfer.h"

using evrep::CMemArchive;
using evrep::Crc32;
using evrep::CrcBuffer;
using evrep::CSendHeader;
using evrep::CTransfer;
using evrep::GW_EVENT;
using evrep::JOX_MAX_DATA;
using evrep::ReportableEvent;
using enum evrep::PropEnum;
using enum evrep::SourceType;

namespace {
// flatten - every part of a sending transfer, in write order
std::string flatten(CTransfer &t)
{
    // Collects each part GetWriteData hands out, in order, calling Transition after each one. The
    // loop ends when GetWriteData returns null, which FilterRequestIs58BytesWithoutData shows
    // happens once the transfer is FINISHED.
    std::string out;
    while (CMemArchive *a = t.GetWriteData()) {
        out.append(a->GetBuffer(), a->Size());
        t.Transition();
    }
    return out;
}

// wire_of - the bytes of one well-formed frame of the given kind around payload
std::string wire_of(CSendHeader::TaskVerb verb, const std::string &payload)
{
    CSendHeader h;
    // The header is filled for the verb, then given the payload's real length and CRC. Without
    // that, the receiving tests would see IsComplete false or a refused header.
    h.Fill(verb);
    h.m_lSize = static_cast<std::int32_t>(payload.size());
    h.m_lDataCRC = Crc32(payload.data(), payload.size());
    CTransfer out;
    out.Send(h, payload.data(), static_cast<int>(payload.size()));
    return flatten(out);
}

// A header as Fill leaves it for an event. Each HeaderChecks case edits one field of it, so every
// other field stays valid.
CSendHeader validHeader()
{
    CSendHeader h;
    h.Fill(CSendHeader::TASK_EVENT);
    return h;
}

// feed - hand the bytes to a receiving transfer in pieces of step bytes;
// false when the transfer refuses a part
bool feed(CTransfer &t, const std::string &wire, std::size_t step)
{
    // Counts the bytes of wire handed over so far; it never passes wire.size().
    std::size_t at = 0;
    while (t.State() != CTransfer::FINISHED) {
        // A null read buffer means the transfer refused the frame, as it does for a header whose
        // length is over the limit.
        CMemArchive *a = t.GetReadBuffer();
        if (!a)
            return false;
        // A part that needs no bytes, such as the data part of a 0-byte frame, is stepped past
        // without copying anything.
        if (a->BytesLeftToRead() == 0) {
            t.Transition();
            continue;
        }
        // Takes the smallest of the step, what the current part still needs and what is left of
        // wire. For example, with step 17, a 40-byte header part and 61 bytes left, n is 17.
        std::size_t n = std::min<std::size_t>({step, a->BytesLeftToRead(), wire.size() - at});
        // Wire ran out before FINISHED, so the input is too short: report failure rather than read
        // past the end.
        if (n == 0)
            return false;
        std::memcpy(a->CurrentWritePtr(), wire.data() + at, n);
        // Received moves the archive on by n. Transition is called only once the part is full, so
        // a part can be filled across many calls.
        a->Received(static_cast<unsigned>(n));
        at += n;
        if (a->BytesLeftToRead() == 0)
            t.Transition();
    }
    return true;
}
}  // namespace

// The same CRC must come from the whole string and from the chunks "a" and "bc" fed one after the
// other. An empty chunk leaves the running CRC unchanged. A null buffer or a null result pointer
// returns false and leaves the CRC untouched.
TEST(EvrepTransportFrame, Crc32StartsFromZeroWithoutInversion)
{
    EXPECT_EQ(Crc32("abc", 3), 0xCA6598D0u);
    unsigned long crc = 0;
    EXPECT_TRUE(CrcBuffer("a", 1, &crc));
    EXPECT_TRUE(CrcBuffer("bc", 2, &crc));
    EXPECT_EQ(crc, 0xCA6598D0u);
    EXPECT_TRUE(CrcBuffer("", 0, &crc));
    EXPECT_EQ(crc, 0xCA6598D0u);
    EXPECT_FALSE(CrcBuffer(nullptr, 3, &crc));
    EXPECT_FALSE(CrcBuffer("abc", 3, nullptr));
    EXPECT_EQ(crc, 0xCA6598D0u);
}

TEST(EvrepTransportFrame, HeaderChecks)
{
    // edit changes one header field; valid is what IsValid must then answer.
    struct Case {
        const char *name;
        void (*edit)(CSendHeader &);
        bool valid;
    };
    // The cases come in pairs around each limit: version 0 passes and 2 fails, source 3 passes
    // while 0 and 4 fail, kind 5 passes while 0 and 6 fail, and a length of 1048576 passes while
    // 1048577 and -1 fail.
    const Case cases[] = {
        {"as filled", [](CSendHeader &) {}, true},
        {"version 0", [](CSendHeader &h) { h.m_nVersion = 0; }, true},
        {"version 2", [](CSendHeader &h) { h.m_nVersion = 2; }, false},
        {"identity", [](CSendHeader &h) { h.m_szIdentity[3] = 'Y'; }, false},
        {"source 0", [](CSendHeader &h) { h.m_nSourceType = 0; }, false},
        {"source 3", [](CSendHeader &h) { h.m_nSourceType = 3; }, true},
        {"source 4", [](CSendHeader &h) { h.m_nSourceType = 4; }, false},
        {"kind 0", [](CSendHeader &h) { h.m_nTaskVerb = 0; }, false},
        {"kind 5", [](CSendHeader &h) { h.m_nTaskVerb = 5; }, true},
        {"kind 6", [](CSendHeader &h) { h.m_nTaskVerb = 6; }, false},
        {"length 1048576", [](CSendHeader &h) { h.m_lSize = 1048576; }, true},
        {"length 1048577", [](CSendHeader &h) { h.m_lSize = 1048577; }, false},
        {"length -1", [](CSendHeader &h) { h.m_lSize = -1; }, false},
    };
    for (const Case &c : cases) {
        // Each case starts from a fresh valid header, so one case's edit cannot leak into the
        // next.
        CSendHeader h = validHeader();
        c.edit(h);
        EXPECT_EQ(h.IsValid(), c.valid) << c.name;
    }
}

TEST(EvrepTransportFrame, FilterRequestIs58BytesWithoutData)
{
    // A frame with no data is a 40-byte header followed directly by the 18-byte footer.
    CSendHeader h;
    h.Fill(CSendHeader::TASK_RETURN_FILTER);
    CTransfer t;
    t.Send(h);
    CMemArchive *first = t.GetWriteData();
    ASSERT_EQ(first->Size(), 40u);
    t.Transition();
    CMemArchive *second = t.GetWriteData();  // no data: straight to the footer
    ASSERT_EQ(second->Size(), 18u);
    EXPECT_EQ(std::string(second->GetBuffer(), 18), std::string("END JOX_APPLIANCE", 18));
    // Once FINISHED, further Transition calls stay FINISHED and GetWriteData returns null.
    EXPECT_EQ(t.Transition(), CTransfer::FINISHED);
    EXPECT_EQ(t.Transition(), CTransfer::FINISHED);
    EXPECT_EQ(t.GetWriteData(), nullptr);

    // A second transfer is used because the first has already been walked to FINISHED.
    CSendHeader h2;
    h2.Fill(CSendHeader::TASK_RETURN_FILTER);
    CTransfer t2;
    t2.Send(h2);
    std::string wire = flatten(t2);
    ASSERT_EQ(wire.size(), 58u);
    EXPECT_EQ(wire.substr(0, 14), std::string("JOX_APPLIANCE\0", 14));
    std::int32_t kind, size, crc;
    // Field offsets in the 40-byte header as this test reads them: kind at 28, CRC at 32 and size
    // at 36, so the CRC comes before the size.
    std::memcpy(&kind, &wire[28], 4);
    std::memcpy(&crc, &wire[32], 4);
    std::memcpy(&size, &wire[36], 4);
    EXPECT_EQ(kind, 4);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(crc, 0);
}

TEST(EvrepTransportFrame, EventFrameCarriesLengthAndCrcOfItsArchive)
{
    // The event is also serialised into a separate archive, so the frame's length, CRC and data
    // bytes can be checked against it.
    GW_EVENT ev;
    ev.m_EventID = static_cast<ReportableEvent>(10002);
    ev.m_PropertyBag.Set(EPROP_FILENAME, "x");
    CMemArchive data;
    data << ev;
    CTransfer t;
    t.Send(ev);
    std::string wire = flatten(t);
    ASSERT_EQ(wire.size(), 40u + data.Size() + 18u);
    CSendHeader h;
    // Copying the first 40 wire bytes into CSendHeader relies on the struct's layout matching the
    // wire header byte for byte.
    std::memcpy(&h, wire.data(), 40);
    EXPECT_TRUE(h.IsValid());
    EXPECT_EQ(h.m_nTaskVerb, CSendHeader::TASK_EVENT);
    EXPECT_EQ(h.m_nSourceType, TYPE_R620);
    EXPECT_EQ(h.m_lSize, static_cast<std::int32_t>(data.Size()));
    EXPECT_EQ(h.m_lDataCRC, Crc32(data.GetBuffer(), data.Size()));
    EXPECT_EQ(wire.compare(40, data.Size(), std::string(data.GetBuffer(), data.Size())), 0);
}

TEST(EvrepTransportFrame, ReceiverAssemblesFramesFromPiecesOfAnySize)
{
    const std::string payload = "ping payload";
    const std::string wire = wire_of(CSendHeader::TASK_ECHO, payload);
    // Step 1 delivers byte by byte. Step 1000 is larger than the frame, so each part arrives
    // whole, because feed never hands over more than BytesLeftToRead.
    for (std::size_t step : {1u, 3u, 17u, 1000u}) {
        CTransfer in;
        ASSERT_TRUE(feed(in, wire, step)) << step;
        EXPECT_TRUE(in.IsComplete()) << step;
        EXPECT_EQ(std::string(in.Data()->GetBuffer(), in.Data()->Size()), payload);
        EXPECT_EQ(in.Header().m_nTaskVerb, CSendHeader::TASK_ECHO);
    }
}

TEST(EvrepTransportFrame, ReceiverRefusesBadHeadersAndFlagsBadCrcOrFooter)
{
    // The good frame is 40 + 3 + 18 = 61 bytes, with the data at offsets 40 to 42.
    const std::string good = wire_of(CSendHeader::TASK_EVENT, "abc");

    std::string badLength = good;
    // Writes a length far over the limit into the size field at offset 36, so the header is
    // refused and GetReadBuffer returns null.
    std::int32_t huge = 0x7FFFFFFF;
    std::memcpy(&badLength[36], &huge, 4);
    CTransfer a;
    EXPECT_FALSE(feed(a, badLength, 64));  // refused before any allocation

    std::string badCrc = good;
    // Byte 41 lies in the data, so the frame is still read to its end but fails the CRC check.
    badCrc[41] ^= 1;
    CTransfer b;
    ASSERT_TRUE(feed(b, badCrc, 64));
    EXPECT_FALSE(b.IsComplete());

    std::string badFooter = good;
    // Changes a byte inside the footer; the frame is read in full but is not complete.
    badFooter[good.size() - 2] = 'X';
    CTransfer c;
    ASSERT_TRUE(feed(c, badFooter, 64));
    EXPECT_FALSE(c.IsComplete());
}

TEST(EvrepTransportFrame, TransitionsAndRestart)
{
    CTransfer t;
    EXPECT_EQ(t.State(), CTransfer::HEADER);
    CSendHeader h = validHeader();
    t.Send(h, "abcd", 4);
    CMemArchive *hdr = t.GetWriteData();
    // Pretends 10 header bytes were already written, so Restart must bring the offset back to 0
    // and clear Started.
    hdr->SetOffset(10);
    EXPECT_TRUE(t.Started());
    t.Restart();
    EXPECT_FALSE(t.Started());
    EXPECT_EQ(t.GetWriteData()->Offset(), 0u);
    EXPECT_EQ(t.Transition(), CTransfer::DATA);
    EXPECT_EQ(t.GetWriteData()->Size(), 4u);
    EXPECT_EQ(t.Transition(), CTransfer::FOOTER);
    EXPECT_EQ(t.Transition(), CTransfer::FINISHED);
}

TEST(EvrepTransportFrame, SeededFuzzOfTheReceiver)
{
    const std::string good = wire_of(CSendHeader::TASK_ECHO, "hello");
    unsigned seed = 99;
    // A seeded linear congruential generator keeps every run identical; each value is 24 bits
    // taken from the state shifted right by 8.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFFFFu; };
    int complete = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string wire = good;
        // Zero to three byte overwrites per round, so about a quarter of the rounds send the frame
        // unchanged and can complete.
        int flips = static_cast<int>(next() % 4);
        for (int f = 0; f < flips; ++f)
            wire[next() % wire.size()] = static_cast<char>(next());
        CTransfer in;
        // The step size varies from 1 to 64 bytes per round.
        if (!feed(in, wire, 1 + next() % 64))
            continue;  // refused or short: never read past the bytes given
        // Even with a corrupted length field, the received data never grows past JOX_MAX_DATA.
        EXPECT_LE(in.Data()->Size(), static_cast<unsigned>(JOX_MAX_DATA));
        if (in.IsComplete()) {
            ++complete;
            // A complete frame must always carry data that matches the CRC in its header.
            EXPECT_EQ(Crc32(in.Data()->GetBuffer(), in.Data()->Size()), in.Header().m_lDataCRC);
        }
    }
    EXPECT_GT(complete, 0);
}

TEST(EvrepTransportFrame, RecycledTransferReceivesEachFrameWhole)
{
    // One transfer receives frame after frame, recycled in between as the
    // dispatcher's reading thread does: each frame must come out exactly
    // as sent, whatever size the frames before it had, and the transfer
    // must keep a data buffer of usual size (reused as it is) but let go
    // of a large one.
    struct Frame {
        std::size_t size;
        bool corrupt;  // the CRC does not match
    };
    // Frames are chosen just below, at and just above this size, together with 1 MiB frames and
    // empty ones, to exercise both keeping and dropping the buffer.
    const std::size_t kept = CTransfer::kKeptDataBytes;
    const Frame frames[] = {
        {0, false},        {1, false},    {kept - 1, false}, {kept, false},
        {kept + 1, false}, {10, false},   {1u << 20, false}, {0, false},
        {kept, false},     {kept, true},  {100, false},      {1u << 20, false},
        {1, false},        {3000, false}, {2999, true},      {40, false},
    };
    const std::size_t steps[] = {7, 1000, 65536};
    CTransfer t;
    const char *lastBuffer = nullptr;
    std::size_t lastCapacity = 0;
    for (std::size_t n = 0; n < std::size(frames); ++n) {
        const Frame &f = frames[n];
        SCOPED_TRACE("frame " + std::to_string(n) + " of " + std::to_string(f.size) + " bytes");
        if (n > 0) {
            // After Recycle the transfer is back in HEADER with no Data; the second call must
            // leave that unchanged.
            t.Recycle(nullptr);
            t.Recycle(nullptr);  // again, as a spare handed out: changes nothing
            // A buffer larger than kept is released (capacity 0); a smaller one keeps its
            // capacity.
            if (lastCapacity > kept) {
                EXPECT_EQ(t.DataCapacity(), 0u) << "a large buffer is let go";
            } else {
                EXPECT_EQ(t.DataCapacity(), lastCapacity) << "a usual buffer is kept";
            }
            EXPECT_EQ(t.State(), CTransfer::HEADER);
            EXPECT_EQ(t.Data(), nullptr);
        }
        std::string payload(f.size, '\0');
        for (std::size_t i = 0; i < f.size; ++i)
            payload[i] = static_cast<char>((i * 31 + n * 7 + 1) & 0xFF);
        std::string wire = wire_of(n % 2 ? CSendHeader::TASK_EVENT : CSendHeader::TASK_ECHO, payload);
        // Flipping the first data byte breaks the CRC; feed still succeeds and only IsComplete
        // turns false.
        if (f.corrupt)
            wire[40] ^= 0x55;
        ASSERT_TRUE(feed(t, wire, steps[n % std::size(steps)]));
        EXPECT_EQ(t.IsComplete(), !f.corrupt);
        EXPECT_EQ(t.Header().m_lSize, static_cast<std::int32_t>(f.size));
        EXPECT_EQ(t.Header().m_nTaskVerb, n % 2 ? CSendHeader::TASK_EVENT : CSendHeader::TASK_ECHO);
        ASSERT_NE(t.Data(), nullptr);
        ASSERT_EQ(t.Data()->Size(), f.size);
        std::string got(t.Data()->GetBuffer(), f.size);
        if (f.corrupt)
            got[0] ^= 0x55;
        EXPECT_TRUE(got == payload) << "the data differ from what was sent";
        // Even a 0-byte frame leaves a capacity of at least 1.
        EXPECT_GE(t.DataCapacity(), std::max<std::size_t>(f.size, 1));
        // Reuse is checked only when the previous buffer was kept and the new frame fits in it.
        if (n > 0 && lastCapacity <= kept && f.size <= lastCapacity) {
            EXPECT_EQ(t.Data()->GetBuffer(), lastBuffer) << "a frame that fits needs no new buffer";
        }
        lastBuffer = t.Data()->GetBuffer();
        lastCapacity = t.DataCapacity();
    }
    t.Recycle(nullptr);
    // After the last frame, a final Recycle must leave at most kept bytes of capacity, even after
    // a 1 MiB frame.
    EXPECT_LE(t.DataCapacity(), kept);
}
