// The MIME checker's own logic: the in-memory stream, notice placeholders,
// the address check, part names and sizes, and the checker's answers to
// every result the scanning layer can give (through a scripted layer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "GWEvent.h"
#include "JOXDwStringStreamTransport.h"
#include "Reporter.h"
#include "mimeChecker/mimeChecker.h"

using joxsdk::IJOXStreamTransport;
using joxsdk::JOXDwStringStreamTransport;

using evrep::AbstractReporter;
using evrep::DetailMode;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::Reporter;
using enum evrep::ReportableEvent;

using namespace CVREX;
using mimekit::DwMessage;

namespace {

// Event ids raised through the reporter, in order; tests clear the list before acting and compare
// it as a whole.
std::vector<int> events;

// Records only the event id of each report.
struct Capture : AbstractReporter {
    void report(const GW_EVENT &e) override { events.push_back(e.m_EventID); }
};

}  // namespace

// This definition sends every event the checker raises into events.
AbstractReporter *Reporter::makeInstance()
{
    return new Capture;
}

namespace {

// ---------------------------------------------------------------- stream

TEST(StringStream, CursorOverwriteAppendAndClamp)
{
    // From "abc", a 10-byte read returns the 3 bytes available and get then fails at the end. put
    // at offset 1 overwrites 'b', and write at offset 3 appends, giving "aXcde".
    JOXDwStringStreamTransport s(DwString("abc"), IJOXStreamTransport::RB_NARROW);
    unsigned char buf[10], c;
    EXPECT_EQ(s.read(buf, 10), 3);
    EXPECT_FALSE(s.get(c));
    EXPECT_TRUE(s.seek(1));
    EXPECT_TRUE(s.put('X'));
    EXPECT_TRUE(s.seek(3));
    EXPECT_EQ(s.write(reinterpret_cast<const unsigned char *>("de"), 2), 2);
    EXPECT_EQ(s.GetString(), "aXcde");

    JOXDwStringStreamTransport t(DwString("12345"), IJOXStreamTransport::RB_NARROW);
    // Out-of-range seeks succeed but clamp: 100 becomes 5, the size, and -3 becomes 0.
    EXPECT_TRUE(t.seek(100));
    EXPECT_EQ(t.tell(), 5);
    EXPECT_TRUE(t.seek(-3));
    EXPECT_EQ(t.tell(), 0);
    // a write inside that runs past the end grows the string
    EXPECT_TRUE(t.seek(4));
    EXPECT_EQ(t.write(reinterpret_cast<const unsigned char *>("xyz"), 3), 3);
    // Offset 4 overwrites '5' with 'x' and appends "yz".
    EXPECT_EQ(t.GetString(), "1234xyz");

    JOXDwStringStreamTransport u(DwString("abcdef"), IJOXStreamTransport::RB_NARROW);
    u.seek(2);
    // seteof cuts the string at the cursor, 2, leaving "ab".
    EXPECT_TRUE(u.seteof());
    EXPECT_EQ(u.GetString(), "ab");
}

TEST(StringStream, TakenContentFreezesPositionedOperations)
{
    DwString original("hello");
    // The stream works on its own copy of the string.
    JOXDwStringStreamTransport s(original, IJOXStreamTransport::RB_NARROW);
    s.seek(5);
    s.write(reinterpret_cast<const unsigned char *>("!"), 1);
    EXPECT_EQ(original, "hello");  // the caller's string is untouched
    // GetString hands the content out; after it, every positioned operation fails, and tell and
    // size stay at 6.
    EXPECT_EQ(s.GetString(), "hello!");
    unsigned char c = 0, buf[4];
    EXPECT_FALSE(s.get(c));
    EXPECT_FALSE(s.put('x'));
    EXPECT_EQ(s.read(buf, 4), 0);
    EXPECT_EQ(s.write(buf, 1), 0);
    EXPECT_FALSE(s.seek(0));
    EXPECT_EQ(s.tell(), 6);
    EXPECT_EQ(s.size(), 6);
    EXPECT_FALSE(s.seteof());

    JOXDwStringStreamTransport w(IJOXStreamTransport::RB_WIDE);
    w.SetString(L"hi");
    // Sizes are in bytes: two wide characters give 8 with a 4-byte wchar_t, and 12 once
    // GetWideString has added the terminating null.
    EXPECT_EQ(w.size(), 8);
    EXPECT_EQ(std::wstring(w.GetWideString()), L"hi");
    EXPECT_EQ(w.size(), 12);
    EXPECT_EQ(w.GetRecommendedBase(), IJOXStreamTransport::RB_WIDE);
}

// ------------------------------------------------------------ placeholders

std::string expand(const char *templ, const char *agent, const char *virus, const char *file,
                   const char *charset)
{
    // Wraps the C result: a null becomes "(null)", and the heap string is freed.
    char *t = get_Custom_Text_Msg(templ, agent, virus, file, charset);
    std::string s = t ? t : "(null)";
    free(t);
    return s;
}

TEST(CustomText, PlaceholdersEscapedAndUnknownKept)
{
    // %v is the virus, %f and %l the file name, %s the agent and %c the charset; the unknown %x
    // and a trailing lone % stay as written.
    EXPECT_EQ(expand("%v in %f, %x and %l by %s [%c]%", "agent", "Foo", "a.exe", "utf-8"),
              "Foo in a.exe, %x and a.exe by agent [utf-8]%");
    // Null values read "Not available", except the charset, which becomes empty.
    EXPECT_EQ(expand("%v %f %s [%c]", nullptr, nullptr, nullptr, nullptr),
              "Not available Not available Not available []");
    // names come from mail: they cannot open markup in the notice
    EXPECT_EQ(expand("<p>%f</p>", "", "", "<script>\"x\"&'.exe", nullptr),
              "<p>&lt;script&gt;&quot;x&quot;&amp;&#39;.exe</p>");
    // No template gives no text.
    EXPECT_EQ(get_Custom_Text_Msg(nullptr, "", "", "", ""), nullptr);
    std::string big(5000, 'a');
    // Output is cut to MaxCustomText characters, however long the template is.
    EXPECT_EQ(expand(big.c_str(), "", "", "", nullptr).size(), MaxCustomText);
}

// ---------------------------------------------------------- address check

TEST(AddressCheck, PipesAndPaths)
{
    // Each case pairs an address list with chkaddr's answer: -1 for a pipe or a path used as an
    // address, 0 otherwise.
    struct Case {
        const char *list;
        int result;
    } cases[] = {
        {"alice@example.com, |/bin/sh", -1},
        {"Alice Smith <alice@example.com>", 0},
        {"/tmp/file", -1},
        {"/C=US/ADMD=X/", 0},
        {"/ alice@example.com", 0},
        {"|display <alice@example.com>", 0},
        {"Alice <|/bin/sh>", -1},
        {"Alice </var/mail/x>", -1},
        {"\"|/usr/bin/prog\"@example.com", -1},
        {"((((((((((a))))))))))", 0},
        {"(((((((((((a)))))))))))", -1},
        {"a@b, c@d (comment, with comma)", 0},
        {"", 0},
    };
    // A pipe or slash matters only where it starts an address: a display name starting with "|"
    // passes, and so does a slash followed by a space. Comments nested ten deep pass, while eleven
    // fail.
    for (const auto &c : cases) {
        // chkaddr gets a writable copy of each list.
        std::string copy = c.list;
        EXPECT_EQ(chkaddr(copy.data()), c.result) << c.list;
    }
    // A pipe in Cc alone makes checkAddresses fail and raise one EVENT_CI_ERROR while ErrorMode is
    // on.
    DwMessage m("To: ok@example.com\nCc: x@example.com, |cmd\n\nbody\n");
    m.Parse();
    events.clear();
    ErrorMode = 1;
    EXPECT_EQ(checkAddresses(&m), -1);
    EXPECT_EQ(events, std::vector<int>{EVENT_CI_ERROR});
    // ErrorMode is global, so it is reset for later tests.
    ErrorMode = 0;
}

// -------------------------------------------------------- part and names

struct Parsed {
    // The part is built on the message's own body, so its parent entity is the message and its
    // headers are the message's headers.
    explicit Parsed(const char *text) : msg(text) { msg.Parse(); }
    // Each call builds a new mimePart, re-running the constructor's name and encoding logic.
    mimeChecker::mimePart part(mimeChecker::checkMimeConfig_t cfg = {}) { return {&msg.Body(), cfg}; }
    DwMessage msg;
};

TEST(MimePart, NamesFromHeaders)
{
    Parsed a(
        "Content-Type: application/msword; name=a.doc\nContent-Disposition: attachment; filename=\"\"\n\nx");
    // An empty disposition filename falls back to the Content-Type name.
    EXPECT_EQ(a.part().getFilename(), "a.doc");
    Parsed b("Content-Type: text/html\n\nx");
    // With no name, text/html gets noname.htm, and a message without Content-Type gets plain
    // noname.
    EXPECT_EQ(b.part().getFilename(), "noname.htm");
    Parsed c("Subject: none\n\nx");
    EXPECT_EQ(c.part().getFilename(), "noname");

    Parsed q("Content-Type: application/octet-stream\n"
             "Content-Disposition: attachment; filename=\"=?iso-8859-1?Q?caf=E9.doc?=\"\n\nx");
    auto p = q.part();
    // The Q-encoded name is decoded, and its charset and letter are kept for encoding it again.
    EXPECT_EQ(p.getDecodedFilename(), "caf\xe9.doc");
    EXPECT_EQ(p.getCharset(), "iso-8859-1");
    EXPECT_EQ(p.getFilenameEncodingType(), 'Q');
    p.extendFilename();
    p.modifyFilename();
    q.msg.Assemble();
    // extendFilename re-encodes with the same charset and Q, so the dots become =2E inside the
    // encoded word.
    EXPECT_NE(q.msg.AsString().find("filename=\"=?iso-8859-1?Q?caf=E9=2Edoc=2Ehtm?=\""), DwString::npos)
        << q.msg.AsString().str();

    Parsed shortName("Content-Disposition: attachment; filename=\"=?x?Q?\?=\"\n\nx");
    // At eight characters the name fails decodeFilename's size > 8 test and stays as written.
    EXPECT_EQ(shortName.part().getDecodedFilename(), "=?x?Q?\?=");
}

TEST(MimePart, LongNamesEncodingAndPaths)
{
    // A 300-character name with fCheckLongFilename set keeps its last 255 - 4 = 251 characters,
    // still ending in .exe, and is marked changed.
    std::string name(296, 'n');
    name += ".exe";
    std::string text = "Content-Disposition: attachment; filename=\"" + name + "\"\n\nx";
    Parsed l(text.c_str());
    mimeChecker::checkMimeConfig_t cfg;
    cfg.fCheckLongFilename = 1;
    auto p = l.part(cfg);
    EXPECT_EQ(p.getDecodedBasename(), DwString(name.substr(name.size() - 251).c_str()));
    EXPECT_TRUE(p.isFilenameChanged());

    Parsed bh("Content-Type: application/MAC-BINHEX40\nContent-Transfer-Encoding: base64\n\nx");
    // The binhex subtype, matched regardless of case, overrides the base64 transfer encoding.
    EXPECT_EQ(bh.part().getEncodingType(), mimeChecker::mimePart::eBinhex);
    Parsed qp("Content-Type: text/plain\nContent-Transfer-Encoding: Quoted-Printable\n\nx");
    // The Content-Transfer-Encoding value is read without regard to case.
    EXPECT_EQ(qp.part().getEncodingType(), mimeChecker::mimePart::eQuotedPrintable);

    Parsed plain("Subject: x\n\nx");
    auto pp = plain.part();
    DwString path = "C:\\dir/sub\\evil.exe";
    // The backslash result wins over the slash one: "C:\dir/sub\evil.exe" gives "sub\evil.exe"
    // after the last slash and "evil.exe" after the last backslash.
    EXPECT_EQ(pp.stripPath(path), "evil.exe");
    EXPECT_TRUE(pp.isFilenameChanged());
}

TEST(MimePart, DecodedSizeForEveryEncoding)
{
    std::string b64(1398, 'A');
    std::string text =
        "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" + b64 + "==";
    Parsed b(text.c_str());
    // 1398 + 2 = 1400 characters: 3*1400/4 = 1050, less 2 for "==", gives 1048.
    EXPECT_EQ(b.part().binarySize(), 1048u);
    std::string seven =
        "Content-Type: text/plain\nContent-Transfer-Encoding: 7bit\n\n" + std::string(2000, 'y');
    Parsed s(seven.c_str());
    EXPECT_EQ(s.part().binarySize(), 2000u);
    Parsed q("Content-Transfer-Encoding: quoted-printable\n\na=3Db");
    // "a=3Db" decodes to three bytes.
    EXPECT_EQ(q.part().binarySize(), 3u);
}

TEST(CheckName, ExtensionsAndNamesWithoutRegardToCase)
{
    // EXE is an extension rule, and the longer entry cannot end a shorter name; a.bat is a
    // full-name rule.
    char ext[] = "EXE", longer[] = "longer-than-name.exe", bat[] = "a.bat";
    char *extArgs[] = {ext, longer, nullptr};
    char *nameArgs[] = {bat, nullptr};
    char other[] = "txt";
    char *otherArgs[] = {other, nullptr};
    // the rule's own arguments only, not those of the settings after it
    fwall::cfgrec after{0, 3, const_cast<char *>("max-attachment-size"), 1, otherArgs, nullptr};
    fwall::cfgrec names{0, 2, const_cast<char *>("strip-attachment-names"), 1, nameArgs, &after};
    // The records are chained exts, then names, then after; checkName reads only the argv of its
    // own record.
    fwall::cfgrec exts{0, 1, const_cast<char *>("strip-attachment-types"), 2, extArgs, &names};
    mimeChecker::checkMimeConfig_t cfg;
    cfg.deniedExtensions = &exts;
    cfg.deniedNames = &names;
    EXPECT_EQ(mimeChecker::checkName(cfg, "setup.exe"), -1);
    EXPECT_EQ(mimeChecker::checkName(cfg, "REPORT.EXE"), -1);
    // "txt" sits only in the following record, so report.exe.txt passes.
    EXPECT_EQ(mimeChecker::checkName(cfg, "report.exe.txt"), 0);
    EXPECT_EQ(mimeChecker::checkName(cfg, "a.bat.txt"), 0);
    // "x.ex" does not end with "exe".
    EXPECT_EQ(mimeChecker::checkName(cfg, "x.ex"), 0);
    EXPECT_EQ(mimeChecker::checkName(cfg, "A.BAT"), -1);
    EXPECT_EQ(mimeChecker::checkName(cfg, "b.a.bat.txt"), 0);
    EXPECT_EQ(mimeChecker::checkName(cfg, ""), 0);
}

// ------------------------------------------------ a scripted scanning layer

struct FakeLayer : ScanLayer {
    int setUp = 0;  // answer of SetUpScan
    int input = 0;  // answer of InputData
    // By default every scan answers 1002, which the tests below treat as clean.
    std::function<int(const std::string &)> verdict = [](const std::string &) { return 1002; };
    std::string status = "Virus Scanner Reports:  Fake.Virus";
    std::string repaired;  // read back after 1008
    int readError = 0;     // a negative read answer
    // What the checker handed over, per call and in order: scan names, scanned data, user values
    // and other values.
    std::vector<std::string> names, data, users, objects;
    std::string current;
    size_t readPos = 0;

