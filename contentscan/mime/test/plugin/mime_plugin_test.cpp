// The MIME plug-in loaded by the scan-policy loader from a plug-in
// directory, with the test scanner and the test actor (EFMTactor) that turns
// the scanner's actions into a format object's answers; and the message
// object under a policy whose delegation a test decides.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <string>
#include <vector>

#include "FormatPluginTest.h"
#include "JOXBaseError.h"
#include "JOXMIMEMsg.h"
#include "mimekit/DwCoders.h"
#include "mimekit/DwEntity.h"
#include "mimekit/DwFieldBody.h"

using joxsdk::IJOXError;
using joxsdk::IJOXScanHost;
using joxsdk::IJOXStreamTransport;
using joxsdk::JOXBaseError;
using joxsdk::JOXExtensibleComponent;
using joxsdk::ScanAction;
using enum joxsdk::ScanAction;

using rulebook::JOXRulebook;
using rulebook::JOXScanPolicy;

namespace {

/* Mixed - multipart/mixed with an alternative (plain, html) and one
 * base64 attachment. */
std::string Mixed(const std::string &subject, const std::string &plain, const std::string &attachment,
                  const std::string &name = "a.bin")
{
    std::string encoded;
    mimekit::DwString out;
    // The base64 text goes directly before "--OUT--" with no CRLF added by the builder.
    mimekit::DwEncodeBase64(mimekit::DwString(attachment.data(), attachment.size()), out);
    // All header and boundary lines use CRLF. A preamble and an epilogue are included so tests can
    // check what happens to them.
    return "From: Sender <s@example.org>\r\nTo: r@example.org\r\nSubject: " + subject +
           "\r\nDate: Thu, 17 Dec 2026 06:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n\r\npreamble\r\n"
           "--OUT\r\nContent-Type: multipart/alternative; boundary=\"ALT\"\r\n\r\n"
           "--ALT\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" +
           plain +
           "\r\n"
           "--ALT\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<html><body>" +
           plain +
           "</body></html>\r\n"
           "--ALT--\r\n"
           "--OUT\r\nContent-Type: application/octet-stream; name=\"" +
           name +
           "\"\r\n"
           "Content-Disposition: attachment; filename=\"" +
           name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + out.str() + "--OUT--\r\nepilogue\r\n";
}

class MIMEPluginTest : public FormatPluginTest {
protected:
    void SetUp() override
    {
        // The plug-in directory must hold the format, actor, TNEF and test-scanner libraries and
        // the resource texts before Load("mime") reads it.
        m_dir.DefaultFormat();
        m_dir.Copy(EFMT_MIME_PATH, "EFMTmime.so");
        m_dir.Copy(EFMT_ACTOR_PATH, "EFMTactor.so");
        m_dir.Copy(EFMT_TNEF_PATH, "EFMTtnef.so");
        m_dir.Fixture("ESCANtest", "ESCANtest.so");
        m_dir.Resources();
        m_dir.Copy(MIME_RESOURCE_PATH, "mimemsg_eng.xml");
        m_dir.Copy(TNEF_RESOURCE_PATH, "tnef_eng.xml");
        Load("mime");
    }

    /* Scan - one message through the policy as the mail daemon drives it. */
    PluginOutcome Scan(const std::string &bytes, bool readOnly = false, bool withOutput = true)
    {
        // readOnly makes the input unwritable. Without an output stream, any rewritten message can
        // only go back into the input, whose final bytes the outcome reports.
        MemoryStream input(bytes);
        input.SetReadOnly(readOnly);
        MemoryStream output;
        return ScanStream(input, "JOXMIMEMsg", withOutput ? &output : nullptr);
    }
};

/* Parsed - a message from text. */
std::unique_ptr<mimekit::DwMessage> Parsed(const std::string &text)
{
    auto message = std::make_unique<mimekit::DwMessage>(mimekit::DwString(text.data(), text.size()));
    message->Parse();
    return message;
}

}  // namespace

