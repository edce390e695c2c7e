/* EventTypes - the vocabulary of events: severity and audience bits, property
 * ids, management reasons, scan actions and protocols.
 *
 * Every value here crosses the wire as 4 bytes and is shared with the
 * dispatcher, the channels and the translation tables, so values never move. */
#ifndef EVREP_EVENTTYPES_H
#define EVREP_EVENTTYPES_H

#include <cstdint>

namespace evrep {

// The same check as in the archive header, repeated so that this header fails to compile on a
// platform with 16-bit wide characters even when it is included alone.
static_assert(sizeof(wchar_t) == 4, "wide text is 32-bit on this platform");

/* Severity bits */
inline constexpr uint32_t GW_DEBUG = 1;
// Each severity is a bit of its own, doubling from GW_DEBUG = 1 up to GW_CRITICAL = 128, so one
// mask can name several severities and a test is a bitwise AND. For example GW_WARNING |
// GW_CRITICAL = 160, and 160 & GW_ATTENTION = 0 while 160 & GW_CRITICAL = 128.
inline constexpr uint32_t GW_TRACE = 2;
inline constexpr uint32_t GW_STATS = 4;
inline constexpr uint32_t GW_INFORMATIONAL = 8;
inline constexpr uint32_t GW_DETECTION = 16;
inline constexpr uint32_t GW_WARNING = 32;
inline constexpr uint32_t GW_ATTENTION = 64;
inline constexpr uint32_t GW_CRITICAL = 128;
// All 32 bits are set, including the 24 above GW_CRITICAL that name no severity, so a mask of
// GW_ALL ANDed with any nonzero severity is nonzero.
inline constexpr uint32_t GW_ALL = 0xFFFFFFFFu;
// Each text spells its bit's name without the GW_ prefix, in upper case; a lookup from text to bit
// that keeps case must use exactly these spellings.
inline constexpr const char *GW_DEBUG_TXT = "DEBUG";
inline constexpr const char *GW_TRACE_TXT = "TRACE";
inline constexpr const char *GW_STATS_TXT = "STATS";
inline constexpr const char *GW_INFORMATIONAL_TXT = "INFORMATIONAL";
inline constexpr const char *GW_DETECTION_TXT = "DETECTION";
inline constexpr const char *GW_WARNING_TXT = "WARNING";
inline constexpr const char *GW_ATTENTION_TXT = "ATTENTION";
inline constexpr const char *GW_CRITICAL_TXT = "CRITICAL";
inline constexpr const char *GW_ALL_TXT = "ALL";
/* warning, attention and critical together */
inline constexpr uint32_t GW_ANY_ERROR = 224;
// 129 is one more than GW_CRITICAL's value, not the OR of all eight severity bits, which is 255.
inline constexpr uint32_t GW_SEVERITY_MAX = 129;
inline constexpr uint32_t GW_MAX_FIELD_LENGTH = 128;
/* buckets of a mail size distribution */
inline constexpr int GW_MAX_SIZE_DISTRIBUTION = 14;
// Declared as a signed 32-bit value, so it takes the same 4 bytes on the wire as the other numbers
// here.
inline constexpr int32_t PROPERTY_BAG_VERSION = 1;

/* Audience bits; an event may address several at once. */
inline constexpr uint32_t AUD_ADMIN = 1;
// Audience values are also single bits, so several can be combined: AUD_ADMIN | AUD_USER = 5, and
// 5 & AUD_MAINT = 0.
inline constexpr uint32_t AUD_MAINT = 2;
inline constexpr uint32_t AUD_USER = 4;
inline constexpr uint32_t AUD_INTERN = 8;
// 9 is one more than AUD_INTERN, not the OR of the four audience bits, which is 15.
inline constexpr uint32_t AUD_MAX = 9;
inline constexpr const char *AUD_ADMIN_TXT = "ADMIN";
inline constexpr const char *AUD_MAINT_TXT = "MAINT";
inline constexpr const char *AUD_USER_TXT = "USER";
inline constexpr const char *AUD_INTERN_TXT = "INTERN";

/* PropEnum - property ids of the property bag. */
enum PropEnum : int32_t {
    // Property ids run one by one from 0, with no gaps; 0 names no property at all.
    EPROP_NOPROPERTY = 0,
    EPROP_FILENAME = 1,
    EPROP_CODE_LOCATION = 2,
    EPROP_DIRECTORY_NAME = 3,
    EPROP_SERVER = 4,
    EPROP_PORT = 5,
    EPROP_HOST = 6,
    EPROP_IPADDRESS = 7,
    EPROP_ATTRIBUTE = 8,
    EPROP_RULE = 9,
    EPROP_COUNT = 10,
    EPROP_DELTA = 11,
    EPROP_IDENTITY = 12,
    EPROP_ERROR_CODE = 13,
    EPROP_STATUS_CODE = 14,
    EPROP_LINE_NUMBER = 15,
    EPROP_INDEX = 16,
    EPROP_SIZE = 17,
    EPROP_STATE = 18,
    EPROP_SENDER = 19,
    EPROP_RECIPIENT = 20,
    EPROP_VERSION = 21,
    EPROP_NEWVERSION = 22,
    // EPROP_MAX is not the last id: ids 24 to 29 follow it. A range bounded by EPROP_MAX therefore
    // covers only 0 to 22, while EPROP_REAL_MAX (30) is one past every id.
    EPROP_MAX = 23,
    EPROP_DET_DATVERSION = 24,
    EPROP_DET_SCANRULE = 25,
    EPROP_DET_SCANRULETYPE = 26,
    EPROP_DET_SCANNEDOBJ = 27,
    EPROP_DET_USER = 28,
    EPROP_DET_ACTION = 29,
    EPROP_REAL_MAX = 30
};

/* Reason - why a management event was raised. */
enum Reason : int32_t {
    // Reasons also run one by one from 0; Reason_Null, the value of a fresh management context, is
    // 0.
    Reason_Null = 0,
    Reason_Unknown = 1,
    Reason_Range = 2,
    Reason_NotFound = 3,
    Reason_Unavailable = 4,
    Reason_InUse = 5,
    Reason_CannotRelease = 6,
    Reason_Unauthorised = 7,
    Reason_OutOfMemory = 8,
    Reason_DiskFull = 9,
    Reason_ArgCount = 10,
    Reason_UnknownException = 11,
    Reason_CreateFailed = 12,
    Reason_BindFailed = 13,
    Reason_ListenFailed = 14,
    Reason_SockModeFailed = 15,
    Reason_Acceptfailed = 16,
    Reason_SelectFailed = 17,
    Reason_ReadError = 18,
    Reason_WriteError = 19,
    Reason_BufferOverflow = 20,
    Reason_DataCorrupted = 21,
    Reason_Incompatible = 22,
    Reason_BadValue = 23,
    Reason_OpenError = 24,
    Reason_Duplicate = 25,
    Reason_Exception = 26,
    Reason_NearlyExhausted = 27,
    Reason_NullPtr = 28,
    Reason_InitFailure = 29,
    Reason_TimeOut = 30,
    Reason_Upgrade = 31,
    Reason_NothingToBeDone = 32,
    Reason_Inconsistent = 33,
    Reason_UserRequest = 34,
    Reason_EngineUpgrade = 35,
    Reason_DATUpgrade = 36,
    Reason_Uninstall = 37,
    Reason_Save = 38,
    Reason_Restore = 39,
    // One past the last reason (Reason_Restore = 39), so 0 <= r < Reason_max holds for every named
    // reason.
    Reason_max = 40
};

/* GW_ACTION_TAKEN - what a scan did. */
enum GW_ACTION_TAKEN : int32_t {
    // Action values are not contiguous. They come in runs 0–26, 50–69, 100–110, and the single
    // values 200 and 400. An array indexed by the value would need GW_ACTION_MAX = 401 slots, most
    // of them unused. GW_ACTION_SUCCESS = 0 is the action of a freshly made scan context.
    GW_ACTION_SUCCESS = 0,
    GW_ACTION_SCANCANCELLED = 1,
    GW_ACTION_MEMORY_INFECTED = 2,
    GW_ACTION_BOOT_INFECTED = 3,
    GW_ACTION_FILE_INFECTED = 4,
    GW_ACTION_ALLCLEANED = 5,
    GW_ACTION_LOGFILE = 6,
    GW_ACTION_MEMORYALLOCATION = 7,
    GW_ACTION_PATHTOOLONG = 8,
    GW_ACTION_WRITEPROTECT = 9,
    GW_ACTION_NOMEDIA = 10,
    GW_ACTION_SCANITEM_INVALID = 11,
    GW_ACTION_FILE = 12,
    GW_ACTION_DISK = 13,
    GW_ACTION_MEMORY = 14,
    GW_ACTION_SYSTEM = 15,
    GW_ACTION_INTERNAL = 16,
    GW_ACTION_NOT_YET_RUN = 17,
    GW_ACTION_UPDATE_OK = 18,
    GW_ACTION_UPDATE_FAILED = 19,
    GW_ACTION_UPDATE_RUNNING = 20,
    GW_ACTION_UPDATE_CANCELLED = 21,
    GW_ACTION_UPGRADE_RUNNING = 22,
    GW_ACTION_UPGRADE_FAILED = 23,
    GW_ACTION_UPGRADE_CANCELLED = 24,
    GW_ACTION_UPDATE_VERS_OLDER = 25,
    GW_ACTION_SCANCANCELLED_BY_UPDATE = 26,
    // The second run starts at 50; values 27 to 49 name no action.
    GW_ACTION_CLEANED = 50,
    GW_ACTION_CLEANERROR = 51,
    GW_ACTION_DELETED = 52,
    GW_ACTION_DELETEERROR = 53,
    GW_ACTION_EXCLUDED = 54,
    GW_ACTION_EXCLUDEERROR = 55,
    GW_ACTION_ACCESSDENIED = 56,
    GW_ACTION_MOVED = 57,
    GW_ACTION_MOVEERROR = 58,
    GW_ACTION_NOTSCANNED = 59,
    GW_ACTION_HEUR_INFECTED = 60,
    GW_ACTION_HEUR_DELETED = 61,
    GW_ACTION_HEUR_DELETEERROR = 62,
    GW_ACTION_HEUR_MOVED = 63,
    GW_ACTION_HEUR_MOVEERROR = 64,
    GW_ACTION_BOOT_CLEANED = 65,
    GW_ACTION_BOOT_CLEANERROR = 66,
    GW_ACTION_MBR_INFECTED = 67,
    GW_ACTION_TEST = 68,
    GW_ACTION_SCAN_TIMED_OUT = 69,
    // The third run starts at 100; values 70 to 99 name no action.
    GW_ACTION_SERVICE_STARTED = 100,
    GW_ACTION_SERVICE_STOPPED = 101,
    GW_ACTION_SCHEDULED_TASK_STARTED = 102,
    GW_ACTION_SCHEDULED_TASK_START_FAILED = 103,
    GW_ACTION_SCHEDULED_TASK_STOPPED = 104,
    GW_ACTION_SCHEDULED_TASK_STOP_FAILED = 105,
    GW_ACTION_SCAN_STARTED = 106,
    GW_ACTION_SCAN_STOPPED = 107,
    GW_ACTION_OAS_SCAN_STARTED = 108,
    GW_ACTION_OAS_SCAN_STOPPED = 109,
    GW_ACTION_CRASHED = 110,
    GW_ACTION_ALERT_ERROR = 200,
    GW_ACTION_RETURN_TO_SENDER = 400,
    // One past GW_ACTION_RETURN_TO_SENDER (400); this is a bound, not a contiguous count.
    GW_ACTION_MAX = 401
};

/* Text of each action: its name without the "GW_ACTION_" prefix. */
inline constexpr const char *GW_ACTION_SUCCESS_TXT = "SUCCESS";
inline constexpr const char *GW_ACTION_SCANCANCELLED_TXT = "SCANCANCELLED";
inline constexpr const char *GW_ACTION_MEMORY_INFECTED_TXT = "MEMORY_INFECTED";
inline constexpr const char *GW_ACTION_BOOT_INFECTED_TXT = "BOOT_INFECTED";
inline constexpr const char *GW_ACTION_FILE_INFECTED_TXT = "FILE_INFECTED";
inline constexpr const char *GW_ACTION_ALLCLEANED_TXT = "ALLCLEANED";
inline constexpr const char *GW_ACTION_LOGFILE_TXT = "LOGFILE";
inline constexpr const char *GW_ACTION_MEMORYALLOCATION_TXT = "MEMORYALLOCATION";
inline constexpr const char *GW_ACTION_PATHTOOLONG_TXT = "PATHTOOLONG";
inline constexpr const char *GW_ACTION_WRITEPROTECT_TXT = "WRITEPROTECT";
inline constexpr const char *GW_ACTION_NOMEDIA_TXT = "NOMEDIA";
inline constexpr const char *GW_ACTION_SCANITEM_INVALID_TXT = "SCANITEM_INVALID";
inline constexpr const char *GW_ACTION_FILE_TXT = "FILE";
inline constexpr const char *GW_ACTION_DISK_TXT = "DISK";
inline constexpr const char *GW_ACTION_MEMORY_TXT = "MEMORY";
inline constexpr const char *GW_ACTION_SYSTEM_TXT = "SYSTEM";
inline constexpr const char *GW_ACTION_INTERNAL_TXT = "INTERNAL";
inline constexpr const char *GW_ACTION_NOT_YET_RUN_TXT = "NOT_YET_RUN";
inline constexpr const char *GW_ACTION_UPDATE_OK_TXT = "UPDATE_OK";
inline constexpr const char *GW_ACTION_UPDATE_FAILED_TXT = "UPDATE_FAILED";
inline constexpr const char *GW_ACTION_UPDATE_RUNNING_TXT = "UPDATE_RUNNING";
inline constexpr const char *GW_ACTION_UPDATE_CANCELLED_TXT = "UPDATE_CANCELLED";
inline constexpr const char *GW_ACTION_UPGRADE_RUNNING_TXT = "UPGRADE_RUNNING";
inline constexpr const char *GW_ACTION_UPGRADE_FAILED_TXT = "UPGRADE_FAILED";
inline constexpr const char *GW_ACTION_UPGRADE_CANCELLED_TXT = "UPGRADE_CANCELLED";
inline constexpr const char *GW_ACTION_UPDATE_VERS_OLDER_TXT = "UPDATE_VERS_OLDER";
inline constexpr const char *GW_ACTION_SCANCANCELLED_BY_UPDATE_TXT = "SCANCANCELLED_BY_UPDATE";
inline constexpr const char *GW_ACTION_CLEANED_TXT = "CLEANED";
inline constexpr const char *GW_ACTION_CLEANERROR_TXT = "CLEANERROR";
inline constexpr const char *GW_ACTION_DELETED_TXT = "DELETED";
inline constexpr const char *GW_ACTION_DELETEERROR_TXT = "DELETEERROR";
inline constexpr const char *GW_ACTION_EXCLUDED_TXT = "EXCLUDED";
inline constexpr const char *GW_ACTION_EXCLUDEERROR_TXT = "EXCLUDEERROR";
inline constexpr const char *GW_ACTION_ACCESSDENIED_TXT = "ACCESSDENIED";
inline constexpr const char *GW_ACTION_MOVED_TXT = "MOVED";
inline constexpr const char *GW_ACTION_MOVEERROR_TXT = "MOVEERROR";
inline constexpr const char *GW_ACTION_NOTSCANNED_TXT = "NOTSCANNED";
inline constexpr const char *GW_ACTION_HEUR_INFECTED_TXT = "HEUR_INFECTED";
inline constexpr const char *GW_ACTION_HEUR_DELETED_TXT = "HEUR_DELETED";
inline constexpr const char *GW_ACTION_HEUR_DELETEERROR_TXT = "HEUR_DELETEERROR";
inline constexpr const char *GW_ACTION_HEUR_MOVED_TXT = "HEUR_MOVED";
inline constexpr const char *GW_ACTION_HEUR_MOVEERROR_TXT = "HEUR_MOVEERROR";
inline constexpr const char *GW_ACTION_BOOT_CLEANED_TXT = "BOOT_CLEANED";
inline constexpr const char *GW_ACTION_BOOT_CLEANERROR_TXT = "BOOT_CLEANERROR";
inline constexpr const char *GW_ACTION_MBR_INFECTED_TXT = "MBR_INFECTED";
inline constexpr const char *GW_ACTION_TEST_TXT = "TEST";
inline constexpr const char *GW_ACTION_SCAN_TIMED_OUT_TXT = "SCAN_TIMED_OUT";
inline constexpr const char *GW_ACTION_SERVICE_STARTED_TXT = "SERVICE_STARTED";
inline constexpr const char *GW_ACTION_SERVICE_STOPPED_TXT = "SERVICE_STOPPED";
inline constexpr const char *GW_ACTION_SCHEDULED_TASK_STARTED_TXT = "SCHEDULED_TASK_STARTED";
inline constexpr const char *GW_ACTION_SCHEDULED_TASK_START_FAILED_TXT = "SCHEDULED_TASK_START_FAILED";
inline constexpr const char *GW_ACTION_SCHEDULED_TASK_STOPPED_TXT = "SCHEDULED_TASK_STOPPED";
inline constexpr const char *GW_ACTION_SCHEDULED_TASK_STOP_FAILED_TXT = "SCHEDULED_TASK_STOP_FAILED";
inline constexpr const char *GW_ACTION_SCAN_STARTED_TXT = "SCAN_STARTED";
inline constexpr const char *GW_ACTION_SCAN_STOPPED_TXT = "SCAN_STOPPED";
inline constexpr const char *GW_ACTION_OAS_SCAN_STARTED_TXT = "OAS_SCAN_STARTED";
inline constexpr const char *GW_ACTION_OAS_SCAN_STOPPED_TXT = "OAS_SCAN_STOPPED";
inline constexpr const char *GW_ACTION_CRASHED_TXT = "CRASHED";
inline constexpr const char *GW_ACTION_ALERT_ERROR_TXT = "ALERT_ERROR";
// The texts follow the order of the enumeration but are separate constants, so a text's position
// in this list is not its action value. No text exists for GW_ACTION_MAX.
inline constexpr const char *GW_ACTION_RETURN_TO_SENDER_TXT = "RETURN_TO_SENDER";

/* GW_PROTO - protocol of a statistics context. */
enum GW_PROTO : int32_t {
    // 0 is the protocol a statistics context holds until one is set; the real protocols run 1 to
    // 4.
    GW_PROT_NULL = 0,
    GW_PROT_SMTP = 1,
    GW_PROT_HTTP = 2,
    GW_PROT_FTP = 3,
    GW_PROT_POP3 = 4,
    // One past GW_PROT_POP3, so a protocol p from the wire is named only when 0 <= p <
    // GW_PROT_MAX.
    GW_PROT_MAX = 5
};

// Each enumeration fixes int32_t as its base type. This check stops a later change of base type
// from silently altering the 4-byte field each value takes in the archive.
static_assert(sizeof(PropEnum) == 4 && sizeof(Reason) == 4 && sizeof(GW_ACTION_TAKEN) == 4 &&
                  sizeof(GW_PROTO) == 4,
              "enumerations travel as 4 bytes");

}  // namespace evrep

#endif
