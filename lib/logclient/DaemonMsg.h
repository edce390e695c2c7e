/* DaemonMsg - the fixed-size log record that every program sends to the log
 * daemon, one record per datagram.
 *
 * The layout is a wire format between processes: 1616 bytes, host byte
 * order, texts NUL-terminated inside their fields.  Every offset is pinned
 * below, so a change of compiler or machine cannot move a field silently.
 * The record never carries pointers. */
#ifndef LOGCLIENT_DAEMONMSG_H
#define LOGCLIENT_DAEMONMSG_H

#include <cstddef>
#include <cstdint>

#include "tally_events.h"

constexpr uint32_t DAEMONMSG_SIZE = 1616;
constexpr int32_t DAEMONMSG_VERSION = 1;
constexpr uint32_t DAEMONMSG_NO_COUNT = 0xFFFFFFFFu;  // byte count not known
constexpr int32_t DAEMONMSG_PRI_DAEMON = 1024;        // priority bit: sent to the log daemon

struct DaemonMsg {
    uint32_t iStructSize;  // 1616
    int32_t iVersion;      // 1
    EVENT_T eventType;
    SERVICE_T serviceType;
    int32_t date;      // seconds since 1970
    int32_t priority;  // syslog priority, bit 1024 from the framework
    uint32_t byteCount;
    uint32_t iBytesIn;   // all bits set: unknown
    uint32_t iBytesOut;  // all bits set: unknown
    uint16_t srcPort;
    uint16_t destPort;
    uint16_t mappedDestPort;
    uint8_t pad1[2];
    uint32_t pid;
    char acConnectionID[32];
    int32_t lineNum;
    PROT_T protocol;
    char srcAddr[16];
    char destAddr[16];
    char eventSrc[41];
    char user[21];
    char operation[21];
    char acVirusName[64];
    char acEventPath[256];
    char acPolicy[64];
    uint8_t pad2[1];
    uint32_t eventInfoSize;  // length of eventInfo's text, at most 1023
    char eventInfo[1024];
};

static_assert(sizeof(DaemonMsg) == DAEMONMSG_SIZE, "DaemonMsg is 1616 bytes");
static_assert(offsetof(DaemonMsg, iStructSize) == 0);
static_assert(offsetof(DaemonMsg, iVersion) == 4);
static_assert(offsetof(DaemonMsg, eventType) == 8);
static_assert(offsetof(DaemonMsg, serviceType) == 12);
static_assert(offsetof(DaemonMsg, date) == 16);
static_assert(offsetof(DaemonMsg, priority) == 20);
static_assert(offsetof(DaemonMsg, byteCount) == 24);
static_assert(offsetof(DaemonMsg, iBytesIn) == 28);
static_assert(offsetof(DaemonMsg, iBytesOut) == 32);
static_assert(offsetof(DaemonMsg, srcPort) == 36);
static_assert(offsetof(DaemonMsg, destPort) == 38);
static_assert(offsetof(DaemonMsg, mappedDestPort) == 40);
static_assert(offsetof(DaemonMsg, pid) == 44);
static_assert(offsetof(DaemonMsg, acConnectionID) == 48);
static_assert(offsetof(DaemonMsg, lineNum) == 80);
static_assert(offsetof(DaemonMsg, protocol) == 84);
static_assert(offsetof(DaemonMsg, srcAddr) == 88);
static_assert(offsetof(DaemonMsg, destAddr) == 104);
static_assert(offsetof(DaemonMsg, eventSrc) == 120);
static_assert(offsetof(DaemonMsg, user) == 161);
static_assert(offsetof(DaemonMsg, operation) == 182);
static_assert(offsetof(DaemonMsg, acVirusName) == 203);
static_assert(offsetof(DaemonMsg, acEventPath) == 267);
static_assert(offsetof(DaemonMsg, acPolicy) == 523);
static_assert(offsetof(DaemonMsg, eventInfoSize) == 588);
static_assert(offsetof(DaemonMsg, eventInfo) == 592);

namespace logclient {

/* daemonmsg_template - a record as every writer starts it: size, version,
 * EVNT_UNKNOWN, SVC_UNKNOWN, the three counts unknown, everything else 0. */
DaemonMsg daemonmsg_template();

/* daemonmsg_settext - copy text into a record field of n bytes, cut to fit
 * and always terminated. */
void daemonmsg_settext(char *field, std::size_t n, const char *text);

template <std::size_t N>
inline void daemonmsg_settext(char (&field)[N], const char *text)
{
    daemonmsg_settext(field, N, text);
}

}  // namespace logclient

#endif