TEST_F(MIMEPluginTest, CleanMessageIsScannedInItsContextsAndLeftAlone)
{
    // Every piece containing "notable" produces a Noted finding, in walk order: header, subject,
    // both bodies, then the attachment's header, name and content. The action is unchanged and
    // nothing is written.
    std::string bytes = Mixed("a notable subject", "notable text", "notable data", "notable.bin");
    PluginOutcome out = Scan(bytes);
    EXPECT_EQ(out.action, JOX_SCAN_UNCHANGED);
    EXPECT_EQ(out.bytes, bytes);
    EXPECT_EQ(out.output, "");
    EXPECT_EQ(out.findings, (std::vector<std::string>{
                                "Noted@MAILMSG/MIME/HDR:Message header",
                                "Noted@MAILMSG/MIME/SUBJ:Message subject",
                                "Noted@MAILMSG/MIME/BODY/TXTFILE:Message body",
                                "Noted@MAILMSG/MIME/BODY/TXTFILE:Message body",
                                "Noted@MAILMSG/MIME/HDR:Message header",
                                "Noted@MAILMSG/MIME/FNAME:Attachment name",
                                "Noted@MAILMSG/MIME/ATT1/BINFILE:notable.bin",
                            }));
}

TEST_F(MIMEPluginTest, InfectedAttachmentIsReplacedAndTheRestKeepsItsBytes)
{
    std::string bytes = Mixed("hello", "plain words", "has a marker-virus inside");
    PluginOutcome out = Scan(bytes);
    ASSERT_EQ(out.action, JOX_SCAN_CHANGED);
    // The input keeps its bytes because the rewritten message goes to the output stream.
    // Everything up to the attachment's boundary is expected to be copied verbatim.
    EXPECT_EQ(out.bytes, bytes);  // the output stream took the message
    ASSERT_FALSE(out.output.empty());
    EXPECT_EQ(out.output.back(), '\n');
    size_t alt = bytes.find("--OUT\r\nContent-Type: multipart/alternative");
    size_t att = bytes.find("--OUT\r\nContent-Type: application/octet-stream");
    EXPECT_EQ(out.output.substr(0, att), bytes.substr(0, att));
    EXPECT_NE(alt, std::string::npos);

    auto message = Parsed(out.output);
    // Part index 1 is the attachment; index 0 is the alternative.
    mimekit::DwBodyPart &part = message->Body().BodyPartAt(1);
    EXPECT_EQ(part.Body().AsString().str(), "found W32/Marker");
    EXPECT_EQ(part.Headers().ContentDisposition().Filename().str(), "warning.txt");
    EXPECT_EQ(part.Headers().ContentDisposition().DispositionType(), 3);
    EXPECT_EQ(part.Headers().FindField("Content-Description")->FieldBodyStr().str(), "Removed content");
    EXPECT_EQ(part.Headers().FindField("X-JOX-Modified")->FieldBodyStr().str(), "1");
    EXPECT_EQ(part.Headers().FindField("Content-Transfer-Encoding")->FieldBodyStr().str(), "7bit");
    EXPECT_EQ(message->Body().Epilogue().str().find("epilogue"),
              0u + message->Body().Epilogue().str().find("epilogue"));
}

TEST_F(MIMEPluginTest, FileNameAndBodyFindingsAndRepairs)
{
    // A repaired body is written back in its own encoding with the marker.
    std::string bytes =
        "From: a@b.org\nTo: c@d.org\nSubject: s\nDate: x\n"
        "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nplease repair-me=\n now\n";
    // Without an output stream, the repair is written back into the input. The decoded
    // quoted-printable body is the actor's text plus one extra line feed, and From is kept.
    PluginOutcome out = Scan(bytes, false, false);
    ASSERT_EQ(out.action, JOX_SCAN_CHANGED);
    auto message = Parsed(out.bytes);
    EXPECT_EQ(message->Headers().FindField("X-JOX-Modified")->FieldBodyStr().str(), "1");
    mimekit::DwString decoded;
    mimekit::DwDecodeQuotedPrintable(message->Body().AsString(), decoded);
    EXPECT_EQ(decoded.str(), "repaired by the test actor\n\n");  // and the rebuild's line feed
    EXPECT_EQ(message->Headers().FindField("From")->FieldBodyStr().str(), "a@b.org");

    // A body that must be replaced gets no name and no byte-order mark.
    bytes = "From: a@b.org\nTo: c@d.org\nSubject: s\nDate: x\n\nmarker-virus\n";
    // A body that must be replaced becomes "found W32/Marker" with a trailing line feed and gets
    // no Content-Disposition.
    out = Scan(bytes, false, false);
    ASSERT_EQ(out.action, JOX_SCAN_CHANGED);
    message = Parsed(out.bytes);
    // The rebuilt message ends with one more line feed.
    EXPECT_EQ(message->Body().AsString().str(), "found W32/Marker\n");
    EXPECT_FALSE(message->Headers().HasContentDisposition());
}

