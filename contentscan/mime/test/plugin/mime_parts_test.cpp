// The MIME plug-in's pieces on their own: the string stream, header strings,
// the part encoder, checksums, preferences, recognition, the mail view and
// the body-text rewriting.
#include <gtest/gtest.h>

#include <string>
#include <strings.h>
#include <vector>

#include "HeaderString.h"
#include "JOXDwStringStreamTransport.h"
#include "JOXMIMEAtt.h"
#include "JOXMIMEMsg.h"
#include "MIMEMessageEncoder.h"
#include "MIMEResources.h"
#include "mimekit/DwCoders.h"
#include "mimekit/DwFieldBody.h"
#include "support/MemoryStream.h"

using joxsdk::IJOXMessage;
using joxsdk::IJOXScanObject;
using joxsdk::IJOXStreamTransport;
using joxsdk::JOXDwStringStreamTransport;
using joxsdk::JOXResourceTable;

using namespace mimeplugin;
using mimekit::DwBodyPart;
using mimekit::DwMessage;

namespace {

// Loads the plug-in's resource table once, before any test runs; the tests that read texts from
// g_ResourceTable depend on it. A failed load fails the environment's setup.
class Texts : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The version is held in a mutable array because Load takes a non-const char pointer.
        char version[] = "1.3";
        ASSERT_TRUE(JOXResourceTable::Load(&g_ResourceTable, MIME_RESOURCE_PATH, version));
    }
};
// Registering from a namespace-scope initialiser makes gtest run SetUp before the first test;
// gtest takes ownership of the environment object.
const auto *const g_texts = ::testing::AddGlobalTestEnvironment(new Texts);

std::string Str(const DwString &s)
{
    return s.str();
}

/* Field - a field's value as held, "<none>" when absent. */
std::string Field(mimekit::DwEntity &entity, const char *name)
{
    mimekit::DwField *field = entity.Headers().FindField(name);
    return field != nullptr ? field->FieldBodyStr().str() : std::string("<none>");
}

/* Part - a parsed part from its text. */
std::unique_ptr<DwBodyPart> Part(const std::string &text)
{
    // The part copies the text, and Parse must run before its headers or body are read.
    auto part = std::make_unique<DwBodyPart>(DwString(text.data(), text.size()));
    part->Parse();
    return part;
}

std::string Decoded(const std::string &qp)
{
    DwString out;
    // Undoing quoted-printable lets tests compare the raw body bytes rather than their encoded
    // form.
    mimekit::DwDecodeQuotedPrintable(DwString(qp.data(), qp.size()), out);
    return out.str();
}

/* Message - a message object initialised from text. */
struct Message {
    // Owns a heap JOXMIMEMsg, initialised from the text and released in the destructor. Text()
    // serialises the current state through Retrieve, so later edits show up in it.
    explicit Message(const std::string &text) { object->Initialise(DwString(text.data(), text.size())); }
    ~Message() { object->Release(); }
    JOXMIMEMsg *operator->() { return object; }
    std::string Text()
    {
        DwString out;
        object->Retrieve(out);
        return out.str();
    }
    JOXMIMEMsg *object = new JOXMIMEMsg();
};

}  // namespace

