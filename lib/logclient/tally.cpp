/* tally - the log-daemon client (see tally.h).
 *
 * Sends are non-blocking: a receiver whose queue is full (EAGAIN, ENOBUFS)
 * is tried again a bounded number of times with a short pause, and then the
 * record is dropped and counted.  Any other failure drops the record after
 * one syslog line.  The daemon's address is formed below the installation
 * directory on every open, so a client made before TARVENS is known still
 * finds the right socket. */
#include "tally.h"

#include <fcntl.h>
#include <md5.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "getlocation.h"

namespace logclient {

namespace {

std::mutex g_path_lock;
std::string g_path_override;
int g_retries = 20;
int g_retry_delay_ms = 25;

/* socket_path - the path the client sends to. */
std::string socket_path()
{
    {
        std::lock_guard<std::mutex> hold(g_path_lock);
        if (!g_path_override.empty())
            return g_path_override;
    }
    return logclient::location(TALLY_SOCKET_PATH);
}

/* pause_ms - sleep a few milliseconds without signals cutting it short much. */
void pause_ms(int ms)
{
    if (ms > 0)
        poll(nullptr, 0, ms);
}

}  // namespace

DaemonMsg daemonmsg_template()
{
    DaemonMsg m;
    std::memset(&m, 0, sizeof m);
    m.iStructSize = DAEMONMSG_SIZE;
    m.iVersion = DAEMONMSG_VERSION;
    m.eventType = EVNT_UNKNOWN;
    m.serviceType = SVC_UNKNOWN;
    m.byteCount = DAEMONMSG_NO_COUNT;
    m.iBytesIn = DAEMONMSG_NO_COUNT;
    m.iBytesOut = DAEMONMSG_NO_COUNT;
    return m;
}

void daemonmsg_settext(char *field, std::size_t n, const char *text)
{
    if (n == 0)
        return;
    std::size_t len = text ? strnlen(text, n - 1) : 0;
    if (len)
        std::memcpy(field, text, len);
    std::memset(field + len, 0, n - len);
}

void log_set_socket_path(const char *path)
{
    std::lock_guard<std::mutex> hold(g_path_lock);
    g_path_override = path ? path : "";
}

void log_set_retry_policy(int retries, int delayMs)
{
    std::lock_guard<std::mutex> hold(g_path_lock);
    g_retries = retries < 0 ? 0 : retries;
    g_retry_delay_ms = delayMs < 0 ? 0 : delayMs;
}

int log_open(tally_xmit_t *context)
{
    context->fdOutput = -1;
    {
        std::lock_guard<std::mutex> hold(g_path_lock);
        context->retries = g_retries;
        context->retryDelayMs = g_retry_delay_ms;
    }
    std::memset(&context->sockaddr, 0, sizeof context->sockaddr);
    context->sockaddr.sun_family = AF_UNIX;
    std::string path = socket_path();
    if (path.size() >= sizeof context->sockaddr.sun_path) {
        syslog(LOG_ERR, "tally socket path too long: %s", path.c_str());
        return ENAMETOOLONG;
    }
    std::memcpy(context->sockaddr.sun_path, path.c_str(), path.size() + 1);

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        int err = errno;
        syslog(LOG_ERR, "Failed to create tally socket errno=%d %m", err);
        return err;
    }
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
        syslog(LOG_ERR, "Failed to set close-on-exec flag errno=%d %m", errno);
    context->fdOutput = fd;
    return 0;
}

void log_close(tally_xmit_t *context)
{
    if (context->fdOutput >= 0) {
        close(context->fdOutput);
        context->fdOutput = -1;
    }
}