    // Each set-up starts a new scan, resetting the input buffer and the read cursor.
    int SetUpScan(zozu::PRIV_OCCS *, const char *name, int) override
    {
        names.push_back(name);
        current.clear();
        readPos = 0;
        return setUp;
    }
    // Values with the user id go to users, all others to objects.
    int SetValue(zozu::PRIV_OCCS *, void *value, int id) override
    {
        (id == zozu::ZOZU_VALUE_USER ? users : objects).push_back(static_cast<const char *>(value));
        return 0;
    }
    // Input chunks are appended, so ScanData sees the whole part.
    int InputData(zozu::PRIV_OCCS *, const unsigned char *d, int n, int, int) override
    {
        current.append(reinterpret_cast<const char *>(d), static_cast<size_t>(n));
        return input;
    }
    int ScanData(zozu::PRIV_OCCS *) override
    {
        // The data is recorded before the verdict function judges it.
        data.push_back(current);
        return verdict(current);
    }
    const char *GetStatusString(zozu::PRIV_OCCS *) override { return status.c_str(); }
    int ReadRetData(zozu::PRIV_OCCS *, unsigned char *buf, int n) override
    {
        // A nonzero readError replaces every read answer.
        if (readError)
            return readError;
        // Reads hand out repaired in pieces of at most n bytes, then 0 once it is used up.
        size_t k = std::min(static_cast<size_t>(n), repaired.size() - readPos);
        memcpy(buf, repaired.data() + readPos, k);
        readPos += k;
        return static_cast<int>(k);
    }
};

class Checker : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The checker reaches the scanner through this layer, so FakeLayer answers every call.
        setScanLayer(&layer);
        // A non-null context is what makes the checker scan at all.
        cfg.pScanContext = reinterpret_cast<zozu::PRIV_OCCS *>(&layer);  // never looked into
        // All report modes are on, so every logged path also raises its events.
        ErrorMode = DetectionMode = DetailMode = 1;
        events.clear();
    }
    void TearDown() override
    {
        setScanLayer(nullptr);
        ErrorMode = DetectionMode = DetailMode = 0;
    }
    // Runs checkMime, or checkAllMime when all is set, on a fresh checker. out starts as
    // "untouched" to show whether the checker wrote it.
    int check(const std::string &in, std::string *outText = nullptr, bool all = false)
    {
        mimeChecker checker(cfg);
        checker.setFrom("sender@example.com");
        DwString out = "untouched";
        int r = all ? checker.checkAllMime(DwString(in.c_str()), out)
                    : checker.checkMime(DwString(in.c_str()), out);
        if (outText)
            *outText = out.str();
        return r;
    }
    FakeLayer layer;
    mimeChecker::checkMimeConfig_t cfg;
};