TEST(StringStream, PositionedWritesHandOutAndReadOnly)
{
    // In a padded stream, one put() leaves size 3 with the position at 1; seteof() then cuts the
    // size back to the position, 1.
    JOXDwStringStreamTransport t(IJOXStreamTransport::RB_NARROW, kPadded);
    EXPECT_TRUE(t.put('a'));
    EXPECT_EQ(t.size(), 3);
    EXPECT_EQ(t.tell(), 1);
    EXPECT_TRUE(t.seteof());
    EXPECT_EQ(t.size(), 1);

    t.SetString(DwString("012345"));
    t.seek(2);
    // A positioned write overwrites from the position and extends the string when it runs past the
    // end. "abcd" at 2 over "012345" keeps the length at 6, while "WXYZ" at 4 grows it to 8:
    // "01abWXYZ".
    EXPECT_EQ(t.write(reinterpret_cast<const unsigned char *>("abcd"), 4), 4);
    EXPECT_EQ(Str(t.Content()), "01abcd");
    t.seek(4);
    t.write(reinterpret_cast<const unsigned char *>("WXYZ"), 4);
    EXPECT_EQ(Str(t.Content()), "01abWXYZ");

    t.SetString(DwString("0123456789"));
    // A seek past the end succeeds but clamps to the size (10), so the following read gets 0
    // bytes.
    EXPECT_TRUE(t.seek(100));
    EXPECT_EQ(t.tell(), 10);
    unsigned char buffer[8];
    EXPECT_EQ(t.read(buffer, 8), 0);

    // GetString hands the content out and leaves the transport empty-handed. Every read, write,
    // seek and seteof then fails until SetString gives a string back, and reading restarts at its
    // first byte.
    DwString out = t.GetString();
    unsigned char c = 0;
    EXPECT_FALSE(t.get(c));
    EXPECT_EQ(t.read(buffer, 8), 0);
    EXPECT_FALSE(t.seek(0));
    EXPECT_FALSE(t.put('x'));
    EXPECT_EQ(t.write(buffer, 1), 0);
    EXPECT_FALSE(t.seteof());
    t.SetString(out);
    EXPECT_TRUE(t.get(c));
    EXPECT_EQ(c, '0');

    // Read-only mode refuses put, write and seteof, but seeking and reading still work.
    t.SetReadOnly(true);
    EXPECT_FALSE(t.put('x'));
    EXPECT_EQ(t.write(buffer, 1), 0);
    EXPECT_FALSE(t.seteof());
    EXPECT_TRUE(t.seek(5));
    EXPECT_EQ(t.read(buffer, 2), 2);

    JOXDwStringStreamTransport w(IJOXStreamTransport::RB_WIDE, kPadded);
    w.SetString(L"abc");
    // In the wide base, L"abc" takes 12 bytes, 3 characters of 4-byte wchar_t. GetWideString adds
    // a terminator, which raises the size to 16.
    EXPECT_EQ(w.size(), 12);
    EXPECT_EQ(std::wstring(w.GetWideString()), L"abc");
    EXPECT_EQ(w.size(), 16);

    JOXDwStringStreamTransport big(DwString(5000, 'x'), IJOXStreamTransport::RB_NARROW, kPadded);
    JOXDwStringStreamTransport source(DwString(3000, 'y'), IJOXStreamTransport::RB_NARROW, kPadded);
    // CopyData replaces the whole 5000-byte content with the 3000-byte source instead of
    // overwriting only its start.
    EXPECT_TRUE(big.CopyData(source));
    EXPECT_EQ(Str(big.Content()), std::string(3000, 'y'));
}

TEST(HeaderString, WideValuesBecomeUTF8EncodedWords)
{
    struct Case {
        std::wstring wide;
        std::string narrow;
        bool encoded;
    };
    std::string big = "=?utf-8?B?" + std::string("5Lit") + "";
    std::vector<Case> cases = {
        {L"Gr\u00FC\u00DFe", "Gr=?utf-8?B?w7zDnw==?=e", true},
        {L"\u00E9", "=?utf-8?B?w6k=?=", true},
        {L"Hi? \u00FC", "H=?utf-8?B?aT8gw7w=?=", true},
        {L"\u00E9 a", "=?utf-8?B?w6kg?=a", true},
        {L"a=b", "a=b", false},
        {L"", "", false},
    };
    // Per the cases, ASCII before and after a non-ASCII run stays literal and only the run goes
    // into a UTF-8 B-encoded word. A value without non-ASCII text is returned unchanged and not
    // flagged, and GetAnsiLength reads 0 in every case.
    for (const Case &c : cases) {
        CHeaderString s(c.wide.c_str());
        EXPECT_EQ(std::string(s.GetAnsiValue()), c.narrow);
        EXPECT_EQ(s.ContainsUnicode(), c.encoded);
        EXPECT_EQ(s.GetAnsiLength(), 0u);
    }
    // Adjacent words: folded only once the whole value passes 70 bytes.
    std::string cjk = CHeaderString(std::wstring(20, L'\u4E2D').c_str()).GetAnsiValue();
    EXPECT_EQ(cjk.size(), 80u + 3 + 24);
    EXPECT_EQ(cjk.substr(80), "\r\n =?utf-8?B?5Lit5Lit5Lit?=");
    std::string latin = CHeaderString(std::wstring(20, L'\u00E9').c_str()).GetAnsiValue();
    EXPECT_EQ(latin.substr(60), " =?utf-8?B?w6nDqcOp?=");

    // The two-argument constructor parses an existing header value: a Q-encoded iso-8859-1 word
    // decodes to wide text and counts as Unicode, while plain words pass through unflagged.
    CHeaderString decoded("=?iso-8859-1?q?caf=E9?=", "");
    EXPECT_EQ(decoded.WideText(), L"caf\u00E9");
    EXPECT_TRUE(decoded.ContainsUnicode());
    CHeaderString simple("plain words", "");
    EXPECT_EQ(std::wstring(simple.GetWideValue()), L"plain words");
    EXPECT_FALSE(simple.ContainsUnicode());
}

