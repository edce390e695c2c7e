// The parsed message tree: byte-exact nodes, change marks, assembly, the
// field bodies and the decisions the kit documents in its headers.
#include <gtest/gtest.h>

#include "mimekit/mimekit.h"
#include "mimekit_print.h"

using namespace mimekit;

namespace {

// Three top fields and a multipart body with boundary XX, a preamble, two parts and an epilogue;
// X-Keep's spacing shows how exactly values are kept.
const char kMixed[] = "From: a@example.com\n"
                      "Subject: test\n"
                      "Content-Type: multipart/mixed; boundary=\"XX\"\n"
                      "\n"
                      "preamble\n"
                      "--XX\n"
                      "Content-Type: text/plain; charset=us-ascii\n"
                      "\n"
                      "first\n"
                      "--XX\n"
                      "Content-Type: application/octet-stream; name=\"a b.bin\"\n"
                      "Content-Transfer-Encoding: base64\n"
                      "X-Keep:   odd   spacing  \n"
                      "\n"
                      "AAEC\n"
                      "--XX--\n"
                      "epilogue\n";

std::unique_ptr<DwMessage> parse(const DwString &text)
{
    // NewMessage only sets the text, so Parse must run before any child is read.
    auto m = DwMessage::NewMessage(text);
    m->Parse();
    return m;
}

/* rebuildAll - mark every entity, header block and body modified, so that
 * assembly rebuilds the tree from its pieces. */
void rebuildAll(DwEntity &e)
{
    // Fields are not marked, so each keeps its own text while the header blocks and bodies are
    // rebuilt from their children.
    e.Headers().SetModified();
    e.Body().SetModified();
    if (e.Body().Message())
        rebuildAll(*e.Body().Message());
    for (int i = 0; i < e.Body().NumBodyParts(); ++i)
        rebuildAll(e.Body().BodyPartAt(i));
}

}  // namespace

TEST(DwMime, NamesMapToNumbersWithoutRegardToCase)
{
    // Each case pairs a name with the lookup to run and the number expected; " BASE64 " shows
    // surrounding space is ignored, and "x-uuencode" is not a name CteStrToEnum knows.
    struct Case {
        const char *name;
        int (*fn)(const DwString &);
        int value;
    } cases[] = {
        {"TEXT", DwMime::TypeStrToEnum, DwMime::kTypeText},
        {"Multipart", DwMime::TypeStrToEnum, DwMime::kTypeMultipart},
        {"x-custom", DwMime::TypeStrToEnum, DwMime::kTypeUnknown},
        {"", DwMime::TypeStrToEnum, DwMime::kTypeNull},
        {"HTML", DwMime::SubtypeStrToEnum, DwMime::kSubtypeHtml},
        {"plain", DwMime::SubtypeStrToEnum, DwMime::kSubtypePlain},
        {"Quoted-Printable", DwMime::CteStrToEnum, DwMime::kCteQuotedPrintable},
        {" BASE64 ", DwMime::CteStrToEnum, DwMime::kCteBase64},
        {"x-uuencode", DwMime::CteStrToEnum, DwMime::kCteUnknown},
        {"ATTACHMENT", DwMime::DispTypeStrToEnum, DwMime::kDispTypeAttachment},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.fn(c.name), c.value) << c.name;
    // The numbers are pinned because callers store and compare them.
    EXPECT_EQ(DwMime::kTypeText, 2);
    EXPECT_EQ(DwMime::kSubtypeHtml, 5);
    EXPECT_EQ(DwMime::kCteBase64, 6);
    EXPECT_EQ(DwMime::kDispTypeAttachment, 3);
}