// Two parts: a text/plain "hello" and a base64 attachment whose filename is folded across a CR LF
// and a tab.
const char kMixed[] = "Subject: s\nMessage-Id: <m@x>\nFrom: a@x\nMIME-Version: 1.0\n"
                      "Content-Type: multipart/mixed; boundary=\"b\"\n\n"
                      "--b\nContent-Type: text/plain\n\nhello\n"
                      "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
                      "Content-Disposition: attachment;\n filename=\"fold\r\n\ted.bin\"\n\naGVsbG8gd29ybGQ=\n"
                      "--b--\n";

// A verdict of 1005 on the attachment, a failing set-up, or 1005 from InputData all give eRetry,
// both per part and for the whole message.
TEST_F(Checker, RetryAndLayerTroubleDeferInsteadOfRefusing)
{
    layer.verdict = [](const std::string &d) { return d == "hello world" ? 1005 : 1002; };
    EXPECT_EQ(check(kMixed), mimeChecker::eRetry);
    layer.verdict = [](const std::string &) { return 1002; };
    layer.setUp = -1;
    EXPECT_EQ(check(kMixed), mimeChecker::eRetry);
    layer.setUp = 0;
    layer.input = 1005;
    EXPECT_EQ(check(kMixed), mimeChecker::eRetry);
    EXPECT_EQ(check(kMixed, nullptr, true), mimeChecker::eRetry);
    layer.input = 0;
    layer.setUp = -1;
    EXPECT_EQ(check(kMixed, nullptr, true), mimeChecker::eRetry);
}