TEST(MessageEncoder, BodiesTextsAndLabels)
{
    // ASCII text into a base64 part: 7bit, the text itself, no parameters.
    auto p = Part("Content-Type: text/plain; charset=iso-8859-2; format=flowed\n"
                  "Content-Transfer-Encoding: base64\n\naGVsbG8=\n");
    // ASCII text on a base64 part switches it to 7bit, drops every Content-Type parameter (charset
    // and format alike), stores the text unencoded and sets the label header to "1".
    CMIMEMessageEncoder(p.get()).SetBodyText(L"hi there", L"X-Mod");
    EXPECT_EQ(Field(*p, "Content-Transfer-Encoding"), "7bit");
    EXPECT_EQ(Field(*p, "Content-Type").find("charset"), std::string::npos);
    EXPECT_EQ(Str(p->Body().AsString()), "hi there");
    EXPECT_EQ(Field(*p, "X-Mod"), "1");

    // U+00E9 into an untyped part: UTF-8 quoted-printable, labelled.
    p = Part("X-A: b\n\nold\n");
    // A part with no Content-Type that gets non-ASCII text becomes text/plain; charset=utf-8 with
    // quoted-printable. The header is compared case-insensitively, and the expected decoded body
    // is the UTF-8 form of U+00E9.
    CMIMEMessageEncoder(p.get()).SetBodyText(L"\u00E9", L"X-Mod");
    EXPECT_EQ(strcasecmp(Field(*p, "Content-Type").c_str(), "text/plain; charset=utf-8"), 0)
        << Field(*p, "Content-Type");
    EXPECT_EQ(Str(p->Headers().ContentType().ParamValue("charset")), "utf-8");
    EXPECT_EQ(Field(*p, "Content-Transfer-Encoding"), "quoted-printable");
    EXPECT_EQ(Decoded(Str(p->Body().AsString())), "\xC3\xA9");

    // A uuencoded text in an untyped part stays narrow (8bit when needed).
    p = Part("X-A: b\n\nold\n");
    // Text starting with a uuencode "begin 644" line in an untyped part gets no Content-Type. Its
    // characters are stored as single bytes, so the expected encoding is 8bit.
    CMIMEMessageEncoder(p.get()).SetBodyText(L"begin 644 f\n\u00E9\nend\n", L"X-Mod");
    EXPECT_FALSE(p->Headers().HasContentType());
    EXPECT_EQ(Field(*p, "Content-Transfer-Encoding"), "8bit");
    EXPECT_EQ(Str(p->Body().AsString()), "begin 644 f\n\xE9\nend\n");
    // ... but in a typed part it is ordinary text.
    p = Part("Content-Type: text/plain\n\nold\n");
    CMIMEMessageEncoder(p.get()).SetBodyText(L"begin 644 f\n\u00E9\nend\n", L"X-Mod");
    EXPECT_EQ(Field(*p, "Content-Transfer-Encoding"), "quoted-printable");

    // Quoted-printable suits text only: an image becomes base64, marker 2.
    p = Part("Content-Type: image/gif\nContent-Transfer-Encoding: quoted-printable\n\nx\n");
    // SetBody with binary data on an image part declared quoted-printable re-encodes it as base64
    // and sets the label to "2". The text part below keeps quoted-printable and the label "1".
    CMIMEMessageEncoder(p.get()).SetBody(DwString("GIF89a\x00\x01", 8), L"X-Mod");
    EXPECT_EQ(Field(*p, "Content-Transfer-Encoding"), "base64");
    EXPECT_EQ(Field(*p, "X-Mod"), "2");
    DwString raw;
    mimekit::DwDecodeBase64(p->Body().AsString(), raw);
    EXPECT_EQ(Str(raw), std::string("GIF89a\x00\x01", 8));
    p = Part("Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nx\n");
    CMIMEMessageEncoder(p.get()).SetBody(DwString("caf\xE9"), L"X-Mod");
    EXPECT_EQ(Field(*p, "X-Mod"), "1");
    EXPECT_EQ(Decoded(Str(p->Body().AsString())), "caf\xE9");

    // Narrow text keeps the charset its bytes are in; other parameters go.
    p = Part("Content-Type: text/plain; charset=\"windows-1251\"; format=flowed\n\nold\n");
    // Narrow text keeps the part's charset but loses the other parameters; an absent parameter
    // reads as an empty string. The bytes above 127 make the encoding 8bit.
    CMIMEMessageEncoder(p.get()).SetBodyText("\xCF\xF0\xE8", L"X-Mod");
    EXPECT_EQ(Str(p->Headers().ContentType().ParamValue("charset")), "windows-1251");
    EXPECT_EQ(Str(p->Headers().ContentType().ParamValue("format")), "");
    EXPECT_EQ(Field(*p, "Content-Transfer-Encoding"), "8bit");

    // EncodeUTF8 folds long unbroken runs: 100 'a's become 73 'a's, " \r\n", then 27 'a's.
    std::string folded = Str(CMIMEMessageEncoder::EncodeUTF8(std::wstring(100, L'a').c_str()));
    EXPECT_EQ(folded, std::string(73, 'a') + " \r\n" + std::string(27, 'a'));
    std::wstring words;
    for (int i = 0; i < 20; ++i)
        words += L"word ";
    // Text with spaces breaks after 14 "word " pieces (70 characters), and the "\r\n" that follows
    // makes up the 72 bytes checked.
    std::string broken = Str(CMIMEMessageEncoder::EncodeUTF8(words.c_str()));
    EXPECT_EQ(broken.substr(0, 72),
              std::string("word word word word word word word word word word word word word word ") + "\r\n");
    // A character beyond U+FFFF, held in one 32-bit wchar_t, becomes a single 4-byte UTF-8
    // sequence; the empty string counts as 7-bit.
    EXPECT_EQ(Str(CMIMEMessageEncoder::EncodeUTF8(L"\U0001F600")), "\xF0\x9F\x98\x80");
    EXPECT_TRUE(CMIMEMessageEncoder::Is7BitOnly(L""));
}

