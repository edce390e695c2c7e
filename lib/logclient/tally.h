/* tally - the log-daemon client: sends DaemonMsg records as datagrams to the
 * log daemon's socket and, on request, their text to syslog.
 *
 * Promises: a record is one datagram of 1616 bytes, never split.  A send
 * never blocks the caller for long: the socket is non-blocking, a full
 * receiver is retried a bounded number of times, and a record that still
 * cannot go is dropped and counted, so a log daemon that stops reading
 * cannot stall the programs that log: once a record has been dropped, later
 * ones are tried once each until the receiver takes one again.  Nothing is
 * acknowledged.
 * Refuses: records that are not DaemonMsg-sized through log_daemonmsg. */
#ifndef LOGCLIENT_TALLY_H
#define LOGCLIENT_TALLY_H

#include <sys/un.h>

#include <atomic>
#include <cstdint>

#include "DaemonMsg.h"

namespace logclient {

constexpr int TALLY_ROUTE_DAEMON = 1;  // send records to the log daemon
constexpr int TALLY_ROUTE_SYSLOG = 2;  // also write their text to syslog

/* The path of the log daemon's socket, below the installation directory. */
constexpr const char *TALLY_SOCKET_PATH = "/var/run/tally";

/* tally_xmit_t - one sender's socket context; belongs to one thread at a time.
 * Its counters are atomic: other threads read them while it sends. */
struct tally_xmit_t {
    int32_t fdOutput = -1;             // datagram socket, -1 when closed
    struct sockaddr_un sockaddr {};    // the log daemon's address
    int32_t retries = 20;              // further tries of a full receiver
    int32_t retryDelayMs = 25;         // pause between them
    bool congested = false;            // the receiver was full: no retries until it takes one
    std::atomic<uint64_t> dropped{0};  // records given up on
    std::atomic<uint64_t> sent{0};     // records the daemon's socket took
};

/* log_open - make the context's socket; 0 or the error number. */
int log_open(tally_xmit_t *context);
/* log_close - close the context's socket, if open. */
void log_close(tally_xmit_t *context);
/* log_transmit - send one datagram; 1 when it was handed to the socket
 * (also when it was then dropped), 0 when no socket could be opened. */
int log_transmit(const void *buffer, unsigned int length, tally_xmit_t *context);
/* log_daemonmsg - send a record by route; 1 when the route has no daemon. */
int log_daemonmsg(int route, DaemonMsg *record, tally_xmit_t *context);
/* log_set_retry_policy - how often and how long apart a full receiver is
 * tried again before a record is dropped, for contexts opened from now on
 * (defaults 20 and 25 ms: half a second at most). */
void log_set_retry_policy(int retries, int delayMs);
/* log_set_socket_path - send to another path than the default (tests,
 * and programs started with another socket); null restores the default. */
void log_set_socket_path(const char *path);

/* hexescNonAscii - escape control bytes, 127, bytes >= 128 and '%' as %XX;
 * returns the length the escaped text needs, writes what fits into size. */
int hexescNonAscii(char *out, const char *in, int size);
/* hexescNonAsciiPlus - the same, also escaping every byte of extra. */
int hexescNonAsciiPlus(char *out, const char *in, int size, const char *extra);
/* MDhash - MD5 digest of text without its terminator. */
void MDhash(const char *text, unsigned char digest[16]);

/* CTally - the object form of the client: route flags and one context. */
class CTally {
public:
    explicit CTally(int route);
    virtual ~CTally();
    CTally(const CTally &) = delete;
    CTally &operator=(const CTally &) = delete;

    /* log_daemonmsg - send a record by this object's route. */
    int log_daemonmsg(DaemonMsg *record);
    int route() const { return m_nRoute; }
    uint64_t dropped() const { return m_xmit.dropped; }
    uint64_t sent() const { return m_xmit.sent; }

protected:
    int32_t m_nRoute;
    tally_xmit_t m_xmit;
};

}  // namespace logclient

#endif