TEST_F(Checker, ScannerFailuresFailTheMessage)
{
    // These verdicts, or 1008 followed by a failing read of the repaired data, give eFailed.
    for (int answer : {-1, 1003, 1004, 1007}) {
        layer.verdict = [answer](const std::string &) { return answer; };
        EXPECT_EQ(check(kMixed), mimeChecker::eFailed) << answer;
    }
    layer.verdict = [](const std::string &) { return 1008; };
    layer.readError = -1;
    EXPECT_EQ(check(kMixed), mimeChecker::eFailed);
    for (int answer : {1003, 1004, -1}) {
        layer.verdict = [answer](const std::string &) { return answer; };
        EXPECT_EQ(check(kMixed, nullptr, true), mimeChecker::eFailed) << answer;
    }
}

TEST_F(Checker, NotCheckedAndCleanAnswersLeaveTheMessage)
{
    std::string out;
    // A set-up answer of 1000 stops the scan before any input, and the message comes back as it
    // went in.
    layer.setUp = 1000;
    EXPECT_EQ(check(kMixed, &out), mimeChecker::eUnchanged);
    EXPECT_EQ(out, kMixed);
    EXPECT_TRUE(layer.data.empty());  // no input after a set-up that was not checked
    layer.setUp = 0;
    for (int answer : {1000, 1002, 1009}) {
        layer.verdict = [answer](const std::string &) { return answer; };
        EXPECT_EQ(check(kMixed, &out), mimeChecker::eUnchanged);
        EXPECT_EQ(out, kMixed);
    }
    EXPECT_EQ(layer.users.back(), "sender@example.com");
    // the folded name reaches the layer without its line end and tab
    EXPECT_EQ(layer.objects.back(), "folded.bin");
    // SetUpScan still gets the name as written in the header, fold included.
    EXPECT_EQ(layer.names.back(), "fold\r\n\ted.bin");
}