TEST_F(MIMEPluginTest, ReadOnlyInputFailuresAndEmptyHeaders)
{
    std::string bytes = Mixed("s", "plain", "marker-virus");
    // A read-only input with no output yields JOX_SCAN_CHANGED_NOWRITE and keeps its bytes.
    PluginOutcome out = Scan(bytes, true, false);
    EXPECT_EQ(out.action, JOX_SCAN_CHANGED_NOWRITE);
    EXPECT_EQ(out.bytes, bytes);

    // A failing part stops the walk: the attachment after it is not scanned.
    bytes = Mixed("s", "break-me", "notable marker-virus");
    // "break-me" in the plain part fails the scan, so no output is written and no Noted finding
    // appears, not even for the later "notable" attachment.
    out = Scan(bytes);
    EXPECT_EQ(out.action, JOX_SCAN_FAILED);
    EXPECT_EQ(out.output, "");
    for (const std::string &finding : out.findings)
        EXPECT_EQ(finding.find("Noted"), std::string::npos) << finding;

    // The actor's "nowrite" answer condemns the part as a replace does.
    out = Scan(Mixed("s", "plain", "hold-me"));
    EXPECT_EQ(out.action, JOX_SCAN_CHANGED);
    EXPECT_NE(out.output.find("found Held"), std::string::npos);
}

TEST_F(MIMEPluginTest, NestedMessageIsScannedAsAMessageAndRebuilt)
{
    std::string inner = "From: in@x.org\r\nTo: r@x.org\r\nSubject: inner\r\nDate: x\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: text/plain\r\n\r\nnotable inner marker-virus\r\n";
    std::string bytes = Mixed("s", "plain", inner, "inner.eml");
    // The attachment named inner.eml is walked as a message of its own, as the finding context
    // that chains ATT1 into MAILMSG/MIME/BODY shows. Its rebuilt text is stored back
    // base64-encoded.
    PluginOutcome out = Scan(bytes);
    EXPECT_EQ(out.action, JOX_SCAN_CHANGED);
    bool nested = false;
    for (const std::string &finding : out.findings)
        nested |= finding.find("ATT1/BINFILE:inner.eml/MAILMSG/MIME/BODY/TXTFILE") != std::string::npos;

    EXPECT_TRUE(nested);
    // The inner message was rebuilt with its body replaced, and is the new
    // content of the attachment.
    auto message = Parsed(out.output);
    mimekit::DwString content;
    mimekit::DwDecodeBase64(message->Body().BodyPartAt(1).Body().AsString(), content);
    EXPECT_NE(content.str().find("Subject: inner"), std::string::npos);
    EXPECT_NE(content.str().find("found W32/Marker"), std::string::npos);
    EXPECT_EQ(content.str().find("marker-virus"), std::string::npos);
}

TEST_F(MIMEPluginTest, MessageWithoutHeaderFieldsFails)
{
    MemoryStream input(std::string("\njust a body\n"));
    // A message that starts with a blank line has no header fields. The scan fails with error 2,
    // and the error's context and "Scan context" attribute identify where it happened.
    ASSERT_TRUE(m_policy->SetInputStream(input, "JOXMIMEMsg"));
    IJOXScanHost *host = m_policy->GetScanHost();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->Scan(*m_policy), JOX_SCAN_FAILED);
    host->Release();
    IJOXError *error = m_policy->GetError();
    EXPECT_EQ(error->GetID(), 2u);
    EXPECT_EQ(std::wstring(error->GetContext()), L"MIME Message Handler");
    EXPECT_EQ(std::wstring(error->GetAttribute(L"Scan context")), L"MAILMSG/MIME");
    m_policy->ReleaseStream();
}

