// The TNEF parser over streams built by the test, and the rebuild of a
// stream whose parts did not change.  Rebuilds with changed parts run
// through the plug-in (tnef_plugin_test).
#include <gtest/gtest.h>

#include <string>

#include "TNEFBuilder.h"
#include "TNEFParser.h"
#include "support/MemoryStream.h"

using namespace tnefbuild;
using tnef::CTNEFParser;
using tnef::JOXTNEFAtt;

namespace {

// The same attribute ids as CTNEFParser's attAttachRenddata, attAttachData, attAttachTitle and
// attAttachment.
constexpr uint32_t kRend = 0x00069002, kData = 0x0006800F, kTitle = 0x00018010, kAttach = 0x00069005;
constexpr uint32_t kSubject = 0x00018004, kBody = 0x0002800C, kProps = 0x00069003;
// Fourteen zero bytes as the content of every renddata record.
const std::string kRenddata(14, '\0');
// Placed before an embedded stream in an object property; the expected part bytes start right
// after these 16 bytes.
const std::string kIIDMessage("\x07\x03\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);

/* Attachment - renddata, data, title (data first, as writers order it). */
std::string Attachment(const std::string &data, const std::string &title, const std::string &props = "")
{
    // An empty props argument stands for a list holding one type-3 property 0x3705 with value 1.
    return Record(2, kRend, kRenddata) + Record(2, kData, data) + Record(2, kTitle, Str(title)) +
           Record(2, kAttach, props.empty() ? Props({PropLong(0x3705, 1)}) : props);
}

/* Parsed - a stream and its parser, parsed. */
struct Parsed {
    // The untitled name is set before the stream is parsed, so parts with no title come out named
    // "Untitled"; ok keeps Parse's whole-stream result.
    explicit Parsed(const std::string &bytes) : stream(bytes)
    {
        parser.SetUntitledName("Untitled");
        parser.SetInputStream(&stream);
        ok = parser.Parse();
    }
    int Count() { return parser.GetParts().GetCount(); }
    // at() throws on a bad index, so a missing part fails the test instead of reading past the
    // vector.
    JOXTNEFAtt *Part(int index) { return parser.GetParts().Items().at(static_cast<size_t>(index)); }
    std::string Bytes(int index)
    {
        // Parts point into the input, so a part's bytes are the input sliced at its file position
        // and size.
        return stream.Bytes().substr(static_cast<size_t>(Part(index)->GetFilePos()),
                                     static_cast<size_t>(Part(index)->GetSize()));
    }
    MemoryStream stream;
    CTNEFParser parser;
    bool ok = false;
};

}  // namespace

TEST(TNEFParser, RecognisesOnlyTheSignatureWithALevel)
{
    CTNEFParser parser;
    std::string good = Header() + Record(1, kSubject, Str("s"));
    // Cases: a good stream; only the six header bytes with no level; level 3; a changed first
    // signature byte; and a level-2 first record, which is also accepted.
    for (const auto &[bytes, expected] :
         std::vector<std::pair<std::string, bool>>{{good, true},
                                                   {good.substr(0, 6), false},
                                                   {Header() + std::string(1, '\x03'), false},
                                                   {"y" + good.substr(1), false},
                                                   {Header() + Record(2, kData, "d"), true}}) {
        MemoryStream stream(bytes);
        EXPECT_EQ(parser.IsTNEF(&stream), expected) << bytes.size();
    }
}

TEST(TNEFParser, FindsSubjectBodiesAndAttachmentsWithTheirNames)
{
    // A subject inside the list gives a second subject part, the 0x1009 binary value a compressed
    // body, and the 0x1000 string a plain body.
    std::string messageProps =
        Props({PropVar(0x0037, 0x001E, Str("subject in props")),
               PropVar(0x1009, 0x0102, "compressed rtf bytes"), PropVar(0x1000, 0x001E, Str("plain body"))});
    // The 0x3707 value is UTF-16 (type 0x001F, 42 bytes with its two-byte terminator), and the
    // part's expected name comes from it rather than from the short title.
    std::string longNames =
        Props({PropVar(0x3704, 0x001E, Str("QUARTE~1.DOC")),
               PropVar(0x3707, 0x001F,
                       std::string("Q\0u\0a\0r\0t\0e\0r\0l\0y\0 \0R\0e\0p\0o\0r\0t\0.\0d\0o\0c\0\0\0", 42))});
    // A 0x000D object value that starts with the prefix gives a part flagged as TNEF and named
    // "OLE" plus the untitled name.
    std::string embedded =
        Props({PropVar(0x3701, 0x000D, kIIDMessage + Header() + Record(1, kSubject, Str("in")))});
    std::string bytes =
        Header() + Record(1, kSubject, Str("hello")) + Record(1, kBody, "body text") +
        Record(1, kProps, messageProps) + Attachment("first data", "QUARTE~1.DOC", longNames) +
        Attachment("second data", "b.txt") + Record(2, kRend, kRenddata) + Record(2, kAttach, embedded) +
        Record(2, kRend, kRenddata) + Record(2, kTitle, Str("early.txt")) + Record(2, kData, "late");
    Parsed p(bytes);
    EXPECT_TRUE(p.ok);
    // Nine parts: the subject, the body, three from the message list, two attachments, the
    // embedded object and the late attachment.
    ASSERT_EQ(p.Count(), 9);
    struct Want {
        std::string name, bytes;
        bool subject, body, compressed, attach, tnef;
    };
    std::vector<Want> want = {
        {"<subject>", Str("hello"), true, false, false, false, false},
        {"Untitled", "body text", false, true, false, false, false},
        {"<subject>", Str("subject in props"), true, false, false, false, false},
        {"Untitled", "compressed rtf bytes", false, true, true, false, false},
        {"Untitled", Str("plain body"), false, true, false, false, false},
        {"Quarterly Report.doc", "first data", false, false, false, true, false},
        // A title left over from the attachment before must not name this
        // one's data, which comes before its own title.
        {"b.txt", "second data", false, false, false, true, false},
        {"OLEUntitled", Header() + Record(1, kSubject, Str("in")), false, false, false, false, true},
        {"early.txt", "late", false, false, false, true, false},
    };
    for (int i = 0; i < p.Count(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.Part(i)->GetFileName(), want[i].name);
        EXPECT_EQ(p.Bytes(i), want[i].bytes);
        EXPECT_EQ(p.Part(i)->IsSubject(), want[i].subject);
        EXPECT_EQ(p.Part(i)->IsBody(), want[i].body);
        EXPECT_EQ(p.Part(i)->IsCompressed(), want[i].compressed);
        EXPECT_EQ(p.Part(i)->IsAttach(), want[i].attach);
        EXPECT_EQ(p.Part(i)->IsTNEF(), want[i].tnef);
    }
    // Padding of a value is recorded, not scanned.
    EXPECT_EQ(p.Part(3)->GetPadding(), 0);
    EXPECT_EQ(p.Part(4)->GetPadding(), 1);
}

TEST(TNEFParser, BadListsAndTruncationKeepThePartsFound)
{
    // More than 3000 properties fail the parse.
    Parsed tooMany(Header() + Attachment("a", "a.txt") + Record(1, kProps, u32(3001)) +
                   Attachment("b", "b.txt"));
    EXPECT_FALSE(tooMany.ok);
    EXPECT_EQ(tooMany.Count(), 1);

    // A value longer than its record ends that list only.
    std::string overrun = u32(2) + PropVar(0x1000, 0x001E, Str("ok body")) + u32((0x3701u << 16) | 0x0102) +
                          u32(1) + u32(0x7FFFFFF0) + "xx";
    Parsed bad(Header() + Record(1, kProps, overrun) + Attachment("b", "b.txt"));
    EXPECT_TRUE(bad.ok);
    ASSERT_EQ(bad.Count(), 2);
    EXPECT_EQ(bad.Bytes(0), Str("ok body"));
    EXPECT_EQ(bad.Bytes(1), "b");

    // A huge value count with nothing behind it is refused before any loop.
    std::string counted = u32(1) + u32((0x1000u << 16) | 0x101E) + u32(0xFFFFFFFF);
    Parsed many(Header() + Record(1, kProps, counted) + Attachment("c", "c.txt"));
    EXPECT_TRUE(many.ok);
    EXPECT_EQ(many.Count(), 1);

    // A record cut short ends the parse with the parts before it.
    std::string whole = Header() + Attachment("a", "a.txt") + Record(2, kData, "cut off here");
    // Cutting five bytes from the last record leaves it short, so the parse reports failure and
    // keeps the one part found before it.
    Parsed cut(whole.substr(0, whole.size() - 5));
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(cut.Count(), 1);
}

TEST(TNEFParser, RebuildWithoutChangesKeepsEveryRecordButPadsShortTitles)
{
    // The key 0xBEEF must survive in the rebuilt header; "A.TXT" plus its zero byte is 6 bytes,
    // under kMinTitleField, while the second title is 17 bytes.
    std::string bytes = Header(0xBEEF) + Record(1, kSubject, Str("s")) + Attachment("data one", "A.TXT") +
                        Attachment("data two", "a long title.txt");
    Parsed p(bytes);
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(p.parser.Rebuild());
    tnef::ByteStreamTransport *out = p.parser.GetOutputStream();
    std::string rebuilt(out->Data(), static_cast<size_t>(out->size()));
    EXPECT_EQ(rebuilt.substr(0, 6), Header(0xBEEF));
    bool ok = false;
    std::vector<Rec> before = Walk(bytes, ok);
    // The ok from walking the input is overwritten here; only the rebuilt stream's ok is asserted.
    std::vector<Rec> after = Walk(rebuilt, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_TRUE(after[i].checksumOK) << i;
        // Only the short title qualifies: its 6 bytes are widened to 12 with zeros, and every
        // other record must come back byte-for-byte with a correct checksum.
        if (after[i].id == kTitle && before[i].data.size() < 12)
            EXPECT_EQ(after[i].data, std::string("A.TXT") + std::string(7, '\0'));
        else
            EXPECT_EQ(after[i].data, before[i].data) << i;
    }
}

TEST(TNEFParser, RebuildRefusesTrailingBytes)
{
    // Three trailing zero bytes do not form a record, so the parse fails yet keeps the
    // attachment's part, and Rebuild refuses, leaving no output stream.
    Parsed p(Header() + Attachment("a", "a.txt") + std::string("\x00\x00\x00", 3));
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.Count(), 1);
    EXPECT_FALSE(p.parser.Rebuild());
    EXPECT_EQ(p.parser.GetOutputStream(), nullptr);
}
