// The TNEF plug-in loaded by the scan-policy loader from a plug-in
// directory, with the test scanner and the test actor (EFMTactor) that
// turns the scanner's actions into a format object's answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "FormatPluginTest.h"
#include "TNEFBuilder.h"
#include "TNEFParser.h"

using joxsdk::IJOXError;
using joxsdk::IJOXStreamTransport;
using enum joxsdk::ScanAction;

using namespace tnefbuild;

namespace {

// Attribute ids as in CTNEFParser; kRenddata and kIIDMessage match the parser test's values.
constexpr uint32_t kRend = 0x00069002, kData = 0x0006800F, kTitle = 0x00018010, kAttach = 0x00069005;
constexpr uint32_t kSubject = 0x00018004, kProps = 0x00069003;
const std::string kRenddata(14, '\0');
const std::string kIIDMessage("\x07\x03\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);

/* Attachment - renddata, data, title and a property list with the file
 * names (data first, as writers order it). */
std::string Attachment(const std::string &data, const std::string &title, const std::string &longName = "")
{
    // Without a long name the list holds only the 0x3704 string with the title; with one it holds
    // 0x3001 and 0x3707 with the long name around 0x3704, so a rename must reach all three.
    std::string names =
        longName.empty() ? Props({PropVar(0x3704, 0x001E, Str(title))})
                         : Props({PropVar(0x3001, 0x001E, Str(longName)), PropVar(0x3704, 0x001E, Str(title)),
                                  PropVar(0x3707, 0x001E, Str(longName))});
    return Record(2, kRend, kRenddata) + Record(2, kData, data) + Record(2, kTitle, Str(title)) +
           Record(2, kAttach, names);
}

/* InProps - an attachment whose data lives in its property list. */
std::string InProps(const std::string &data, const std::string &title)
{
    // No data record: the data is the binary 0x3701 value inside the property list, and the part
    // is named from the title record.
    return Record(2, kRend, kRenddata) + Record(2, kTitle, Str(title)) +
           Record(2, kAttach, Props({PropLong(0x3705, 1), PropVar(0x3701, 0x0102, data)}));
}

std::string Message(const std::string &subject, const std::string &rest)
{
    return Header() + Record(1, kSubject, Str(subject)) + rest;
}

/* Parts - the parts of a stream as the parser sees them: name and bytes. */
std::vector<std::pair<std::string, std::string>> Parts(const std::string &bytes)
{
    // A fresh parser reads any stream, its Parse result ignored, and returns each part's name with
    // its slice of the bytes; it is used on rebuilt output and on inner streams.
    MemoryStream stream(bytes);
    tnef::CTNEFParser parser;
    parser.SetUntitledName("Untitled");
    parser.SetInputStream(&stream);
    parser.Parse();
    std::vector<std::pair<std::string, std::string>> out;
    for (tnef::JOXTNEFAtt *part : parser.GetParts().Items())
        out.emplace_back(part->GetFileName(), bytes.substr(static_cast<size_t>(part->GetFilePos()),
                                                           static_cast<size_t>(part->GetSize())));
    return out;
}

/* WellFormed - every record whole with a right checksum. */
::testing::AssertionResult WellFormed(const std::string &bytes)
{
    bool ok = false;
    std::vector<Rec> records = Walk(bytes, ok);
    if (!ok)
        return ::testing::AssertionFailure() << "records do not end cleanly";
    for (const Rec &r : records)
        if (!r.checksumOK)
            return ::testing::AssertionFailure() << "bad checksum on attribute " << std::hex << r.id;
    return ::testing::AssertionSuccess();
}

// SetUp fills a plug-in directory with the default format, the TNEF plug-in, the actor, the test
// scanner and the resources, and copies the text file under the name PluginInit builds for the
// language "eng".
class TNEFPluginTest : public FormatPluginTest {
protected:
    void SetUp() override
    {
        m_dir.DefaultFormat();
        m_dir.Copy(EFMT_TNEF_PATH, "EFMTtnef.so");
        m_dir.Copy(TNEF_FIXTURE_DIR "/EFMTactor.so", "EFMTactor.so");
        m_dir.Fixture("ESCANtest", "ESCANtest.so");
        m_dir.Resources();
        m_dir.Copy(TNEF_RESOURCE_PATH, "tnef_eng.xml");
        Load("tnef");
    }

    /* Scan - one TNEF stream through the policy; the container's answer. */
    PluginOutcome Scan(const std::string &bytes, bool readOnly = false)
    {
        // The input is binary; readOnly decides whether the container may write its rebuilt stream
        // back.
        MemoryStream input(bytes, IJOXStreamTransport::RB_BINARY);
        input.SetReadOnly(readOnly);
        return ScanStream(input, "JOXTNEFMsg");
    }
};

}  // namespace

TEST_F(TNEFPluginTest, CleanMessageIsLeftAloneAndPartsAreScannedInTheirContexts)
{
    // Both attachments are expected as findings with their own object index and title, while the
    // stream stays byte-identical.
    std::string bytes =
        Message("hello", Attachment("a notable file", "a.txt") + InProps("notable too", "b.bin"));
    PluginOutcome out = Scan(bytes);
    EXPECT_EQ(out.action, JOX_SCAN_UNCHANGED);
    EXPECT_EQ(out.bytes, bytes);
    EXPECT_EQ(out.findings, (std::vector<std::string>{"Noted@MAILMSG/TNEF/OBJECT1/ATT/BINFILE:a.txt",
                                                      "Noted@MAILMSG/TNEF/OBJECT2/ATT/BINFILE:b.bin"}));
}

TEST_F(TNEFPluginTest, InfectedAttachmentIsReplacedAndRenamedInTitleAndProperties)
{
    // Data comes before its title: the rename waits for the title of the
    // same attachment and never lands in the one before it.
    std::string bytes =
        Message("s", Attachment("first stays", "first.txt") + Attachment("has a marker-virus", "A.TXT") +
                         Attachment("marker-virus again", "ANNUAL~1.TXT", "Annual accounts.txt") +
                         Attachment("other data stays", "keep.txt"));
    PluginOutcome out = Scan(bytes);
    EXPECT_EQ(out.action, JOX_SCAN_CHANGED);
    EXPECT_TRUE(WellFormed(out.bytes));
    auto parts = Parts(out.bytes);
    // Five parts: the subject and the four attachments.
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[1], std::make_pair(std::string("first.txt"), std::string("first stays")));
    EXPECT_EQ(parts[2], std::make_pair(std::string("warning.txt"), std::string("found W32/Marker")));
    EXPECT_EQ(parts[3], std::make_pair(std::string("warning.txt"), std::string("found W32/Marker")));
    EXPECT_EQ(parts[4], std::make_pair(std::string("keep.txt"), std::string("other data stays")));
    // The short title was widened to hold the new name; every file-name
    // property of a replaced attachment (short or long form) names it too.
    bool ok = false;
    std::vector<Rec> records = Walk(out.bytes, ok);
    // 17 records: the subject, then four records per attachment (renddata, data, title, list), so
    // titles sit at 3, 7 and 11 and lists at 4, 8, 12 and 16.
    ASSERT_EQ(records.size(), 17u);
    // "first.txt" plus its zero byte is 10 bytes, so it is widened to 12 even though it is
    // unchanged.
    EXPECT_EQ(records[3].data, Str("first.txt") + std::string(2, '\0'));
    // "A.TXT" plus its zero byte is widened to exactly the 12 bytes of "warning.txt" and its
    // terminator.
    EXPECT_EQ(records[7].data, Str("warning.txt"));
    // "ANNUAL~1.TXT" plus its zero byte is 13 bytes; the field keeps that size, so one zero
    // follows the new name.
    EXPECT_EQ(records[11].data, Str("warning.txt") + std::string(1, '\0'));
    for (const char *old : {"A.TXT", "ANNUAL~1", "Annual accounts"}) {
        EXPECT_EQ(records[8].data.find(old), std::string::npos) << old;
        EXPECT_EQ(records[12].data.find(old), std::string::npos) << old;
    }
    EXPECT_NE(records[12].data.find("warning.txt"), std::string::npos);
    EXPECT_NE(records[4].data.find("first.txt"), std::string::npos);
    EXPECT_NE(records[16].data.find("keep.txt"), std::string::npos);
}