TEST(DwEntity, ParsesTheTreeAndKeepsEveryNodesBytes)
{
    auto m = parse(kMixed);
    DwHeaders &h = m->Headers();
    // The three fields are From, Subject and Content-Type.
    EXPECT_EQ(h.NumFields(), 3);
    EXPECT_EQ(h.Subject().AsString(), "test");
    ASSERT_EQ(m->Body().NumBodyParts(), 2);
    // The line end before a delimiter belongs to the delimiter, so the preamble, "AAEC" and part
    // 0's text lose their last LF; the epilogue runs to the end and keeps it.
    EXPECT_EQ(m->Body().Preamble(), "preamble");
    EXPECT_EQ(m->Body().Epilogue(), "epilogue\n");
    DwBodyPart &second = m->Body().BodyPartAt(1);
    EXPECT_EQ(second.Body().AsString(), "AAEC");
    EXPECT_EQ(second.Headers().ContentType().Name(), "a b.bin");
    EXPECT_EQ(second.Headers().Cte().AsEnum(), DwMime::kCteBase64);
    // FindField matched "x-keep" against "X-Keep"; the value drops the space after the colon but
    // keeps the inner and trailing spaces.
    EXPECT_EQ(second.Headers().FindField("x-keep")->FieldBodyStr(), "odd   spacing  ");
    EXPECT_EQ(m->Body().BodyPartAt(0).AsString(), "Content-Type: text/plain; charset=us-ascii\n\nfirst");
}

TEST(DwEntity, AChangeMarksTheNodeAndItsAncestorsOnly)
{
    auto m = parse(kMixed);
    DwBodyPart &first = m->Body().BodyPartAt(0);
    DwBodyPart &second = m->Body().BodyPartAt(1);
    DwString firstBefore = first.AsString();
    // SetName marks the media type and each ancestor up to the message; siblings such as the first
    // part, this part's body and the X-Keep field stay unmarked.
    second.Headers().ContentType().SetName("c.bin");
    EXPECT_TRUE(second.Headers().ContentType().IsModified());
    EXPECT_TRUE(second.IsModified());
    EXPECT_TRUE(m->Body().IsModified());
    EXPECT_TRUE(m->IsModified());
    EXPECT_FALSE(first.IsModified());
    EXPECT_FALSE(second.Body().IsModified());
    EXPECT_FALSE(second.Headers().FindField("X-Keep")->IsModified());
    m->Assemble();
    EXPECT_FALSE(m->IsModified());
    // Equal pointers prove that assembly neither rebuilt nor copied the unmarked part.
    EXPECT_EQ(first.AsString().data(), firstBefore.data());  // untouched: the very same bytes
    DwString expect(kMixed);
    size_t at = expect.find("name=\"a b.bin\"");
    // 14 is the length of name="a b.bin"; the new value needs no quotes, and every other byte of
    // the message is unchanged.
    expect.replace(at, 14, "name=c.bin");
    EXPECT_EQ(m->AsString(), expect);
}

TEST(DwEntity, FieldsMadeByNameAreAppendedWithAnLf)
{
    // The message uses CRLF, but fields made by name are appended after the existing ones with a
    // bare LF; ContentType() creates its field on first use.
    auto m = parse("Subject: s\r\n\r\nbody\r\n");
    m->Headers().FieldBody("X-New").FromString("v");
    m->Headers().ContentType().SetType(DwMime::kTypeText);
    m->Headers().ContentType().SetSubtype(DwMime::kSubtypePlain);
    m->Assemble();
    // SetType and SetSubtype write the kit's names, hence "Text/Plain".
    EXPECT_EQ(m->AsString(), "Subject: s\r\nX-New: v\nContent-Type: Text/Plain\n\r\nbody\r\n");
}

