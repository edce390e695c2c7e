// Authentication client: field quoting, reply decoding, and the
// asynchronous state machine driven by hand through a recording stream
// (split writes, split and over-long replies, completions out of turn).
// The exchanges with a real server are tested end to end.
#include <cstring>
#include <string>
#include <vector>

#include "AuthConn.h"
#include "TCPStream.h"
#include "zod_policy_fixture.h"

using evrep::ErrorMode;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::AUTH_CHALLENGE;
using zod::AUTH_CHALNECHO;
using zod::AUTH_DENIED;
using zod::AUTH_DISPLAY;
using zod::AUTH_ERROR;
using zod::AUTH_OK;
using zod::AUTH_PASSWORD;
using zod::AUTH_READ_EVENT;
using zod::AUTH_READY;
using zod::AUTH_REPLY_SIZE;
using zod::AUTH_STATE;
using zod::AUTH_UNKNOWN;
using zod::AUTH_WRITE_EVENT;
using zod::AUTHCODE;
using zod::AuthConn;
using zod::AUTHSTATE_AUTHORIZING;
using zod::AUTHSTATE_CHECKING;
using zod::AUTHSTATE_CLOSED;
using zod::AUTHSTATE_CONNECTED;
using zod::AUTHSTATE_READY;
using zod::AUTHSTATE_RESPONDING;
using zod::Connection;
using zod::TCPStream;
using zod::ZOD_IOException;

using namespace zodpolicy_test;

namespace {

/* RecordingStream - remembers asynchronous starts instead of doing them. */
class RecordingStream : public TCPStream {
public:
    // One recorded start: its direction, and the buffer and length AuthConn gave, so Deliver can
    // later write straight into that buffer.
    struct Start {
        bool write;
        char *buf;
        unsigned int len;
    };
    // Records the read and returns fail instead of starting any I/O; 0 by default, nonzero to make
    // the start fail.
    int AsyncRecvData(char *buf, unsigned int bytes, unsigned int *, int, void *) override
    {
        starts.push_back({false, buf, bytes});
        return fail;
    }
    int AsyncSendData(char *buf, unsigned int bytes, unsigned int *, int, void *) override
    {
        starts.push_back({true, buf, bytes});
        return fail;
    }
    std::vector<Start> starts;
    int fail = 0;
};

/* Parent - collects AuthReply calls. */
class Parent : public Connection {
public:
    // Each reply the child connection gives its parent, in the order given.
    void AuthReply(int err, AUTHCODE code, std::string &data) override
    {
        replies.push_back({err, code, data});
    }
    struct Reply {
        int err;
        AUTHCODE code;
        std::string text;
    };
    std::vector<Reply> replies;
};

/* TestAuth - an AuthConn over a recording stream, with its line settable. */
class TestAuth : public AuthConn {
public:
    // Wires the recording stream in as the server connection and starts in AUTHSTATE_CONNECTED, as
    // if the server had just been reached.
    TestAuth()
    {
        stream = new RecordingStream();
        AuthSrv = stream;
        stream->SetConnection(this);
        AuthState = AUTHSTATE_CONNECTED;
    }
    void SetLine(const char *line, AUTH_STATE state)
    {
        // Puts a reply line directly into ReplyBuf and sets the state, so DecodeAuthReply can run
        // without any I/O.
        strncpy(ReplyBuf, line, sizeof ReplyBuf - 1);
        AuthState = state;
    }
    /* Deliver - bytes arriving at the last read started. */
    void Deliver(const std::string &bytes)
    {
        // Bytes may only go to the latest start, which must be a read with room for them; the read
        // is then completed with their count.
        ASSERT_FALSE(stream->starts.empty());
        auto s = stream->starts.back();
        ASSERT_FALSE(s.write);
        ASSERT_LE(bytes.size(), s.len);
        memcpy(s.buf, bytes.data(), bytes.size());
        IOComplete(AUTH_READ_EVENT, static_cast<int>(bytes.size()), 0, this);
    }
    RecordingStream *stream;
};

}  // namespace