TEST_F(Checker, VirusNameFromTheStatusText)
{
    layer.verdict = [](const std::string &d) { return d == "hello world" ? 1001 : 1002; };
    std::string out;
    // Even with no template directory, a notice carrying the virus name replaces the attachment.
    cfg.messageFileDir = "/nonexistent";
    EXPECT_EQ(check(kMixed, &out), mimeChecker::eVirusReplaced);
    // The virus name is the text after the colon in the status string.
    EXPECT_NE(out.find("Fake.Virus"), std::string::npos);
    EXPECT_EQ(out.find("aGVsbG8gd29ybGQ="), std::string::npos);
    layer.status = "no colon here";
    EXPECT_EQ(check(kMixed, &out), mimeChecker::eVirusReplaced);
    // Without a colon, the whole status text is used.
    EXPECT_NE(out.find("no colon here"), std::string::npos);
}

TEST_F(Checker, InfectedPartWithCleanUuencodedBlocksIsReplaced)
{
    const std::string msg = "Subject: uu\nContent-Type: text/plain\n\nIntro text\n\n"
                            "begin 644 a.txt\n#86)C\n`\nend\n";
    // Counts scan calls: the text before the block, the uuencoded file, then the whole part.
    int calls = 0;
    // the text block and the uuencoded file are clean; the part as a whole is not
    layer.verdict = [&calls](const std::string &) { return ++calls == 3 ? 1001 : 1002; };
    std::string out;
    EXPECT_EQ(check(msg, &out), mimeChecker::eVirusReplaced);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(out.find("Intro text"), std::string::npos) << out;
    EXPECT_NE(out.find("Content-Type: text/html"), std::string::npos) << out;
    // The removed part becomes text/html and carries the marker header.
    EXPECT_NE(out.find(std::string(MarkerHeaderName) + ": Attachment removed"), std::string::npos) << out;
}