TEST(DwField, AValueCannotStartANewField)
{
    auto m = parse("Subject: s\n\nbody\n");
    // The 28-byte value holds an LF, a CRLF, a NUL and a final LF; the expected output keeps each
    // inner line end with a space after it, drops the NUL and drops the final LF.
    m->Headers().Subject().FromString(DwString("a\nBcc: evil@example.com\r\n\0x\n", 28));
    // A field built from text with a line break gets the same treatment: the second line becomes a
    // continuation.
    auto f = DwField::NewField("X-Injected: one\nTo: evil@example.com");
    m->Headers().AddField(std::move(f));
    // The colon and LF are removed from the name, which leaves "BadName".
    m->Headers().FieldBody("Bad:Name\n").FromString("v");
    m->Assemble();
    EXPECT_EQ(m->AsString(), "Subject: a\n Bcc: evil@example.com\r\n x\n"
                             "X-Injected: one\n To: evil@example.com\n"
                             "BadName: v\n\nbody\n");
    // Parsing the result again finds only Subject, X-Injected and BadName, so no value turned into
    // a Bcc or To field.
    auto again = parse(m->AsString());
    EXPECT_EQ(again->Headers().NumFields(), 3);
    EXPECT_FALSE(again->Headers().HasBcc());
    EXPECT_FALSE(again->Headers().HasTo());
}

TEST(DwMediaType, ParametersWalkedInOrderWithQuotesRemoved)
{
    DwMediaType mt("Text/HTML; charset=\"utf-8\";\n\tname=\"a \\\"q\\\" C:\\\\x\\y\"; CHARSET=koi8-r; flag");
    mt.Parse();
    EXPECT_EQ(mt.Type(), DwMime::kTypeText);
    EXPECT_EQ(mt.Subtype(), DwMime::kSubtypeHtml);
    EXPECT_EQ(mt.TypeStr(), "Text");
    ASSERT_EQ(mt.NumParameters(), 4);
    EXPECT_EQ(mt.ParameterAt(0).Attribute(), "charset");
    EXPECT_EQ(mt.ParameterAt(0).Value(), "utf-8");
    EXPECT_EQ(mt.ParameterAt(1).Value(), "a \"q\" C:\\x\\y");  // other backslashes stay
    EXPECT_EQ(mt.ParameterAt(2).Attribute(), "CHARSET");
    EXPECT_EQ(mt.ParameterAt(3).Attribute(), "flag");
    // With two charset parameters, the first is answered.
    EXPECT_EQ(mt.ParamValue("charset"), "utf-8");  // the first one
    mt.DeleteParameterList();
    auto p = std::make_unique<DwParameter>();
    p->SetAttribute("charset");
    p->SetValue("utf-8");
    mt.AddParameter(std::move(p));
    // CR and LF are dropped from the name, and the space and ';' left in it force the value into
    // quotes.
    mt.SetName("x y;z\r\n.txt");
    mt.Assemble();
    EXPECT_EQ(mt.AsString(), "Text/HTML; charset=utf-8; name=\"x y;z.txt\"");
}

TEST(DwMediaType, AFieldMadeForANameGetsAType)
{
    auto m = parse("Subject: s\n\nbody\n");
    // A Content-Type field made for a name gets "text/plain", and a Content-Disposition made for a
    // filename gets "attachment", both written in lower case.
    m->Headers().ContentType().SetName("warn.txt");
    m->Headers().ContentDisposition().SetFilename("warn.txt");
    m->Assemble();
    EXPECT_EQ(m->AsString(), "Subject: s\nContent-Type: text/plain; name=warn.txt\n"
                             "Content-Disposition: attachment; filename=warn.txt\n\nbody\n");
}

TEST(DwMediaType, Rfc2231ValuesAreReadByTheNamedLookUps)
{
    struct Case {
        const char *text;
        const char *name;
    } cases[] = {
        {"application/pdf; name*=utf-8''r%C3%A9sum%C3%A9.pdf", "=?utf-8?B?csOpc3Vtw6kucGRm?="},
        {"application/pdf; name*0=\"long\"; name*1=\"-name\"; name*2*=%2Eexe", "long-name.exe"},
        {"application/pdf; name*1=b; name*0=a", "ab"},
        {"application/pdf; name*=''plain.exe; name=\"wins.txt\"", "wins.txt"},
        {"application/pdf; name*=iso-8859-1'en'caf%E9", "=?iso-8859-1?B?Y2Fm6Q==?="},
        {"application/pdf; name*0=a; name*2=c", "a"},
    };
    for (const Case &c : cases) {
        DwMediaType mt(c.text);
        mt.Parse();
        EXPECT_EQ(mt.Name(), c.name) << c.text;
    }
    DwMediaType mt("application/pdf; name*0=a; name*1=b; charset=x");
    mt.Parse();
    // SetName drops every name*N segment, keeps charset and appends a single plain name.
    mt.SetName("new.pdf");
    mt.Assemble();
    EXPECT_EQ(mt.AsString(), "application/pdf; charset=x; name=new.pdf");
}