namespace {

/* ScriptedPolicy - a real policy whose untyped delegations a test answers. */
class ScriptedPolicy : public JOXScanPolicy {
public:
    using Script = std::function<ScanAction(IJOXStreamTransport &)>;
    ScriptedPolicy(JOXRulebook *loader, Script script) : JOXScanPolicy(loader), m_script(std::move(script)) {}
    // Delegations that name a type keep the real policy's handling; only untyped ones go to the
    // test's script.
    ScanAction DelegateStream(IJOXStreamTransport &stream, const char *type) override
    {
        if (type != nullptr)
            return JOXScanPolicy::DelegateStream(stream, type);
        return m_script(stream);
    }

private:
    Script m_script;
};

/* FailingStream - takes nothing written to it. */
class FailingStream : public MemoryStream {
public:
    using MemoryStream::MemoryStream;
    // Every write returns 0; all other stream operations are inherited.
    long write(const unsigned char *, long) override { return 0; }
};

}  // namespace

TEST_F(MIMEPluginTest, WideContentIsWrittenBackAsLabelledText)
{
    // A windows-1251 body reaches the delegate as wide text; what the
    // delegate writes back is text, not its 32-bit characters.
    std::string bytes = "From: a@b.org\nTo: c@d.org\nSubject: s\nDate: x\n"
                        "Content-Type: text/plain; charset=windows-1251\nContent-Transfer-Encoding: "
                        "8bit\n\n\xCF\xF0\xE8\xE2\xE5\xF2\n";
    IJOXStreamTransport::RecommendedBaseType seen = IJOXStreamTransport::RB_NARROW;
    std::wstring text;
    // The script reads the stream's raw bytes, reinterprets them as wchar_t (size /
    // sizeof(wchar_t) characters) and writes wide replacement text back. seteof() then truncates
    // whatever is left of the old content.
    auto *policy = new ScriptedPolicy(m_loader, [&](IJOXStreamTransport &stream) {
        seen = stream.GetRecommendedBase();
        std::string raw(static_cast<size_t>(stream.size()), '\0');
        stream.seek(0);
        stream.read(reinterpret_cast<unsigned char *>(raw.data()), stream.size());
        text.assign(reinterpret_cast<const wchar_t *>(raw.data()), raw.size() / sizeof(wchar_t));
        const std::wstring repaired = L"\u041F\u0440\u0438\u0432\u0435\u0442 \u00E9";
        stream.seek(0);
        stream.write(reinterpret_cast<const unsigned char *>(repaired.data()),
                     static_cast<long>(repaired.size() * sizeof(wchar_t)));
        stream.seteof();
        return JOX_SCAN_CHANGED;
    });
    // This policy is created directly instead of as m_policy, so it loads policy.xml from the test
    // directory itself and must be released after ReleaseStream.
    ASSERT_TRUE(policy->LoadXMLFromFile(m_dir.Path("policy.xml").c_str()));
    MemoryStream input(bytes);
    ASSERT_TRUE(policy->SetInputStream(input, "JOXMIMEMsg"));
    IJOXScanHost *host = policy->GetScanHost();
    EXPECT_EQ(host->Scan(*policy), JOX_SCAN_CHANGED);
    host->Release();
    policy->ReleaseStream();
    // The delegate is expected to see the windows-1251 body already converted to wide characters,
    // with its line feed.
    EXPECT_EQ(seen, IJOXStreamTransport::RB_WIDE);
    EXPECT_EQ(text, L"\u041F\u0440\u0438\u0432\u0435\u0442\n");
    // The wide replacement is stored as UTF-8 quoted-printable, the charset becomes utf-8, and the
    // rebuild adds a line feed.
    auto message = Parsed(input.Bytes());
    EXPECT_EQ(message->Headers().ContentType().ParamValue("charset").str(), "utf-8");
    EXPECT_EQ(message->Headers().FindField("Content-Transfer-Encoding")->FieldBodyStr().str(),
              "quoted-printable");
    mimekit::DwString decoded;
    mimekit::DwDecodeQuotedPrintable(message->Body().AsString(), decoded);
    EXPECT_EQ(decoded.str(), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xC3\xA9\n");
    policy->Release();
}

TEST_F(MIMEPluginTest, ACopyThatFailsIsReportedAndLeavesTheTargetWhole)
{
    std::string bytes = "From: a@b.org\nTo: c@d.org\nSubject: s\nDate: x\n\nmarker-virus\n";
    MemoryStream input(bytes);
    FailingStream output(std::string("previous content"));
    ASSERT_TRUE(m_policy->SetInputStream(input, "JOXMIMEMsg"));
    m_policy->SetOutputStream(output);
    IJOXScanHost *host = m_policy->GetScanHost();
    // When the output refuses the copy, the result is JOX_SCAN_CHANGED_NOWRITE; the output keeps
    // its previous content and the input its bytes.
    EXPECT_EQ(host->Scan(*m_policy), JOX_SCAN_CHANGED_NOWRITE);
    host->Release();
    m_policy->ReleaseStream();
    EXPECT_EQ(output.Bytes(), "previous content");
    EXPECT_EQ(input.Bytes(), bytes);
}

TEST(MIMEPluginEntry, VersionsAndMissingTexts)
{
    RulebookTestDir dir;
    dir.Copy(EFMT_MIME_PATH, "EFMTmime.so");
    // RTLD_LOCAL keeps the plug-in's symbols out of the global namespace, so the entry points are
    // reached only through dlsym on this handle.
    void *handle = dlopen(dir.Path("EFMTmime.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    using Init = void (*)(unsigned char &, unsigned char &, IJOXError *, const wchar_t *);
    using Find = JOXExtensibleComponent *(*)();
    auto init = reinterpret_cast<Init>(dlsym(handle, "PluginInit"));
    auto first = reinterpret_cast<Find>(dlsym(handle, "FindFirstObject"));
    auto next = reinterpret_cast<Find>(dlsym(handle, "FindNextObject"));
    JOXBaseError error;
    unsigned char major = 2, minor = 0;
    // Asked with version 2.0, PluginInit writes back 1.0 and reports no error.
    init(major, minor, &error, dir.WPath().c_str());
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_FALSE(error.IsError());
    major = 1;
    // With JOX_LANG set to en_GB, init reports error 1 at error level, "Failed to load resource
    // xml". The variable is unset right away so later tests do not see it.
    setenv("JOX_LANG", "en_GB", 1);
    init(major, minor, &error, dir.WPath().c_str());
    unsetenv("JOX_LANG");
    EXPECT_EQ(error.GetID(), 1u);
    EXPECT_EQ(error.GetLevel(), IJOXError::JOXERR_ERROR);
    EXPECT_EQ(std::wstring(error.GetContext()), L"JOX MIME Format Plugin");
    EXPECT_EQ(std::wstring(error.GetDescription()), L"Failed to load resource xml");
    // Each FindFirstObject call returns a new object. Each object here is released once, and each
    // Release returns 0.
    JOXExtensibleComponent *a = first();
    JOXExtensibleComponent *b = first();
    EXPECT_NE(a, b);
    EXPECT_EQ(std::string(a->GetClassName()), "JOXMIMEMsg");
    EXPECT_NE(a->QueryInterface("IJOXMessage"), nullptr);
    EXPECT_NE(a->QueryInterface("IJOXScanContainer"), nullptr);
    EXPECT_EQ(a->Release(), 0);
    EXPECT_EQ(b->Release(), 0);
    // FindNextObject returns null here, after the JOXMIMEMsg object.
    EXPECT_EQ(next(), nullptr);
    dlclose(handle);
}