TEST_F(TNEFPluginTest, RepairedAttachmentsKeepTheirNamesAndListLengthsFollow)
{
    // Repaired parts take the actor's text but keep their names, and the data inside the property
    // list is rewritten along with its list's lengths.
    std::string bytes = Message("s", Attachment("please repair-me", "fix.txt", "fix this one.txt") +
                                         InProps("repair-me inside the list", "inlist.bin"));
    PluginOutcome out = Scan(bytes);
    EXPECT_EQ(out.action, JOX_SCAN_CHANGED);
    EXPECT_TRUE(WellFormed(out.bytes));
    auto parts = Parts(out.bytes);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1], std::make_pair(std::string("fix.txt"), std::string("repaired by the test actor\n")));
    EXPECT_EQ(parts[2],
              std::make_pair(std::string("inlist.bin"), std::string("repaired by the test actor\n")));
    // Repaired attachments are not renamed, so the long name is still in the output.
    EXPECT_NE(out.bytes.find("fix this one.txt"), std::string::npos);
}

TEST_F(TNEFPluginTest, AFailedPartFailsTheContainerEvenAfterLaterDelegations)
{
    // The first attachment fails; the container's answer must stay FAILED with error 3 even though
    // the later attachments are still handed on.
    std::string bytes = Message("s", Attachment("break-me", "bad.txt") + Attachment("marker-virus", "v.txt") +
                                         Attachment("clean", "c.txt"));
    PluginOutcome out = Scan(bytes);
    EXPECT_EQ(out.action, JOX_SCAN_FAILED);
    EXPECT_EQ(out.errorId, 3u);
    EXPECT_EQ(out.errorLevel, IJOXError::JOXERR_ERROR);
}