TEST_F(Checker, RepairedTextBlockIsWrittenBack)
{
    const std::string msg = "Subject: uu\nContent-Type: text/plain\n\nDirty words\n\n"
                            "begin 644 a.txt\n#86)C\n`\nend\n";
    // Only the text block starting with "Dirty" is repaired.
    layer.verdict = [](const std::string &d) { return d.rfind("Dirty", 0) == 0 ? 1008 : 1002; };
    layer.repaired = "Clean words\n\n";
    std::string out;
    EXPECT_EQ(check(msg, &out), mimeChecker::eModified);
    EXPECT_EQ(out.find("Dirty"), std::string::npos) << out;
    // The repaired block is written back in place, ahead of the untouched uuencoded block.
    EXPECT_NE(out.find("Clean words\n\nbegin 644 a.txt"), std::string::npos) << out;
}

TEST_F(Checker, WholeMessage)
{
    std::string out;
    layer.verdict = [](const std::string &) { return 1001; };
    EXPECT_EQ(check(kMixed, &out, true), mimeChecker::eVirusReplaced);
    // checkAllMime scans the whole message under the name fullMsg.txt.
    EXPECT_EQ(layer.names.back(), "fullMsg.txt");
    // A replaced message keeps Subject and Message-Id at its head, loses From, and carries a
    // noname.htm notice.
    EXPECT_EQ(out.rfind("Subject: s\nMessage-Id: <m@x>\n", 0), 0u) << out;
    EXPECT_EQ(out.find("From: a@x"), std::string::npos);
    EXPECT_NE(out.find("filename=noname.htm"), std::string::npos) << out;

    out.clear();
    layer.verdict = [](const std::string &) { return 1002; };
    EXPECT_EQ(check(kMixed, &out, true), mimeChecker::eUnchanged);
    // A clean whole-message scan writes nothing to out.
    EXPECT_EQ(out, "untouched");
    cfg.pScanContext = nullptr;
    // Without a scan context, checkAllMime leaves out alone.
    EXPECT_EQ(check(kMixed, &out, true), mimeChecker::eUnchanged);
    EXPECT_EQ(out, "untouched");
}