int log_transmit(const void *buffer, unsigned int length, tally_xmit_t *context)
{
    tally_xmit_t temporary;
    tally_xmit_t *ctx = context ? context : &temporary;
    if (ctx->fdOutput < 0 && log_open(ctx) != 0) {
        log_close(&temporary);
        return 0;
    }
    int tries = 0;
    for (;;) {
        ssize_t n = sendto(ctx->fdOutput, buffer, length, MSG_DONTWAIT,
                           reinterpret_cast<const struct sockaddr *>(&ctx->sockaddr), sizeof ctx->sockaddr);
        if (n >= 0) {
            ctx->sent++;
            if (ctx->congested) {
                ctx->congested = false;
                syslog(LOG_NOTICE, "tally receiver takes records again (%llu dropped so far)",
                       static_cast<unsigned long long>(ctx->dropped));
            }
            break;
        }
        int err = errno;
        if (err == EINTR)
            continue;
        bool full = err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS;
        // A full receiver: give it a moment, but only a bounded number of
        // times, and not at all while it has stayed full since the last
        // drop, so a daemon that stopped reading cannot stall the caller.
        if (full && !ctx->congested && tries < ctx->retries) {
            tries++;
            pause_ms(ctx->retryDelayMs);
            continue;
        }
        ctx->dropped++;
        if (!full)
            syslog(LOG_ERR, "!!! Error sending tally msg: errno=%d %s", err, std::strerror(err));
        else if (!ctx->congested)
            syslog(LOG_ERR, "!!! tally receiver full, dropping records (%llu dropped so far)",
                   static_cast<unsigned long long>(ctx->dropped));
        if (full)
            ctx->congested = true;
        break;
    }
    log_close(&temporary);
    return 1;
}

int log_daemonmsg(int route, DaemonMsg *record, tally_xmit_t *context)
{
    int result = 1;
    if (route & TALLY_ROUTE_DAEMON)
        result = log_transmit(record, DAEMONMSG_SIZE, context);
    if (route & TALLY_ROUTE_SYSLOG) {
        // The text was escaped for the log daemon's CSV with %2C for commas;
        // syslog gets the commas back.  Work on a copy: the record is the
        // caller's.
        char text[sizeof record->eventInfo];
        std::size_t size = record->eventInfoSize;
        if (size > sizeof text - 1)
            size = sizeof text - 1;
        size = strnlen(record->eventInfo, size);
        std::size_t o = 0;
        for (std::size_t i = 0; i < size; i++) {
            if (record->eventInfo[i] == '%' && i + 2 < size && record->eventInfo[i + 1] == '2' &&
                record->eventInfo[i + 2] == 'C') {
                text[o++] = ',';
                i += 2;
            } else {
                text[o++] = record->eventInfo[i];
            }
        }
        text[o] = '\0';
        syslog(LOG_DAEMON | LOG_NOTICE, "%s", text);
    }
    return result;
}

namespace {

/* hexesc - the common walk of hexescNonAscii and its Plus form. */
int hexesc(char *out, const char *in, int size, const char *extra)
{
    static const char hex[] = "0123456789ABCDEF";
    int total = 0;
    bool writing = out != nullptr && size > 0;
    int written = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in); *p; p++) {
        unsigned char c = *p;
        bool esc = c < 32 || c == 127 || c >= 128 || c == '%' || (extra && std::strchr(extra, c) != nullptr);
        int need = esc ? 3 : 1;
        total += need;
        if (writing && total < size) {
            if (esc) {
                out[written++] = '%';
                out[written++] = hex[c >> 4];
                out[written++] = hex[c & 15];
            } else {
                out[written++] = static_cast<char>(c);
            }
        } else {
            writing = false;  // nothing after the first item that does not fit
        }
    }
    if (out && size > 0)
        out[written] = '\0';
    return total;
}

}  // namespace

int hexescNonAscii(char *out, const char *in, int size)
{
    return hexesc(out, in, size, nullptr);
}

int hexescNonAsciiPlus(char *out, const char *in, int size, const char *extra)
{
    return hexesc(out, in, size, extra);
}

void MDhash(const char *text, unsigned char digest[16])
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(text), std::strlen(text));
    MD5Final(digest, &ctx);
}

CTally::CTally(int route) : m_nRoute(route)
{
    log_open(&m_xmit);
}

CTally::~CTally()
{
    log_close(&m_xmit);
}

int CTally::log_daemonmsg(DaemonMsg *record)
{
    return logclient::log_daemonmsg(m_nRoute, record, &m_xmit);
}

}  // namespace logclient