TEST(BaseMIME, ChecksumsCharsetsAndFileNames)
{
    struct Case {
        std::string bytes;
        std::string crc;
    };
    // The checksum text carries the CRC twice, lowercase hex then uppercase; the test builds the
    // uppercase copy itself from the expected value.
    for (const Case &c : {Case{"abc", "a1"}, Case{"abcd", "a1"}, Case{"ab\xE9", "ffffff2b"}}) {
        DwMessage message{DwString(c.bytes.c_str())};
        JOXBaseMIME base(&message);
        base.GenerateChecksum();
        std::string upper = c.crc;
        for (char &ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(std::string(base.Checksum()),
                  "SMTP_MESSAGEPART:CRC(" + c.crc + ").SMTP_MESSAGEPART:CRC(" + upper + ")");
    }
    // With two charset parameters that differ in case, the expected result is the lowercased
    // "utf-8". A non-text type yields an empty charset even when it carries one.
    auto p = Part("Content-Type: text/plain; CHARSET=koi8-r; charset=UTF-8\n\nx");
    DwString charset;
    GetCharSet(p->Headers(), charset);
    EXPECT_EQ(Str(charset), "utf-8");
    p = Part("Content-Type: image/png; charset=utf-8\n\nx");
    GetCharSet(p->Headers(), charset);
    EXPECT_EQ(Str(charset), "");
    // A Content-Type name is preferred over the Content-Disposition filename; an empty quoted name
    // falls back to the filename.
    p = Part("Content-Type: text/plain; name=a.txt\nContent-Disposition: attachment; filename=b.exe\n\nx");
    DwString name;
    JOXBaseMIME::GetAttFilename(p->Headers(), name);
    EXPECT_EQ(Str(name), "a.txt");
    p = Part("Content-Type: text/plain; name=\"\"\nContent-Disposition: attachment; filename=b.exe\n\nx");
    JOXBaseMIME::GetAttFilename(p->Headers(), name);
    EXPECT_EQ(Str(name), "b.exe");
}

TEST(Prefs, TypeListAndScanChoice)
{
    MIMEPrefs prefs;
    std::vector<std::string> storage(250, "x/");
    std::vector<char *> many;
    for (auto &s : storage)
        many.push_back(s.data());
    // The list is capped: of 250 entries only 200 are kept.
    prefs.SetMIMETypesToScan(many.data(), 250);
    EXPECT_EQ(prefs.GetnMIMETypesToScan(), 200);
    char text[] = "text/", image[] = "image/";
    char *some[] = {text, nullptr, image};
    // Null entries are skipped, so 3 pointers keep 2 types and "image/" moves up to index 1.
    prefs.SetMIMETypesToScan(some, 3);
    EXPECT_EQ(prefs.GetnMIMETypesToScan(), 2);
    EXPECT_EQ(prefs.GetMIMETypesToScan()[1], "image/");

    char onlyText[] = "text/";
    char *list[] = {onlyText};
    MIMEPrefs textOnly;
    textOnly.SetScanAllMIMETypes(false);
    textOnly.SetMIMETypesToScan(list, 1);
    struct Case {
        const char *headers;
        bool scanned;
    };
    // With scan-all off and only "text/" listed, the expectations show a case-sensitive match.
    // "text/html" is scanned and "TEXT/html" and image/png are not, while a part with no
    // Content-Type is scanned.
    for (const Case &c :
         {Case{"Content-Type: text/html; charset=x\n", true}, Case{"Content-Type: TEXT/html\n", false},
          Case{"Content-Type: image/png\n", false}, Case{"X-A: b\n", true}}) {
        auto p = Part(std::string(c.headers) + "\nbody");
        JOXMIMEAtt att(p.get(), JOXMIMEAtt::MULTIPART_MEMBER);
        att.SetPrefs(textOnly);
        EXPECT_EQ(att.ShouldScanMIMEType(p->Headers()), c.scanned) << c.headers;
    }
}

TEST(Recognition, HeaderKeywordsDecide)
{
    struct Case {
        std::string bytes;
        IJOXStreamTransport::RecommendedBaseType base;
        int answer;
    };
    const std::string fts = "From: a@b\nTo: c@d\nSubject: s\n";
    // Expected answers: the From/To/Subject headers need Date added to reach 2, and Content-Type
    // with MIME-Version needs Received. A leading space, a 3100-byte header, a non-ASCII byte in a
    // binary stream, or a wide stream each give 0.
    std::vector<Case> cases = {
        {fts + "\nbody", IJOXStreamTransport::RB_NARROW, 0},
        {fts + "Date: x\n\nbody", IJOXStreamTransport::RB_NARROW, 2},
        {"Content-Type: text/plain\nMIME-Version: 1.0\n\nb", IJOXStreamTransport::RB_NARROW, 0},
        {"Content-Type: text/plain\nMIME-Version: 1.0\nReceived: x\n\nb", IJOXStreamTransport::RB_NARROW, 2},
        {"Delivered-To: x\nFrom: a\nSubject: s\nTo: t\nDate: d\n\nb", IJOXStreamTransport::RB_NARROW, 0},
        {"From: a", IJOXStreamTransport::RB_NARROW, 0},
        {" " + fts + "Date: x\n\nbody", IJOXStreamTransport::RB_NARROW, 0},
        {fts + "Date: x\n" + std::string(3100, 'x') + "\n\nb", IJOXStreamTransport::RB_NARROW, 0},
        {"From: \x80\nTo: c@d\nSubject: s\nDate: x\n\nb", IJOXStreamTransport::RB_BINARY, 0},
        {"From: \x80\nTo: c@d\nSubject: s\nDate: x\n\nb", IJOXStreamTransport::RB_NARROW, 2},
        {"From: a\r\nTo: b\r\nSubject: c\r\n\r\nDate: x\n\nbody", IJOXStreamTransport::RB_NARROW, 2},
        {fts + "Date: x\n\nbody", IJOXStreamTransport::RB_WIDE, 0},
    };
    // One message object serves every case and is released at the end. After each call the stream
    // must be back at position 0.
    JOXMIMEMsg *message = new JOXMIMEMsg();
    for (const Case &c : cases) {
        MemoryStream stream(c.bytes, c.base);
        EXPECT_EQ(message->CanRepresent(stream), c.answer) << c.bytes.substr(0, 60);
        EXPECT_EQ(stream.tell(), 0);
    }
    message->Release();
}

TEST(Walk, ChildrenFlattenOneLevelAndCharsetComesFromTheFirstTextPart)
{
    // The nested multipart/alternative is flattened into the outer walk: three children (plain,
    // html, pdf), each a multipart member, with only the text parts counting as bodies. The
    // primary charset of this multipart message is expected to be empty.
    Message m("From: a@b\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=X\n\n"
              "--X\nContent-Type: multipart/alternative; boundary=Y\n\n"
              "--Y\nContent-Type: text/plain; charset=ISO-8859-1\n\nplain\n"
              "--Y\nContent-Type: text/html; charset=koi8-r\n\n<p>html</p>\n--Y--\n"
              "--X\nContent-Type: application/pdf; name=a.pdf\n\n%PDF\n--X--\n");
    EXPECT_EQ(std::string(m->GetPrimaryCharSet()), "");
    std::vector<std::string> kinds;
    long position = 0;
    for (IJOXScanObject *child = m->FindFirst(position); child != nullptr; child = m->FindNext(position)) {
        // Each child is viewed through its JOXMIMEAtt interface and released once it has been
        // inspected.
        auto *att = reinterpret_cast<JOXMIMEAtt *>(child->QueryInterface("JOXMIMEAtt"));
        kinds.push_back(std::string(att->IsBody() ? "body:" : "att:") +
                        Str(att->GetEntity()->Headers().ContentType().SubtypeStr()));
        EXPECT_TRUE(att->IsMultiPartMessagePart());
        child->Release();
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"body:plain", "body:html", "att:pdf"}));
    EXPECT_EQ(m->GetNumChildObjects(), 3);
    EXPECT_EQ(m->GetNumberofBodyTextTypes(), 2);
    MemoryStream out;
    // GetBodyText(5) is expected to return 6 and GetBodyText(1) to return 0. The same out stream
    // receives both calls and ends up holding the html text.
    EXPECT_EQ(m->GetBodyText(5, out), 6);
    EXPECT_EQ(m->GetBodyText(1, out), 0);
    EXPECT_NE(out.Bytes().find("<p>html</p>"), std::string::npos);

    Message single("From: a@b\nContent-Type: text/plain; charset=koi8-r\n\nhi\n");
    EXPECT_EQ(std::string(single->GetPrimaryCharSet()), "koi8-r");
    position = 0;
    // A single-part message has exactly one child, which shares the message's own entity and is
    // not a multipart member. FindNext then returns null.
    IJOXScanObject *only = single->FindFirst(position);
    auto *att = reinterpret_cast<JOXMIMEAtt *>(only->QueryInterface("JOXMIMEAtt"));
    EXPECT_FALSE(att->IsMultiPartMessagePart());
    EXPECT_EQ(att->GetEntity(), single->GetEntity());
    only->Release();
    EXPECT_EQ(single->FindNext(position), nullptr);
    EXPECT_EQ(single->GetNumberofBodyTextTypes(), 1);
    MemoryStream whole;
    // For a single-part message, GetBodyText(7) writes the whole message, headers included.
    EXPECT_EQ(single->GetBodyText(7, whole), 0);
    EXPECT_EQ(whole.Bytes(), "From: a@b\nContent-Type: text/plain; charset=koi8-r\n\nhi\n");

    // The signed check is case-sensitive, so "Multipart/Signed" does not count, and the
    // expectations also treat application/x-unsigned as signed.
    EXPECT_FALSE(Message("Content-Type: Multipart/Signed; protocol=x\n\nb")->IsSigned());
    EXPECT_TRUE(Message("Content-Type: multipart/signed; protocol=x\n\nb")->IsSigned());
    EXPECT_TRUE(Message("Content-Type: application/x-unsigned\n\nb")->IsSigned());
    EXPECT_TRUE(Message("Content-Type: multipart/encrypted\n\nb")->IsEncrypted());
}