TEST_F(Checker, StripKeepsFirstPartAndSlotAndCountsBodyAsOneLeaf)
{
    cfg.fStripAttachments = 1;
    // There is no scan context, so only the strip rule acts.
    cfg.pScanContext = nullptr;
    std::string four = "Content-Type: multipart/mixed; boundary=\"b\"\n\n";
    for (int i = 0; i < 4; ++i)
        four += "--b\nContent-Type: " + std::string(i ? "application/x-" + std::to_string(i) : "text/plain") +
                "\n\npart " + std::to_string(i) + "\n";
    four += "--b--\n";
    std::string out;
    // The text/plain first part stays, and the notices replacing the others carry the name
    // default.htm.
    EXPECT_EQ(check(four, &out), mimeChecker::eModified);
    EXPECT_NE(out.find("part 0"), std::string::npos);
    for (const char *gone : {"part 1", "part 2", "part 3", "dummy"})
        EXPECT_EQ(out.find(gone), std::string::npos) << gone << "\n" << out;
    EXPECT_NE(out.find("default.htm"), std::string::npos) << out;

    cfg.fStripAttachments = 0;
    cfg.maxAttachmentCount = 1;
    // A message without parts counts as one leaf, so a limit of one is not exceeded.
    EXPECT_EQ(check("Subject: x\n\nno parts\n", &out), mimeChecker::eUnchanged);
}

TEST(Helpers, ContentTypeCodesAndSettings)
{
    DwMessage m("Content-Type: multipart/alternative; boundary=b\n\n--b\n\nx\n--b\n\ny\n--b--\n");
    m.Parse();
    EXPECT_EQ(getContentType(&m), mimekit::DwMime::kTypeMultipart);
    EXPECT_EQ(getContentSubtypeStr(&m), "alternative");
    // isFirstPartInMultipart tells the first part from later ones.
    EXPECT_TRUE(isFirstPartInMultipart(&m.Body().BodyPartAt(0).Body()));
    EXPECT_FALSE(isFirstPartInMultipart(&m.Body().BodyPartAt(1).Body()));
    // A part without Content-Type reads "Not Available" and type code 0.
    EXPECT_EQ(getContentSubtypeStr(&m.Body().BodyPartAt(0)), "Not Available");
    EXPECT_EQ(getContentType(&m.Body().BodyPartAt(0)), 0);
    // Null, "YES" and "maybe" give 1, "No way" gives 0, and "UUEncoded" gives -1.
    EXPECT_EQ(parseStrictPartialParse(nullptr), 1);
    EXPECT_EQ(parseStrictPartialParse("YES"), 1);
    EXPECT_EQ(parseStrictPartialParse("No way"), 0);
    EXPECT_EQ(parseStrictPartialParse("UUEncoded"), -1);
    EXPECT_EQ(parseStrictPartialParse("maybe"), 1);
}

}  // namespace