class ZodPolicyAuth : public PolicyFixture {};

TEST_F(ZodPolicyAuth, QuoteField)
{
    const struct {
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"alice", true, "'alice'"},
        {"", true, "''"},
        {"two words", true, "'two words'"},
        {"o'hara", true, "'o\\'hara'"},
        {"'pre-quoted'", true, "'\\'pre-quoted\\''"},
        {"\"dq\"", true, "'\"dq\"'"},
        {"back\\slash", true, "'back\\\\slash'"},
        {"tab\there", true, "'tab\there'"},
        {"line\nfeed", false, ""},
        {"carriage\rreturn", false, ""},
        {std::string("nul\0byte", 8), false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        EXPECT_EQ(AuthConn::QuoteField(c.in, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.out);
        }
    }
}

// "ok" counts only alone or followed by a blank or tab, which stays in the text (" fine");
// "display" alone is unknown; "password" leaves the text as it was; "Authsrv ready" means
// AUTH_READY only in AUTHSTATE_CONNECTED and moves to AUTHSTATE_READY, elsewhere it is an error
// and the state stays.
TEST_F(ZodPolicyAuth, DecodeReplies)
{
    const struct {
        const char *line;
        AUTH_STATE state;
        AUTHCODE code;
        const char *text;  // the caller's text starts as "keep"
        AUTH_STATE after;
    } cases[] = {
        {"ok", AUTHSTATE_READY, AUTH_OK, "keep", AUTHSTATE_READY},
        {"ok fine", AUTHSTATE_READY, AUTH_OK, " fine", AUTHSTATE_READY},
        {"ok\tfine", AUTHSTATE_READY, AUTH_OK, "\tfine", AUTHSTATE_READY},
        {"okay then", AUTHSTATE_READY, AUTH_UNKNOWN, "okay then", AUTHSTATE_READY},
        {"oki", AUTHSTATE_READY, AUTH_UNKNOWN, "oki", AUTHSTATE_READY},
        {"display hi there", AUTHSTATE_READY, AUTH_DISPLAY, "hi there", AUTHSTATE_READY},
        {"display", AUTHSTATE_READY, AUTH_UNKNOWN, "display", AUTHSTATE_READY},
        {"challenge 1234", AUTHSTATE_READY, AUTH_CHALLENGE, "1234", AUTHSTATE_READY},
        {"chalnecho say this", AUTHSTATE_READY, AUTH_CHALNECHO, "say this", AUTHSTATE_READY},
        {"password", AUTHSTATE_READY, AUTH_PASSWORD, "keep", AUTHSTATE_READY},
        {"password please", AUTHSTATE_READY, AUTH_PASSWORD, "keep", AUTHSTATE_READY},
        {"Permission Denied for you", AUTHSTATE_READY, AUTH_DENIED, "Permission Denied for you",
         AUTHSTATE_READY},
        {"Authsrv ready", AUTHSTATE_CONNECTED, AUTH_READY, "keep", AUTHSTATE_READY},
        {"Authsrv ready", AUTHSTATE_READY, AUTH_ERROR, "keep", AUTHSTATE_READY},
        {"Authsrv ready", AUTHSTATE_AUTHORIZING, AUTH_ERROR, "keep", AUTHSTATE_AUTHORIZING},
        {"", AUTHSTATE_READY, AUTH_UNKNOWN, "", AUTHSTATE_READY},
        {"something", AUTHSTATE_READY, AUTH_UNKNOWN, "something", AUTHSTATE_READY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        TestAuth a;
        a.SetLine(c.line, c.state);
        // code starts as AUTH_ERROR and text as "keep", so the cases show which outputs
        // DecodeAuthReply leaves untouched.
        AUTHCODE code = AUTH_ERROR;
        std::string text = "keep";
        a.DecodeAuthReply(code, text);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(a.GetAuthState(), c.after);
    }
}

TEST_F(ZodPolicyAuth, AsyncRequestWrittenInPartsAndReplyReadInParts)
{
    Parent parent;
    auto *a = new TestAuth();
    // Registers the child with the parent; deleting it later removes it again.
    parent.InitializeChildConn(a);
    a->SetLine("", AUTHSTATE_READY);
    a->AsyncAuthorize("o'hara", "basic");
    EXPECT_EQ(a->GetAuthState(), AUTHSTATE_AUTHORIZING);
    const std::string want = "authorize 'o\\'hara' 'basic'\n";
    ASSERT_EQ(a->stream->starts.size(), 1u);
    auto first = a->stream->starts[0];
    ASSERT_TRUE(first.write);
    EXPECT_EQ(std::string(first.buf, first.len), want);
    // The first write took 10 bytes: the rest comes from the request itself.
    a->IOComplete(AUTH_WRITE_EVENT, 10, 0, a);
    ASSERT_EQ(a->stream->starts.size(), 2u);
    auto second = a->stream->starts[1];
    ASSERT_TRUE(second.write);
    EXPECT_EQ(std::string(second.buf, second.len), want.substr(10));
    a->IOComplete(AUTH_WRITE_EVENT, static_cast<int>(second.len), 0, a);
    ASSERT_EQ(a->stream->starts.size(), 3u);
    EXPECT_FALSE(a->stream->starts[2].write);
    // Only once the whole request is written does a read of AUTH_REPLY_SIZE bytes start.
    EXPECT_EQ(a->stream->starts[2].len, AUTH_REPLY_SIZE);
    // The reply arrives in two parts, with CR LF.
    a->Deliver("challenge ");
    EXPECT_TRUE(parent.replies.empty());
    // After 10 bytes the next read asks for the remaining AUTH_REPLY_SIZE - 10 bytes, placed after
    // those already read.
    EXPECT_EQ(a->stream->starts.back().len, AUTH_REPLY_SIZE - 10);
    a->Deliver("4711\r\n");
    ASSERT_EQ(parent.replies.size(), 1u);
    EXPECT_EQ(parent.replies[0].err, 0);
    EXPECT_EQ(parent.replies[0].code, AUTH_CHALLENGE);
    EXPECT_EQ(parent.replies[0].text, "4711");
    // The CR LF is stripped from the stored line.
    EXPECT_STREQ(a->getReplyBuf(), "challenge 4711");
    // A permission request with no arguments keeps its trailing blank.
    a->AsyncChkPermissions("alice", "ftprelay", "LIST", {});
    EXPECT_EQ(a->GetAuthState(), AUTHSTATE_CHECKING);
    auto perm = a->stream->starts.back();
    EXPECT_EQ(std::string(perm.buf, perm.len), "operation user 'alice' 'ftprelay' 'LIST' \n");
    delete a;  // leaves the parent's list
    EXPECT_TRUE(parent.GetChildConnections().empty());
}

// 300 bytes and then AUTH_REPLY_SIZE - 300 more fill the buffer with no line feed, which ends in
// one error reply with err -1 and empty text.
TEST_F(ZodPolicyAuth, AsyncFailures)
{
    Parent parent;
    // An over-long reply fills the buffer without a line feed.
    {
        auto *a = new TestAuth();
        parent.InitializeChildConn(a);
        a->AsyncRespond("x");
        EXPECT_EQ(a->GetAuthState(), AUTHSTATE_RESPONDING);
        // Completing the write in full starts the reply read that Deliver fills.
        a->IOComplete(AUTH_WRITE_EVENT, static_cast<int>(a->stream->starts.back().len), 0, a);
        a->Deliver(std::string(300, 'x'));
        a->Deliver(std::string(AUTH_REPLY_SIZE - 300, 'y'));
        ASSERT_EQ(parent.replies.size(), 1u);
        EXPECT_EQ(parent.replies[0].err, -1);
        EXPECT_EQ(parent.replies[0].code, AUTH_ERROR);
        EXPECT_EQ(parent.replies[0].text, "");
        delete a;
    }
    // A completion in the wrong state, or a read of 0 bytes, gives one AUTH_ERROR reply with err
    // -1; a transfer error passes its own code, here 104, as err.
    const struct {
        const char *what;
        AUTH_STATE state;
        int event, bytes, error, wantErr;
    } cases[] = {
        {"nothing outstanding", AUTHSTATE_READY, AUTH_READ_EVENT, 5, 0, -1},
        {"closed", AUTHSTATE_CLOSED, AUTH_READ_EVENT, 5, 0, -1},
        {"write before any request", AUTHSTATE_CONNECTED, AUTH_WRITE_EVENT, 5, 0, -1},
        {"end of data", AUTHSTATE_AUTHORIZING, AUTH_READ_EVENT, 0, 0, -1},
        {"transfer error", AUTHSTATE_AUTHORIZING, AUTH_READ_EVENT, 0, 104, 104},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        parent.replies.clear();
        auto *a = new TestAuth();
        parent.InitializeChildConn(a);
        a->SetLine("", c.state);
        a->IOComplete(c.event, c.bytes, c.error, a);
        ASSERT_EQ(parent.replies.size(), 1u);
        EXPECT_EQ(parent.replies[0].err, c.wantErr);
        EXPECT_EQ(parent.replies[0].code, AUTH_ERROR);
        delete a;
    }
    // A timeout and a refused request end the same way.
    parent.replies.clear();
    auto *a = new TestAuth();
    parent.InitializeChildConn(a);
    // The timeout gives the first reply; the user name with a line feed is refused by the quoting
    // and gives the second.
    a->IOTimeout();
    a->AsyncAuthorize("bad\nuser", "x");
    EXPECT_EQ(a->stream->starts.size(), 0u) << "a refused request is never written";
    ASSERT_EQ(parent.replies.size(), 2u);
    EXPECT_EQ(parent.replies[1].err, -1);
    // A write that cannot start throws with the operation's text.
    a->stream->fail = 9;
    try {
        a->AsyncRespond("x");
        ADD_FAILURE() << "no exception";
    } catch (const ZOD_IOException &e) {
        EXPECT_EQ(e.ErrCode, 9);
        EXPECT_EQ(e.msg, "AuthConn async send response failed");
    }
    delete a;
}

// Event 7 is neither a read nor a write: no reply reaches the parent, and with ErrorMode 1 one
// EVENT_AUTH_ERROR with Reason_Range is recorded.
TEST_F(ZodPolicyAuth, UnknownCompletionIsReported)
{
    ErrorMode = 1;
    Parent parent;
    auto *a = new TestAuth();
    parent.InitializeChildConn(a);
    a->IOComplete(7, 1, 0, a);
    EXPECT_TRUE(parent.replies.empty());
    auto seen = seen_events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, EVENT_AUTH_ERROR);
    EXPECT_EQ(seen[0].reason, Reason_Range);
    EXPECT_EQ(seen[0].attribute, "Authorisation Event");
    delete a;
}

TEST_F(ZodPolicyAuth, SynchronousRequestWithoutServerAndRefusedFields)
{
    Load("webrelay: permit-hosts *\n");
    AuthConn a;
    AUTHCODE code = AUTH_OK;
    std::string text = "keep";
    // CR LF in the password refuses the request: the code becomes AUTH_ERROR and the text is
    // emptied.
    a.AuthUser("alice", "pass\r\nattribute x y", &code, text);
    EXPECT_EQ(code, AUTH_ERROR);
    EXPECT_EQ(text, "");
    // Fields that quote cleanly lead to a real request, which throws ZOD_IOException with no
    // server to take it.
    EXPECT_THROW(a.AuthUser("alice", "secret", &code, text), ZOD_IOException);
}