TEST(MailView, SenderRecipientsSubjectAndFlags)
{
    Message m("From: =?iso-8859-1?q?Ren=E9?= <r@x.org>\nTo: alpha@x.org, Beta <beta@y.org>\n"
              "Cc: gamma@z.org\nSubject: hello\n\nbody\n");
    wchar_t buffer[128];
    // The sender's encoded word is decoded. With room for 6 characters the result is cut to 5 plus
    // the terminator and still returns 0.
    EXPECT_EQ(m->GetSender(buffer, 128), 0);
    EXPECT_EQ(std::wstring(buffer), L"Ren\u00E9 <r@x.org>");
    EXPECT_EQ(m->GetSender(buffer, 6), 0);
    EXPECT_EQ(std::wstring(buffer), L"Ren\u00E9 ");
    // Recipients come from To only, joined by single spaces; the Cc address is not included.
    EXPECT_EQ(m->GetRecipients(buffer, 128), 0);
    EXPECT_EQ(std::wstring(buffer), L"alpha@x.org Beta <beta@y.org>");
    bool read = true;
    EXPECT_EQ(m->GetReadStatus(read), 0);
    EXPECT_FALSE(read);
    m->SetReadStatus(true);
    m->GetReadStatus(read);
    EXPECT_TRUE(read);
    long value = 42;
    bool flag = true;
    IJOXMessage::JOXImportance importance = IJOXMessage::IMPORTANCE_HIGH;
    // These three getters return 1 and leave their outputs unchanged, 42 and true.
    EXPECT_EQ(m->GetTimeComposed(value), 1);
    EXPECT_EQ(m->GetDeliveryReportFlag(flag), 1);
    EXPECT_EQ(m->GetImportance(importance), 1);
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(flag);

    // Every piece is an address, not a display name.
    wchar_t recipients[] = L"one@a.org  two@b.org ";
    // SetRecipients splits on whitespace, ignores the empty pieces from double and trailing
    // spaces, and writes the addresses joined by ", ".
    EXPECT_EQ(m->SetRecipients(recipients), 0);
    EXPECT_EQ(Field(*m->GetEntity(), "To"), "one@a.org, two@b.org");
    wchar_t bad[] = L"ok@a.org Name<unclosed@b.org";
    // One piece with an unclosed angle bracket makes the call return 4 and leaves the To field as
    // it was.
    EXPECT_EQ(m->SetRecipients(bad), 4);
    EXPECT_EQ(Field(*m->GetEntity(), "To"), "one@a.org, two@b.org");

    wchar_t subject[] = L"caf\u00E9";
    // SetSubject marks the message modified and stores the subject as an encoded word; GetSubject
    // decodes it back to the wide text.
    EXPECT_EQ(m->SetSubject(subject), 0);
    EXPECT_TRUE(m->IsModified());
    EXPECT_NE(m.Text().find("Subject: caf=?utf-8?B?w6k=?=\n"), std::string::npos);
    EXPECT_EQ(m->GetSubject(buffer, 128), 0);
    EXPECT_EQ(std::wstring(buffer), L"caf\u00E9");

    Message none("X-A: b\n\nbody\n");
    buffer[0] = L'q';
    // Without a From field, GetSender returns 4 and leaves the buffer untouched. A missing Subject
    // instead returns 0 with an empty string.
    EXPECT_EQ(none->GetSender(buffer, 128), 4);
    EXPECT_EQ(buffer[0], L'q');
    EXPECT_EQ(none->GetSubject(buffer, 128), 0);
    EXPECT_EQ(buffer[0], L'\0');
}