TEST(DwDispositionType, TypeAndFilename)
{
    // Surrounding space and letter case in the disposition type are ignored; assembly writes
    // "inline" in lower case.
    DwDispositionType d(" ATTACHMENT ;filename=report.exe");
    d.Parse();
    EXPECT_EQ(d.DispositionType(), DwMime::kDispTypeAttachment);
    EXPECT_EQ(d.Filename(), "report.exe");
    d.SetDispositionType(DwMime::kDispTypeInline);
    d.SetFilename("r.txt");
    d.Assemble();
    EXPECT_EQ(d.AsString(), "inline; filename=r.txt");
}

TEST(DwAddressList, MailboxesAndGroups)
{
    // The comma inside the quoted display name does not split an address, the comment (Kay)
    // supplies a full name, the group with its two mailboxes counts as one address, and "<>" and
    // "plain" are kept as text.
    DwAddressList list("\"Doe, J\" <j@x.org>, k@y.org (Kay), Team: a@b, c@d;, <>, plain");
    list.Parse();
    ASSERT_EQ(list.NumAddresses(), 5);
    auto &j = static_cast<DwMailbox &>(list.AddressAt(0));
    EXPECT_EQ(j.FullName(), "Doe, J");
    EXPECT_EQ(j.LocalPart(), "j");
    EXPECT_EQ(j.Domain(), "x.org");
    auto &k = static_cast<DwMailbox &>(list.AddressAt(1));
    EXPECT_EQ(k.FullName(), "Kay");
    EXPECT_EQ(k.Domain(), "y.org");
    ASSERT_TRUE(list.AddressAt(2).IsGroup());
    auto &g = static_cast<DwGroup &>(list.AddressAt(2));
    EXPECT_EQ(g.GroupName(), "Team");
    EXPECT_EQ(g.MailboxList().NumMailboxes(), 2);
    EXPECT_EQ(list.AddressAt(3).AsString(), "<>");
    EXPECT_EQ(list.AddressAt(4).AsString(), "plain");
}

TEST(DwMailbox, ADisplayNameAloneIsWrittenAsTheName)
{
    auto m = parse("To: old@example.com\n\nbody\n");
    DwAddressList &to = m->Headers().To();
    to.DeleteAll();
    // A name-only mailbox is written bare when it can be read back alone, as "" when empty, and
    // quoted when it holds a comma; reparsing finds all four.
    for (const char *name : {"alpha", "", "=?utf-8?B?w6k=?=", "Doe, J"}) {
        auto mb = std::make_unique<DwMailbox>();
        mb->SetFullName(name);
        to.AddAddress(std::move(mb));
    }
    m->Headers().Assemble();
    m->Assemble();
    EXPECT_EQ(m->AsString(), "To: alpha, \"\", =?utf-8?B?w6k=?=, \"Doe, J\"\n\nbody\n");
    auto again = parse(m->AsString());
    EXPECT_EQ(again->Headers().To().NumAddresses(), 4);
}

