/* ContentHandler - body relay and scanning of the HTTP proxy.
 *
 * A scanned body is read whole into the agent (pulled from the source
 * socket through ReadDataCallback) before any of it is relayed.  The
 * header's first line is sent early only when a keep-alive line must go
 * out; so a body blocked before that is answered with a clean status page,
 * and one blocked after it is answered by closing the connection short of a
 * complete header, which no client takes for a successful response. */
#include "ContentHandler.h"
#include "html_filter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "ConnWait.h"
#include "CoreEvents.h"
#include "DataBuffer.h"
#include "HTTPProxy.h"
#include "ProxyCommon.h"
#include "ScanAgentChoice.h"
#include "TCPStream.h"
#include "logging.h"

using evrep::AUD_ADMIN;
using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using evrep::Reason;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::AgentChoice;
using zod::AgentChoiceRules;
using zod::AgentTrouble;
using zod::AttachScanCallback;
using zod::ChooseScanAgent;
using zod::contentPool;
using zod::CVP_DEST_ADDR;
using zod::CVP_SOURCE_ADDR;
using zod::DataBuffer;
using zod::E_ZOZU_AGT_DUMMY;
using zod::E_ZOZU_HTTP;
using zod::EventProp;
using zod::HEADER;
using zod::IOStreamCommon;
using zod::NOCRLF;
using zod::NOT_CHECKED;
using zod::OKAY_MODIFIED;
using zod::ProxyCommon;
using zod::RaiseMgmtEvent;
using zod::ScanVerdict;
using zod::ScanVerdictOf;
using zod::SendAllData;
using zod::SendLog;
using zod::TCPStream;
using zod::UNSPECIFIED;
using zod::USE_ORIG;
using zod::WaitFd;
using zod::ZOD_ResourceException;
using zod::ZOZU_AGENT_T;
using zod::ZOZU_FILE_SIZE;
using zod::ZOZUConn;