TEST(Disclaimers, PlainHtmlAndTnef)
{
    std::wstring html;
    // Escapes &, <, > and ", turns CRLF into <BR>, and writes é as a named entity and € as
    // &#8364;. U+0085 makes the call return false and is dropped from the output.
    EXPECT_TRUE(JOXMIMEMsg::ConvertToHTML(L"A & B <c> \"q\"\r\n\u00E9\u20AC", html));
    EXPECT_EQ(html, L"A &amp; B &lt;c&gt; &quot;q&quot;<BR>&eacute;&#8364;");
    EXPECT_FALSE(JOXMIMEMsg::ConvertToHTML(L"a\u0085b", html));
    EXPECT_EQ(html, L"ab");

    Message plain("From: a@b\nContent-Type: text/plain; charset=us-ascii\n\nHello");
    // The disclaimer follows the old body after CRLF CRLF and ends with CRLF, and both the
    // X-JOX-Disclaimer and X-JOX-Modified headers are set to "1".
    plain->AppendToBodyText(L"Legal");
    EXPECT_EQ(Str(plain->GetEntity()->Body().AsString()), "Hello\r\n\r\nLegal\r\n");
    EXPECT_EQ(Field(*plain->GetEntity(), "X-JOX-Disclaimer"), "1");
    EXPECT_EQ(Field(*plain->GetEntity(), "X-JOX-Modified"), "1");

    Message euro("From: a@b\nContent-Type: text/plain; charset=us-ascii\n\nHello");
    // A non-ASCII disclaimer on a us-ascii part switches it to utf-8 and quoted-printable.
    euro->AppendToBodyText(L"\u20AC 5");
    EXPECT_EQ(Str(euro->GetEntity()->Headers().ContentType().ParamValue("charset")), "utf-8");
    EXPECT_EQ(Field(*euro->GetEntity(), "Content-Transfer-Encoding"), "quoted-printable");
    EXPECT_EQ(Decoded(Str(euro->GetEntity()->Body().AsString())), "Hello\r\n\r\n\xE2\x82\xAC 5\r\n");

    Message alt("From: a@b\nContent-Type: multipart/alternative; boundary=Y\n\n"
                "--Y\nContent-Type: text/plain\n\nplain\n"
                "--Y\nContent-Type: text/html\n\n<html><BODY>x</BODY></html>\n"
                "--Y\nContent-Type: text/enriched\n\n<bold>e</bold>\n--Y--\n");
    // The plain part gets the text as is. The html part gets the escaped text in a DIV/P/HR block
    // placed before </BODY>, and the text/enriched part is left alone.
    alt->AppendToBodyText(L"A & B");
    std::string text = alt.Text();
    EXPECT_NE(text.find("\nplain\r\n\r\nA & B\r\n\n--Y"), std::string::npos) << text;
    EXPECT_NE(text.find("<html><BODY>x\n<DIV><P><HR>\nA &amp; B\n</P></DIV>\n</BODY></html>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Content-Type: text/enriched\n\n<bold>e</bold>\n"), std::string::npos) << text;

    Message nohtml("From: a@b\nContent-Type: text/html\n\n<p>no closing tags</p>\n");
    std::string before = nohtml.Text();
    // An html body with no </BODY> tag takes no disclaimer, and the message is left byte for byte
    // unchanged.
    nohtml->AppendToBodyText(L"x");
    EXPECT_EQ(nohtml.Text(), before);

    Message tnef("From: a@b\nContent-Type: multipart/mixed; boundary=X\n\n"
                 "--X\nContent-Type: text/plain\n\nbody\n"
                 "--X\nContent-Type: application/ms-tnef; name=winmail.dat\nContent-Transfer-Encoding: "
                 "base64\n\neJ8+IgAA\n--X--\n");
    // With a TNEF attachment, the disclaimer also goes into a new third part named disclaimer.txt
    // with disposition type 3. Its body starts with CRLF CRLF.
    tnef->AppendToBodyText(L"Legal");
    mimekit::DwBody &body = tnef->GetEntity()->Body();
    ASSERT_EQ(body.NumBodyParts(), 3);
    mimekit::DwBodyPart &extra = body.BodyPartAt(2);
    EXPECT_EQ(Str(extra.Headers().ContentDisposition().Filename()), "disclaimer.txt");
    EXPECT_EQ(extra.Headers().ContentDisposition().DispositionType(), 3);
    EXPECT_EQ(Str(extra.Body().AsString()), "\r\n\r\nLegal\r\n");
}

TEST(BodyText, SetReplacesAndAShortCopyIsReported)
{
    Message m("From: a@b\nContent-Type: text/plain\n\nold\n");
    MemoryStream in(std::string("From: c@d\nSubject: new\n\nnew body\n"));
    // Index 0 replaces the whole message with the stream's content, headers included, and marks
    // the message modified.
    EXPECT_EQ(m->SetBodyText(0, in), 0);
    EXPECT_TRUE(m->IsModified());
    EXPECT_EQ(m.Text(), "From: c@d\nSubject: new\n\nnew body\n");

    Message kept("From: a@b\n\nold\n");
    MemoryStream empty;
    // An empty stream returns 5 and leaves the message unmodified.
    EXPECT_EQ(kept->SetBodyText(0, empty), 5);
    EXPECT_FALSE(kept->IsModified());
    EXPECT_EQ(kept.Text(), "From: a@b\n\nold\n");
}