TEST(DwBody, AddingAPartToASinglePartBodyMakesItMultipart)
{
    // The new part turns the body into multipart/mixed; the old Content-Type and
    // Content-Transfer-Encoding move into the first part, and Subject stays on top.
    auto m = parse("Subject: s\nContent-Type: text/plain\nContent-Transfer-Encoding: 7bit\n\nhello\n");
    auto part = DwBodyPart::NewBodyPart("Content-Type: text/plain\n\nadded\n");
    part->Parse();
    m->Body().AddBodyPart(std::move(part));
    m->Assemble();
    auto again = parse(m->AsString());
    DwHeaders &h = again->Headers();
    EXPECT_EQ(h.ContentType().Type(), DwMime::kTypeMultipart);
    EXPECT_EQ(h.ContentType().Subtype(), DwMime::kSubtypeMixed);
    EXPECT_TRUE(h.HasSubject());
    EXPECT_FALSE(h.HasContentTransferEncoding());  // moved into the first part
    ASSERT_EQ(again->Body().NumBodyParts(), 2);
    DwBodyPart &first = again->Body().BodyPartAt(0);
    EXPECT_EQ(first.Headers().ContentType().Subtype(), DwMime::kSubtypePlain);
    EXPECT_EQ(first.Headers().Cte().AsEnum(), DwMime::kCte7bit);
    EXPECT_EQ(first.Body().AsString(), "hello\n");
    EXPECT_EQ(again->Body().BodyPartAt(1).Body().AsString(), "added\n");
}

TEST(DwBody, PartsRemovedReplacedAndRenumbered)
{
    auto m = parse(kMixed);
    // RemoveBodyPartAt and ReplaceBodyPartAt hand the old part back, and the removed first part is
    // added again as the last part.
    auto removed = m->Body().RemoveBodyPartAt(0);
    ASSERT_TRUE(removed);
    auto slot = DwBodyPart::NewBodyPart("Content-Type: text/html\n\n<p>x</p>\n");
    slot->Parse();
    auto old = m->Body().ReplaceBodyPartAt(0, std::move(slot));
    ASSERT_TRUE(old);
    m->Body().AddBodyPart(std::move(removed));
    m->Assemble();
    auto again = parse(m->AsString());
    ASSERT_EQ(again->Body().NumBodyParts(), 2);
    EXPECT_EQ(again->Body().BodyPartAt(0).Headers().ContentType().Subtype(), DwMime::kSubtypeHtml);
    EXPECT_EQ(again->Body().BodyPartAt(1).Body().AsString(), "first");
    // Removing and replacing parts leaves the preamble and epilogue as they were.
    EXPECT_EQ(again->Body().Preamble(), "preamble");
    EXPECT_EQ(again->Body().Epilogue(), "epilogue\n");
}

TEST(DwBody, ANewBoundaryRewritesEveryDelimiter)
{
    auto m = parse(kMixed);
    // The new boundary rewrites every delimiter, so no "--XX" is left.
    m->Headers().ContentType().SetBoundary("NEW");
    m->Assemble();
    EXPECT_EQ(m->AsString().find("--XX"), DwString::npos);
    auto again = parse(m->AsString());
    ASSERT_EQ(again->Body().NumBodyParts(), 2);
    EXPECT_EQ(again->Body().BodyPartAt(1).Body().AsString(), "AAEC");
}

TEST(DwBody, EncapsulatedMessagesAndDigests)
{
    // In a digest, a part with no Content-Type is read as message/rfc822, so both parts hold a
    // message.
    const char text[] = "Content-Type: multipart/digest; boundary=D\n\n"
                        "--D\n\nSubject: one\n\nfirst\n"
                        "--D\nContent-Type: message/rfc822\n\nSubject: two\n\nsecond\n"
                        "--D--\n";
    auto m = parse(text);
    ASSERT_EQ(m->Body().NumBodyParts(), 2);
    for (int i = 0; i < 2; ++i) {
        DwMessage *inner = m->Body().BodyPartAt(i).Body().Message();
        ASSERT_NE(inner, nullptr) << i;
        EXPECT_TRUE(inner->Headers().HasSubject());
    }
    // A change deep inside an enclosed message marks every ancestor up to the top, and only "two"
    // changes in the output.
    m->Body().BodyPartAt(1).Body().Message()->Headers().Subject().FromString("changed");
    EXPECT_TRUE(m->IsModified());
    m->Assemble();
    DwString expect(text);
    expect.replace(expect.find("two"), 3, "changed");
    EXPECT_EQ(m->AsString(), expect);
}