TEST_F(TNEFPluginTest, ChangesThatCannotBeWrittenAnswerFour)
{
    // A delegate that changed a part but could not write it.
    std::string held = Message("s", Attachment("hold-me", "h.txt") + Attachment("marker-virus", "v.txt"));
    PluginOutcome out = Scan(held);
    EXPECT_EQ(out.action, JOX_SCAN_CHANGED_NOWRITE);
    EXPECT_EQ(out.bytes, held);

    // A read-only input.
    std::string infected = Message("s", Attachment("marker-virus", "v.txt"));
    out = Scan(infected, true);
    EXPECT_EQ(out.action, JOX_SCAN_CHANGED_NOWRITE);
    EXPECT_EQ(out.bytes, infected);

    // A compressed RTF body is never rewritten.
    std::string rtf =
        Message("s", Record(1, kProps, Props({PropVar(0x1009, 0x0102, LiteralLzfu("{\\rtf1 repair-me}"))})) +
                         Attachment("clean", "c.txt"));
    out = Scan(rtf);
    EXPECT_EQ(out.action, JOX_SCAN_CHANGED_NOWRITE);
    EXPECT_EQ(out.bytes, rtf);
    EXPECT_EQ(out.findings,
              std::vector<std::string>{"Fixable@MAILMSG/TNEF/OBJECT1/BODY:Untitled Attachment"});
}

TEST_F(TNEFPluginTest, SubjectIsScannedButNeverChanged)
{
    // The subject part is reported as object 0 but left in place, so the answer is UNCHANGED.
    std::string bytes = Message("a marker-virus subject", Attachment("clean", "c.txt"));
    PluginOutcome out = Scan(bytes);
    EXPECT_EQ(out.action, JOX_SCAN_UNCHANGED);
    EXPECT_EQ(out.bytes, bytes);
    EXPECT_EQ(out.findings, std::vector<std::string>{"W32/Marker@MAILMSG/TNEF/OBJECT0/SUBJ:<subject>"});
}

TEST_F(TNEFPluginTest, EmbeddedMessageIsScannedAndRebuiltInside)
{
    // The inner stream sits after the prefix in an object property, so its attachment is scanned
    // inside the embedded object and replaced within the rebuilt inner stream.
    std::string inner = Message("inner", Attachment("inner marker-virus", "in.txt"));
    std::string bytes =
        Message("outer", Record(2, kRend, kRenddata) +
                             Record(2, kAttach, Props({PropVar(0x3701, 0x000D, kIIDMessage + inner)})) +
                             Attachment("outer clean", "out.txt"));
    PluginOutcome out = Scan(bytes);
    EXPECT_EQ(out.action, JOX_SCAN_CHANGED);
    EXPECT_TRUE(WellFormed(out.bytes));
    auto parts = Parts(out.bytes);
    // Outer parts: the subject, the embedded message and "out.txt"; the embedded part must itself
    // be a well-formed stream holding the inner subject and the replaced attachment.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_TRUE(WellFormed(parts[1].second));
    auto innerParts = Parts(parts[1].second);
    ASSERT_EQ(innerParts.size(), 2u);
    EXPECT_EQ(innerParts[1], std::make_pair(std::string("warning.txt"), std::string("found W32/Marker")));
    EXPECT_EQ(parts[2], std::make_pair(std::string("out.txt"), std::string("outer clean")));
    EXPECT_EQ(out.findings,
              std::vector<std::string>{"W32/Marker@MAILMSG/TNEF/OBJECT1/ATT/MAILMSG:OLEUntitled "
                                       "Attachment/MAILMSG/TNEF/OBJECT1/ATT/BINFILE:in.txt"});
}
