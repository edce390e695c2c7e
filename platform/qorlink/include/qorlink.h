/* qorlink - the management-console agent's interface: one entry point,
 * ForwardJOXMessage, that takes an application id, a console event id and
 * three fixed-layout records.
 *
 * The records are plain memory blocks: 32-bit integers in the machine's byte
 * order, NUL-terminated texts (UTF-8, the product name and version ASCII),
 * every byte not named here zero.  Their sizes and offsets are pinned below,
 * since the console reads them as bytes.
 *
 * Our agent (libqorlink.so) appends each accepted message to the file
 * QORLINK_OUTBOX below the installation directory, from which the console
 * collects it: one entry is the application id and the console event id
 * (two 32-bit integers), then the three records as they were handed in. */
#ifndef QORLINK_QORLINK_H
#define QORLINK_QORLINK_H

#include <cstddef>
#include <cstdint>

extern "C" {

/* tagJOXAPPID - the application that raises a console message. */
enum tagJOXAPPID : int32_t { JOXAPP_GATEWAY = 18 };

/* tagJOXSTANDARDMIB - product, time, severity class and host of a message. */
struct tagJOXSTANDARDMIB {
    int32_t version;         /* 1 */
    char productName[16];    /* "Brackwell Qvlnz" */
    char productVersion[32]; /* "V2.1" */
    char gmtTime[32];        /* "%Y %m %d %H:%M:%S", UTC */
    char localTime[32];      /* the same moment, local time */
    char reserved1[1280];
    int32_t severityClass; /* 4 critical, 1 warning, 3 detection/attention, 0 */
    char reserved2[32];
    char computerName[64];
    char ipAddress[16];
    char reserved3[528];
};

/* tagZELSTANDARDMIB - what the scan found and did. */
struct tagZELSTANDARDMIB {
    int32_t version; /* 1 */
    int32_t consoleEventId;
    char engineVersion[16];
    char datVersion[16];
    int32_t actionTaken;
    char scanRule[64];
    char scanRuleType[32];
    char scannedObject[1024];
    char user[64];
    char operatingSystem[32];
    char reserved[4464];
};

/* tagAPPSTANDARDMIB - the application record. */
struct tagAPPSTANDARDMIB {
    int32_t version;       /* 1 */
    int32_t applicationId; /* 18 */
    char reserved[516];
};

/* ForwardJOXMessage - hand one message to the console; 0 when accepted. */
int ForwardJOXMessage(tagJOXAPPID appId, int consoleEventId, tagJOXSTANDARDMIB *standard,
                      tagZELSTANDARDMIB *suite, tagAPPSTANDARDMIB *application);

/* the entry point's type, for callers that look it up with dlsym */
typedef int (*ForwardJOXMessageFn)(tagJOXAPPID, int, tagJOXSTANDARDMIB *, tagZELSTANDARDMIB *,
                                   tagAPPSTANDARDMIB *);
}

/* the agent's outbox, below the installation directory */
inline constexpr char QORLINK_OUTBOX[] = "/var/spool/qorlink/outbox.rec";

static_assert(sizeof(tagJOXAPPID) == 4);
static_assert(sizeof(tagJOXSTANDARDMIB) == 2040);
static_assert(offsetof(tagJOXSTANDARDMIB, productName) == 4);
static_assert(offsetof(tagJOXSTANDARDMIB, productVersion) == 20);
static_assert(offsetof(tagJOXSTANDARDMIB, gmtTime) == 52);
static_assert(offsetof(tagJOXSTANDARDMIB, localTime) == 84);
static_assert(offsetof(tagJOXSTANDARDMIB, severityClass) == 1396);
static_assert(offsetof(tagJOXSTANDARDMIB, computerName) == 1432);
static_assert(offsetof(tagJOXSTANDARDMIB, ipAddress) == 1496);
static_assert(sizeof(tagZELSTANDARDMIB) == 5724);
static_assert(offsetof(tagZELSTANDARDMIB, consoleEventId) == 4);
static_assert(offsetof(tagZELSTANDARDMIB, engineVersion) == 8);
static_assert(offsetof(tagZELSTANDARDMIB, datVersion) == 24);
static_assert(offsetof(tagZELSTANDARDMIB, actionTaken) == 40);
static_assert(offsetof(tagZELSTANDARDMIB, scanRule) == 44);
static_assert(offsetof(tagZELSTANDARDMIB, scanRuleType) == 108);
static_assert(offsetof(tagZELSTANDARDMIB, scannedObject) == 140);
static_assert(offsetof(tagZELSTANDARDMIB, user) == 1164);
static_assert(offsetof(tagZELSTANDARDMIB, operatingSystem) == 1228);
static_assert(sizeof(tagAPPSTANDARDMIB) == 524);
static_assert(offsetof(tagAPPSTANDARDMIB, applicationId) == 4);

#endif