TEST(DwEntity, MalformedMailNeverFailsAndRebuildsToTheSameBytes)
{
    // Nests 500 multipart levels, each with its own boundary b0 to b499, around a one-line leaf.
    DwString deep;
    for (int i = 0; i < 500; ++i)
        deep += "Content-Type: multipart/mixed; boundary=b" + DwString(std::to_string(i)) + "\n\n--b" +
                DwString(std::to_string(i)) + "\n";
    deep += "\nleaf\n";
    const DwString texts[] = {
        "",
        "\n",
        ":\n",
        " continuation first\nA: b\n\n",
        "no header at all",
        "Content-Type: multipart/mixed; boundary=\n\n--\n",
        "Content-Type: multipart/mixed; boundary=x\n\n--x\n--x\n--x--",
        "Content-Type: message/rfc822\n\n",
        "A: b\r",
        "\r\n\r\n",
        "A: b",                                    // the text ends inside the block
        "A: b\nFrom x\n",                          // a body line that looks like an mbox line
        DwString("Subject: a\0b\nX: c\n\nd", 21),  // a NUL in a field value
        "From x@y Mon\nA: b\n\nbody",              // a leading mbox line
        deep,                                      // nesting past what is split
    };
    // Each text is parsed, fully rebuilt from its pieces and must come back byte for byte.
    for (const DwString &t : texts) {
        auto m = parse(t);
        rebuildAll(*m);
        m->Assemble();
        EXPECT_EQ(m->AsString(), t);
    }
}

TEST(DwEntity, CopiesAreIndependent)
{
    auto m = parse(kMixed);
    // The copy is deep: editing it leaves the original unmarked, and the copy's parts point to the
    // copy's own body.
    DwMessage copy(*m);
    copy.Body().BodyPartAt(0).Headers().ContentType().SetName("copy.txt");
    copy.Assemble();
    EXPECT_FALSE(m->IsModified());
    EXPECT_EQ(m->AsString(), kMixed);
    EXPECT_NE(copy.AsString(), kMixed);
    EXPECT_EQ(copy.Body().BodyPartAt(0).Parent(), &copy.Body());
}

TEST(DwText, EncodedWordsSplitAndBuilt)
{
    DwText t("Re: =?utf-8?B?w6k=?= and =?ISO-8859-1?q?caf=E9_au_lait?= =?bad and =?x?Q?\?=");
    t.Parse();
    ASSERT_EQ(t.NumEncodedWords(), 3);
    EXPECT_EQ(t.EncodedWordAt(0).Charset(), "utf-8");
    EXPECT_EQ(t.EncodedWordAt(0).EncodingType(), 'B');
    EXPECT_EQ(t.EncodedWordAt(0).DecodedText(), "\xc3\xa9");
    EXPECT_EQ(t.EncodedWordAt(1).EncodingType(), 'Q');
    EXPECT_EQ(t.EncodedWordAt(1).DecodedText(), "caf\xe9 au lait");
    EXPECT_EQ(t.EncodedWordAt(2).DecodedText(), "");
    DwEncodedWord w;
    w.SetCharset("iso-8859-1");
    // A lower-case 'q' is written as 'Q'; the space becomes '_', and '=', '?', '.' and the byte
    // 0xE9 become hex escapes.
    w.SetEncodingType('q');
    w.SetDecodedText("a b=c?\xe9.htm");
    EXPECT_EQ(w.AsString(), "=?iso-8859-1?Q?a_b=3Dc=3F=E9=2Ehtm?=");
    DwEncodedWord back;
    ASSERT_TRUE(back.Parse(w.AsString()));
    EXPECT_EQ(back.DecodedText(), "a b=c?\xe9.htm");
    // A charset that contains a space makes Parse answer false.
    EXPECT_FALSE(back.Parse("=?a b?Q?x?="));
}