namespace httpzod {

namespace {

/* default_clock - wall-clock seconds. */
time_t default_clock()
{
    return time(nullptr);
}

/* ci_error - an EVENT_CI_ERROR of the content handler under ErrorMode. */
void ci_error(Reason why, const char *where, std::initializer_list<EventProp> props)
{
    if (ErrorMode)
        RaiseMgmtEvent(EVENT_CI_ERROR, GW_WARNING, AUD_MAINT, why, where, props);
}

constexpr const char kXtick[] = "X-JOX-Brackwellr310: scanning\r\n";

/* Bodies shorter than this are copied: the pipe and the descriptor flags
 * of a kernel relay cost more than copying a few buffers. */
constexpr int64_t kSpliceMinimum = 256 * 1024;
/* SpliceContent could not set up its pipe; nothing was moved. */
constexpr int kNoSplice = -1000;
/* The most one splice moves: what an empty pipe of the default size holds. */
constexpr size_t kSpliceChunk = 64 * 1024;

/* sigpipe_ignored - a write to a closed peer returns EPIPE rather than
 * raising a signal (splice has no MSG_NOSIGNAL of its own). */
bool sigpipe_ignored()
{
    struct sigaction sa {};
    return sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

/* NonBlocking - O_NONBLOCK on a descriptor for a scope, the old flags after:
 * splice on a blocking socket would wait past the proxy's time limit. */
class NonBlocking {
public:
    explicit NonBlocking(int fd) : fd(fd), flags(fcntl(fd, F_GETFL))
    {
        if (flags >= 0 && !(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
            flags = -1;
    }
    ~NonBlocking()
    {
        if (flags >= 0 && !(flags & O_NONBLOCK))
            fcntl(fd, F_SETFL, flags);
    }
    NonBlocking(const NonBlocking &) = delete;
    NonBlocking &operator=(const NonBlocking &) = delete;
    bool ok() const { return flags >= 0; }

private:
    int fd;
    int flags;
};

/* Pipe - both ends, closed on leaving the scope. */
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe()
    {
        if (pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0)
            fd[0] = fd[1] = -1;
    }
    ~Pipe()
    {
        if (fd[0] >= 0)
            close(fd[0]);
        if (fd[1] >= 0)
            close(fd[1]);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
};

/* wait_ready - as the stream's own reads and writes wait: 0 ready, else the
 * code they return (-1 past the time limit, the poll error otherwise). */
int wait_ready(int fd, short events)
{
    int ready = WaitFd(fd, events, ProxyCommon::GetProxyTimeout());
    if (ready > 0)
        return 0;
    if (ready < 0) {
        int e = errno;
        SendLog(5, EVNT_CONN_SELECT_FAILED, "Select error %d", e);
        return e;
    }
    return -1;
}

}  // namespace

ClockSeam ContentClock = default_clock;

/* ContentHandler::ContentHandler - empty, timer one interval ahead. */
ContentHandler::ContentHandler(HTTPConnContext *context)
    : httpContext(context), timerCallbackTime(ContentClock() + ScanKeepAliveInterval)
{}

/* ContentHandler::~ContentHandler - give the buffer back. */
ContentHandler::~ContentHandler()
{
    contentPool.ReturnBufferToPool(content);
    contentPool.ReturnBufferToPool(tmpDataBuf);
}

/* ContentHandler::InitFilter - the filter context and its output buffer. */
void ContentHandler::InitFilter(unsigned long permitMask, unsigned long denyMask)
{
    gw_param request;
    request.protocol = httpContext->request.urlScheme;
    request.rem_path = httpContext->request.urlPath;
    request.rem_server = httpContext->request.DestHost;
    request.rem_port = httpContext->request.DestPort;
    request.ourname = ProxyCommon::GetProxyHostName();
    if (httpContext->conn.clientStream) {
        sockaddr_in local{};
        unsigned int len = sizeof local;
        try {
            if (httpContext->conn.clientStream->GetSockName(reinterpret_cast<sockaddr *>(&local), &len) == 0)
                request.ourport = ntohs(local.sin_port);
        } catch (...) {
            // Only shown in pages; a socket without a name leaves 0.
        }
    }
    request.feature = static_cast<int>(permitMask);
    request.pfeature = static_cast<int>(denyMask);
    htmlFilterContext = std::make_unique<HTMLFilterContext>(request);
    if (!tmpDataBuf)
        tmpDataBuf = contentPool.GetBufferFromPool();
    if (!tmpDataBuf)
        throw ZOD_ResourceException("InitFilter, unable to obtain temp content buffer from pool.");
}

/* HTTPReplyContent::Init - the base, then the HTML filter when due. */
void HTTPReplyContent::Init(HTTPHeader *header)
{
    ContentHandler::Init(header);
    if (httpContext->settings->filterReplyData && (cType == CONTENT_TYPE_TEXT_HTML || contentType.empty()))
        InitFilter(httpContext->settings->replyPermitFeatureFlags,
                   httpContext->settings->replyDenyFeatureFlags);
}

/* ContentHandler::MapContentType - prefix classes, case ignored. */
HTMLContentType ContentHandler::MapContentType(const std::string &type)
{
    if (type.size() <= 4)
        return CONTENT_TYPE_UNKNOWN;
    auto starts = [&](const char *p) { return strncasecmp(type.c_str(), p, strlen(p)) == 0; };
    if (starts("text/html"))
        return CONTENT_TYPE_TEXT_HTML;
    if (starts("image"))
        return CONTENT_TYPE_IMAGE;
    if (starts("audio/x-pn-realaudio"))
        return CONTENT_TYPE_STREAMING_AUDIO;
    if (starts("video"))
        return CONTENT_TYPE_STREAMING_VIDEO;
    return CONTENT_TYPE_UNKNOWN;
}

/* ContentHandler::Init - length, type, and the bytes read with the header. */
void ContentHandler::Init(HTTPHeader *header)
{
    httpHeader = header;
    int64_t len = header->GetContentLength();
    remainingContentLen = len < 0 ? -2 : len;
    contentType = header->FindHeaderValue("Content-Type:");
    cType = MapContentType(contentType);
    content = contentPool.GetBufferFromPool();
    if (!content)
        throw ZOD_ResourceException("Unable to obtain content buffer from pool.");
    uint32_t offset = header->GetContentOffset();
    if (offset != 0) {
        DataBuffer *hb = header->GetDataBuf();
        if (!hb)
            throw ZOD_ResourceException("Unable to get buffer from header object.");
        uint32_t n = hb->NumBytesInUse() > offset ? hb->NumBytesInUse() - offset : 0;
        if (n && content->InsertData(0, hb->GetBuffer() + offset, n) != 0)
            throw ZOD_ResourceException("Failed to insert data into content buffer");
        content->SetParseOffset(0);  // the inserted bytes are unread
        hb->SetNumBytesInUse(offset);
    }
}

/* ContentHandler::BytesNotSent - unread bytes behind the cursor. */
bool ContentHandler::BytesNotSent() const
{
    return content && content->GetParseOffset() < content->NumBytesInUse();
}

/* ContentHandler::ReadContent - from the agent while it has data, else
 * from the socket. */
int ContentHandler::ReadContent()
{
    if (content->NumBytesInUse() > content->GetParseOffset())
        return 0;
    content->SetNumBytesInUse(0);
    content->SetParseOffset(0);
    uint32_t want = content->NumBytesAllocated();
    if (remainingContentLen >= 0 && remainingContentLen < static_cast<int64_t>(want))
        want = static_cast<uint32_t>(remainingContentLen);
    if (want == 0)
        return -2;
    if (bZozuScanningOn) {
        ZOZUConn *agent = httpContext->conn.zozuScanner.get();
        int n = agent ? agent->ReadRetData(reinterpret_cast<unsigned char *>(content->GetBuffer()),
                                           static_cast<int>(want))
                      : -1;
        if (n > 0) {
            content->SetNumBytesInUse(static_cast<uint32_t>(n));
            httpContext->conn.bytesRead += static_cast<unsigned long>(n);
            return 0;
        }
        if (n < 0)
            return 1;
        if (bFinishedReadingFromSocket)
            return -2;
        bZozuScanningOn = false;
    }
    if (!srcStream)
        return 2;
    unsigned got = 0;
    int rc = srcStream->RecvData(content->GetBuffer(), want, &got, 0);
    if (rc != 0)
        return rc;
    if (got == 0)
        return -2;
    content->SetNumBytesInUse(got);
    httpContext->conn.bytesRead += got;
    return 0;
}

/* ContentHandler::SendContent - the whole block or an error code. */
int ContentHandler::SendContent(IOStreamCommon *stream, const char *data, unsigned len)
{
    if (!stream) {
        ci_error(Reason_NullPtr, "SendContent", {});
        return 2;
    }
    unsigned done = 0;
    while (done < len) {
        unsigned n = 0;
        int rc = stream->SendData(const_cast<char *>(data + done), len - done, &n, 0);
        if (rc == EINTR)
            continue;
        if (rc == 32)
            return 32;
        if (rc != 0 || n == 0) {
            if (ErrorMode)
                RaiseMgmtEvent(EVENT_SVC_INFO, GW_WARNING, AUD_MAINT, Reason_WriteError, "SendContent",
                               {{EPROP_ERROR_CODE, rc}});
            return 1;
        }
        done += n;
    }
    return 0;
}

/* ContentHandler::spliceable - see the header. */
bool ContentHandler::spliceable() const
{
    if (bZozuScanningOn || htmlFilterContext || !srcStream || !destStream)
        return false;
    if (remainingContentLen != -2 && remainingContentLen < kSpliceMinimum)
        return false;
    if (content->NumBytesInUse() > content->GetParseOffset())
        return false;
    // A derived stream may do its own reads and writes; only a plain one
    // is known to be its socket and nothing more.
    if (typeid(*srcStream) != typeid(TCPStream) || typeid(*destStream) != typeid(TCPStream))
        return false;
    return sigpipe_ignored();
}

/* ContentHandler::SpliceContent - socket to pipe to socket, never past the
 * body's end, so what follows it stays unread as a copying read leaves it. */
int ContentHandler::SpliceContent()
{
    const int in = srcStream->GetSocket();
    const int out = destStream->GetSocket();
    Pipe pipe;
    if (pipe.fd[0] < 0)
        return kNoSplice;
    NonBlocking inMode(in), outMode(out);
    if (!inMode.ok() || !outMode.ok())
        return kNoSplice;
    while (remainingContentLen > 0 || remainingContentLen == -2) {
        size_t want = kSpliceChunk;
        if (remainingContentLen >= 0 && remainingContentLen < static_cast<int64_t>(want))
            want = static_cast<size_t>(remainingContentLen);
        ssize_t got = splice(in, nullptr, pipe.fd[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (got < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) {
                int w = wait_ready(in, POLLIN);
                if (w != 0)
                    return w;
                continue;
            }
            if (e == EINTR)
                return 4;
            if (e == ECONNRESET)
                SendLog(5, EVNT_CONN_READ_ERROR, "%s", "Connection reset by peer");
            else
                SendLog(5, EVNT_CONN_READ_ERROR, "Read error %d", e);
            return e != 0 ? e : -1;
        }
        if (got == 0)
            return -2;
        httpContext->conn.bytesRead += static_cast<unsigned long>(got);
        if (remainingContentLen >= 0)
            remainingContentLen -= got;
        size_t left = static_cast<size_t>(got);
        while (left > 0) {
            ssize_t put = splice(pipe.fd[0], nullptr, out, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (put > 0) {
                left -= static_cast<size_t>(put);
                continue;
            }
            int e = put < 0 ? errno : 0;
            if (e == EAGAIN || e == EWOULDBLOCK) {
                if (wait_ready(out, POLLOUT) == 0)
                    continue;
            } else if (e == EINTR) {
                continue;
            } else if (e == EPIPE) {
                return 32;
            }
            if (ErrorMode)
                RaiseMgmtEvent(EVENT_SVC_INFO, GW_WARNING, AUD_MAINT, Reason_WriteError, "SendContent",
                               {{EPROP_ERROR_CODE, e}});
            return 1;
        }
    }
    return 0;
}

/* ContentHandler::ProcessContent - relay until the body ends; bytes of a
 * following message stay behind the cursor.  A long plain body goes
 * through the kernel once the bytes read with its header are out. */
int ContentHandler::ProcessContent()
{
    int rc = 0;
    bool trySplice = true;
    while (remainingContentLen > 0 || remainingContentLen == -2) {
        if (trySplice && spliceable()) {
            content->SetNumBytesInUse(0);
            content->SetParseOffset(0);
            rc = SpliceContent();
            if (rc != kNoSplice)
                break;
            trySplice = false;  // no pipe to be had: the copying relay does it
            rc = 0;
            continue;
        }
        rc = ReadContent();
        if (rc != 0)
            break;
        const uint32_t start = content->GetParseOffset();
        const uint32_t avail = content->NumBytesInUse() - start;
        uint32_t n = avail;
        uint32_t consumed = avail;
        if (remainingContentLen >= 0 && static_cast<int64_t>(avail) >= remainingContentLen) {
            n = static_cast<uint32_t>(remainingContentLen);
            consumed = n;
            if (avail == n + 2 && memcmp(content->GetBuffer() + start + n, "\r\n", 2) == 0) {
                // the extra line end some clients send after a body: passed
                // on when asked for, never taken as the next request
                if (httpContext->settings->sendBrokenPosts)
                    n += 2;
                consumed = avail;
            }
            remainingContentLen = 0;
        } else if (remainingContentLen >= 0) {
            remainingContentLen -= avail;
        }
        if (n > 0 && htmlFilterContext) {
            int f = htmlFilterContext->Filter(content->GetBuffer() + start, n, tmpDataBuf);
            if (f != 0)
                return f;
            content->SetParseOffset(start + consumed);
            if (tmpDataBuf->NumBytesInUse() > 0) {
                int s = SendContent(destStream, tmpDataBuf->GetBuffer(), tmpDataBuf->NumBytesInUse());
                if (s != 0)
                    return s;
            }
            continue;
        }
        if (n > 0) {
            int s = SendContent(destStream, content->GetBuffer() + start, n);
            if (s != 0)
                return s;
        }
        content->SetParseOffset(start + consumed);
    }
    if (!pending.empty()) {
        content->SetNumBytesInUse(0);
        content->SetParseOffset(0);
        content->InsertData(0, pending.data(), static_cast<uint32_t>(pending.size()));
        content->SetParseOffset(0);
        pending.clear();
    }
    if (rc == -2)
        return remainingContentLen == -2 || remainingContentLen == 0 ? 0 : 1;  // 1: closed short
    return rc;
}

/* ContentHandler::failPage - a page, unless the header started already. */
void ContentHandler::failPage(ClientStatusMsg msg, const std::string &text)
{
    if (httpHeader && httpHeader->GetBytesSent() != 0 && httpHeader->GetDataBuf() &&
        destStream == httpContext->conn.clientStream)
        return;  // the session closes the connection short of the header
    if (beginHeaderSent && destStream == httpContext->conn.clientStream)
        return;  // a status line went out before the scan ended: likewise
    SendClientStatusMsg(httpContext, msg, HTTP_1_0, text);
}

/* ContentHandler::verdictPage - 0 when the content goes on after a scan's
 * result, else -1 after the page (and event) of the refusal or failure. */
int ContentHandler::verdictPage(int result, const char *where, bool repairedRefused)
{
    switch (ScanVerdictOf(result)) {
    case ScanVerdict::NotChecked:
    case ScanVerdict::Clean:
    case ScanVerdict::NoData:
        return 0;
    case ScanVerdict::Repaired:
        if (!repairedRefused)
            return 0;
        [[fallthrough]];
    case ScanVerdict::Refused: {
        const char *status = httpContext->conn.zozuScanner->GetStatusString();
        failPage(ZOZU_REJECTED, status ? status : "No status string available");
        return -1;
    }
    case ScanVerdict::Failed:
        ci_error(Reason_UnknownException, where, {{EPROP_ATTRIBUTE, "Content scanner"}});
        failPage(ZOZU_SETUP_FAILURE, "Error during scanning.");
        return -1;
    case ScanVerdict::Unknown:
        break;
    }
    ci_error(Reason_BadValue, where, {{EPROP_ERROR_CODE, result}});
    failPage(ZOZU_REJECTED, "Error scanning file.");
    return -1;
}

/* ContentHandler::InitZozu - replace the context's agent by a new one. */
int ContentHandler::InitZozu()
{
    httpContext->conn.zozuScanner.reset();
    auto failsafe = [&](const char *attr, const char *page, int code) {
        ci_error(Reason_CreateFailed, "InitZozu",
                 {{EPROP_STATE, "Failsafe"}, {EPROP_ATTRIBUTE, attr}, {EPROP_STATUS_CODE, code}});
        failPage(ZOZU_SETUP_FAILURE, page);
    };
    auto unsafe_event = [&](const char *attr, int code) {
        ci_error(Reason_CreateFailed, "InitZozu",
                 {{EPROP_STATE, "Failunsafe"}, {EPROP_ATTRIBUTE, attr}, {EPROP_STATUS_CODE, code}});
    };
    auto trouble = [&](AgentTrouble what, bool refused, ZOZU_AGENT_T type) {
        switch (what) {
        case AgentTrouble::NameUnreadable:
            ci_error(Reason_ReadError, "InitZozu", {{EPROP_ATTRIBUTE, "Agent name"}});
            if (refused)
                failsafe("Agent name", "Error setting up scanner", -1);
            else if (ErrorMode)
                RaiseMgmtEvent(EVENT_SVC_INFO, GW_WARNING, AUD_ADMIN, Reason_CreateFailed, "InitZozu",
                               {{EPROP_STATE, "Failunsafe"}});
            break;
        case AgentTrouble::TypeUnreadable:
            if (refused)
                failsafe("Agent type", "Error configuring scanner", -1);
            else
                unsafe_event("Agent type", -1);
            break;
        case AgentTrouble::NoOpFailed:
            failsafe("Dummy scanner", "Unable to allocate new scanner", type);
            break;
        case AgentTrouble::AgentFailed:
        case AgentTrouble::AgentDisabled:
            if (refused)
                failsafe("New scanner", "Unable to allocate scanner", type);
            else
                unsafe_event("New scanner", type);
            break;
        }
    };
    // A configured agent that could not be set up: content never passes
    // unscanned unless content-failunsafe says so; under it the agent is
    // kept, and its scans decide.
    AgentChoiceRules rules;
    rules.keepDisabledAgent = true;
    AgentChoice choice =
        ChooseScanAgent(httpContext->conn.zozuLibConfig.get(), &ZOZUConn::InitScanner, trouble, rules);
    if (!choice.agent)
        return -1;
    httpContext->conn.zozuScanner.reset(choice.agent.release());
    ZOZUConn *agent = httpContext->conn.zozuScanner.get();

    auto addr_of = [](const std::string &text, TCPStream *stream) {
        in_addr_t a = INADDR_NONE;
        if (!text.empty())
            a = inet_addr(text.c_str());
        else if (stream) {
            sockaddr_in sin{};
            unsigned len = sizeof sin;
            if (stream->GetPeerName(reinterpret_cast<sockaddr *>(&sin), &len) == 0)
                a = sin.sin_addr.s_addr;
        }
        return a;
    };
    in_addr_t src = addr_of(srcAddr, srcStream);
    in_addr_t dst = addr_of(destAddr, destStream);
    agent->SetValue(&src, CVP_SOURCE_ADDR);
    agent->SetValue(&dst, CVP_DEST_ADDR);
    return 0;
}

/* ContentHandler::InitScanner - the callback and its interval. */
int ContentHandler::InitScanner()
{
    ZOZUConn *agent = httpContext ? httpContext->conn.zozuScanner.get() : nullptr;
    if (!agent)
        return -1;
    AttachScanCallback(*agent, &ZozuHttpCallbackFunc, static_cast<ScanCallbackHandler *>(this), 20000);
    return 0;
}

/* ContentHandler::startScan - a fresh agent with its callback, set up to
 * scan object: 0 set up, NOT_CHECKED (nothing to scan), or -1 after the
 * page. */
int ContentHandler::startScan(char *object, char *type, const char *where)
{
    int rc = InitZozu();
    if (rc != 0)
        return rc;
    if (InitScanner() != 0) {
        failPage(ZOZU_SETUP_FAILURE, "Unable to initialize scanner");
        return -1;
    }
    ZOZUConn *agent = httpContext->conn.zozuScanner.get();
    std::string url = httpContext->request.actualURL;
    DeHexify(url);
    int setup = agent->SetUpScan(object, E_ZOZU_HTTP, type);
    agent->SetReportingContext(url.c_str(), srcAddr.c_str());
    if (setup == NOT_CHECKED || setup == 0)
        return setup;
    ci_error(Reason_Unknown, where, {{EPROP_ATTRIBUTE, "Set up scan"}, {EPROP_ERROR_CODE, setup}});
    failPage(ZOZU_SETUP_FAILURE, "Unable to allocate space to scan file");
    return -1;
}

/* ContentHandler::ZOZUProcessContent - scan the whole body, then relay
 * what the agent gives back. */
int ContentHandler::ZOZUProcessContent(bool fixLength)
{
    std::string object = httpContext->request.urlPath;
    std::string type = contentType;
    int rc = startScan(object.data(), type.empty() ? nullptr : type.data(), "ZOZUProcessContent");
    if (rc != 0)
        return rc == NOT_CHECKED ? 0 : rc;
    ZOZUConn *agent = httpContext->conn.zozuScanner.get();
    std::string prefix;
    if (contentType.find("multipart") != std::string::npos) {
        prefix = "Mime-Version: 1.0\r\nContent-Type: " + contentType + "\r\n\r\n";
        agent->InputData(reinterpret_cast<unsigned char *>(prefix.data()), static_cast<int>(prefix.size()),
                         HEADER, NOCRLF);
        agent->SetDataMultipart(true);
    } else {
        agent->SetDataMultipart(false);
    }
    if (remainingContentLen > 0) {
        auto size = static_cast<intptr_t>(prefix.size() + static_cast<size_t>(remainingContentLen));
        agent->SetValue(reinterpret_cast<void *>(size), ZOZU_FILE_SIZE);
    }
    // The bytes that came with the header are fed first, from the agent's
    // own data requests; what lies behind the body is kept for the next
    // message.
    uint32_t start = content->GetParseOffset();
    uint32_t have = content->NumBytesInUse() - start;
    if (remainingContentLen >= 0 && have > remainingContentLen)
        have = static_cast<uint32_t>(remainingContentLen);
    std::string rest(content->GetBuffer() + start + have, content->NumBytesInUse() - start - have);
    initial.assign(content->GetBuffer() + start, have);
    content->SetNumBytesInUse(0);
    content->SetParseOffset(0);
    fed = 0;
    expected = remainingContentLen;
    bZozuScanningOn = true;
    int result = agent->ScanData();
    if (verdictPage(result, "ZOZUProcessContent", false) != 0)
        return -1;
    const bool realAgent = agent->GetScanAgentType() != E_ZOZU_AGT_DUMMY;
    const bool scanned = result == USE_ORIG || result == OKAY_MODIFIED;
    const bool whole = initial.empty() && (expected >= 0 ? fed >= expected : bFinishedReadingFromSocket);
    if (realAgent && scanned && !whole) {
        // A verdict on part of the body (the source closed short, or the
        // agent stopped asking early) must not pass the rest unscanned.
        ci_error(Reason_BadValue, "ZOZUProcessContent", {{EPROP_ATTRIBUTE, "Partial content"}});
        failPage(ZOZU_REJECTED, "Error scanning file.");
        return -1;
    }
    if (!scanned || !realAgent) {
        // Not scanned: the original body goes on, from what the agent holds
        // and then from the source.
        if (!initial.empty()) {
            std::string all = initial + rest;
            initial.clear();
            content->InsertData(0, all.data(), static_cast<uint32_t>(all.size()));
            content->SetParseOffset(0);
            bZozuScanningOn = false;
            bFinishedReadingFromSocket = false;
        } else {
            pending = std::move(rest);
            bFinishedReadingFromSocket = expected >= 0 ? fed >= expected : bFinishedReadingFromSocket;
        }
        remainingContentLen = expected;
        return 0;
    }
    // The agent holds the whole body: it is relayed from the agent.
    bFinishedReadingFromSocket = true;
    pending = std::move(rest);  // what followed the body, for the next message
    remainingContentLen = expected >= 0 ? fed : -2;
    if (result == OKAY_MODIFIED && fixLength && httpHeader) {
        int size = 0;
        if (agent->GetValue(&size, ZOZU_FILE_SIZE) != 0 || size < 0) {
            httpHeader->RemoveHeader("Content-Length:");
            remainingContentLen = -2;
        } else if (size != remainingContentLen) {
            httpHeader->RemoveHeader("Content-Length:");
            httpHeader->AppendHeader("Content-Length: " + std::to_string(size));
            remainingContentLen = size;
        }
    }
    return 0;
}

/* ContentHandler::ReadDataCallback - one read from the source into the
 * agent, never past the declared body. */
int ContentHandler::ReadDataCallback()
{
    ZOZUConn *agent = httpContext ? httpContext->conn.zozuScanner.get() : nullptr;
    if (!srcStream || !content || !agent) {
        ci_error(Reason_NullPtr, "ReadDataCallback",
                 {{EPROP_ATTRIBUTE, !srcStream ? "TCPStream" : "DataBuffer"}});
        return -1;
    }
    if (headerOnly)
        return agent->InputData(nullptr, 0, HEADER, NOCRLF) == 0 ? 0 : -1;
    if (!initial.empty()) {
        std::string block = std::move(initial);
        initial.clear();
        fed += static_cast<int64_t>(block.size());
        if (agent->InputData(reinterpret_cast<unsigned char *>(block.data()), static_cast<int>(block.size()),
                             UNSPECIFIED, NOCRLF) != 0) {
            ci_error(Reason_Unknown, "ReadDataCallback", {{EPROP_ATTRIBUTE, "Initial data"}});
            return -1;
        }
        return 0;
    }
    uint32_t want = content->NumBytesAllocated();
    if (expected >= 0 && expected - fed < static_cast<int64_t>(want))
        want = static_cast<uint32_t>(expected - fed);
    unsigned got = 0;
    if (want > 0 && !bFinishedReadingFromSocket) {
        int rc = srcStream->RecvData(content->GetBuffer(), want, &got, 0);
        if (rc != 0) {
            ci_error(Reason_ReadError, "ReadDataCallback", {{EPROP_ERROR_CODE, rc}});
            return -1;
        }
    }
    if (got == 0)
        bFinishedReadingFromSocket = true;
    fed += got;
    httpContext->conn.bytesRead += got;
    if (agent->InputData(got ? reinterpret_cast<unsigned char *>(content->GetBuffer()) : nullptr,
                         static_cast<int>(got), UNSPECIFIED, NOCRLF) != 0) {
        ci_error(Reason_Unknown, "ReadDataCallback", {{EPROP_ATTRIBUTE, "ZOZU Scanner"}});
        return -1;
    }
    return 0;
}

/* ContentHandler::SendXtickCallback - at most one keep-alive line per
 * interval; the header's first line goes out before the first one. */
int ContentHandler::SendXtickCallback()
{
    time_t now = ContentClock();
    if (now < timerCallbackTime)
        return 0;
    timerCallbackTime = now + ScanKeepAliveInterval;
    if (!destStream) {
        ci_error(Reason_NullPtr, "SendXtickCallback", {{EPROP_ATTRIBUTE, "TCPStream"}});
        return -1;
    }
    if (httpHeader && httpHeader->SendBeginHeader() != 0)
        return -1;
    if (SendAllData(destStream, kXtick, sizeof kXtick - 1) != 0) {
        if (DebugMode)
            SendLog(5, EVNT_CI_ERROR, "%s", "Sending of timer data failed during ZOZU callback.");
        return -1;
    }
    return 0;
}

/* ContentHandler::ZOZUScanHeaders - the header block as one object. */
int ContentHandler::ZOZUScanHeaders()
{
    char object[] = "Headers";
    int rc = startScan(object, nullptr, "ZOZUScanHeaders");
    if (rc != 0)
        return rc == NOT_CHECKED ? 0 : rc;
    ZOZUConn *agent = httpContext->conn.zozuScanner.get();
    headerOnly = true;
    DataBuffer *hb = httpHeader->GetDataBuf();
    uint32_t end = httpHeader->GetContentOffset();
    if (agent->InputData(reinterpret_cast<unsigned char *>(hb->GetBuffer()), static_cast<int>(end), HEADER,
                         NOCRLF) != 0 ||
        agent->InputData(nullptr, 0, HEADER, NOCRLF) != 0) {
        headerOnly = false;
        failPage(ZOZU_SETUP_FAILURE, "Unable to send data to scanner");
        return -1;
    }
    int result = agent->ScanData();
    headerOnly = false;
    // A header block the agent would change is refused: it cannot be
    // relayed changed.
    return verdictPage(result, "ZOZUScanHeaders", true);
}

}  // namespace httpzod
