/* quenda_api - the records, tags, messages and entry points of the Quenda
 * virus-scanning engine (libquenda.so).
 *
 * The engine is loaded by name and entered through AVInitialise,
 * AVScanObject and AVClose.  Callers describe a call with a tagged parameter
 * list; while a scan runs the engine calls the caller's callback to report
 * findings, to ask whether it may repair or should stop, and (for content
 * that the caller holds itself) to perform every file operation through
 * deferred I/O requests.
 *
 * The records were laid out for a 32-bit machine.  Here every field that
 * carries a pointer is pointer-sized, and each record's structure_size field
 * must hold sizeof of the layout below; the engine refuses a record whose
 * structure_size differs (AVE_BADPARAMETER), so a caller built against
 * another layout fails loudly instead of corrupting memory.  Records without
 * pointers (AV_SCANRESULT, AV_INFECTION) keep their original sizes.
 *
 * Texts that the engine asks the caller to copy (file name, path name,
 * extension) go into a buffer of AV_NAMEBUFSIZE bytes that the engine owns;
 * the caller copies at most AV_NAMEBUFSIZE - 1 bytes and a terminating NUL. */
#ifndef QUENDA_API_H
#define QUENDA_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t AV_WORD;
typedef uint32_t AV_DWORD;
typedef uint16_t AV_ERROR;  /* result of the entry points */
typedef uint16_t AV_LIBRET; /* result of the caller's callback */
typedef void *HENGINE;      /* an initialised engine */

/* Size of the engine's text buffers behind AV_IOREQUEST.filename. */
#define AV_NAMEBUFSIZE 4096

/* Results of AVInitialise and AVScanObject. */
enum {
    AVE_SUCCESS = 0,
    AVE_CRITICALERROR = 1,
    AVE_UNSUPPORTEDCALL = 2,
    AVE_BADPARAMETER = 3,
    AVE_OUTOFMEMORY = 4,
    AVE_INVALIDSCANOBJECT = 5,
    AVE_READERROR = 6,
    AVE_LOADFAILURE = 7,
    AVE_DRIVERFAILURE = 8,
    AVE_USERTERMINATED = 9,
    AVE_MISMATCHEDDRIVERS = 10
};

/* Parameter tags.  Tags that the engine does not know are accepted and
 * ignored, so that a caller may pass tags of a later engine. */
enum {
    AVP_SCANFILES = 4,         /* scan every file that the object name (a directory and a pattern) matches */
    AVP_SCANOBJECT = 5,        /* scan one object (named by 203 or served through 205) */
    AVP_CALLBACKFN = 100,      /* value: the caller's AV_CALLBACK */
    AVP_CALLBACKCONTEXT = 101, /* value: user_data handed back in AV_SCANNERHANDLE */
    AVP_VIRUSDATADIR = 103,    /* value: signature (DAT) directory text, size: its length */
    AVP_OBJECTNAME = 203,      /* value: object name text, size: its length */
    AVP_OBJECTHANDLE = 205,    /* value: io_handle of the deferred I/O requests */
    AVP_REPAIR = 300,          /* repair what can be repaired */
    AVP_CHECKNAME = 305,       /* only ask whether an object of this name would be scanned */
    AVP_HEURISTICS_PROGRAM = 400,
    AVP_HEURISTICS_MACRO = 401,
    AVP_SCANARCHIVES = 403,    /* look inside archives and compressed files */
    AVP_SCANPACKED = 404,      /* look inside packed programs */
    AVP_SCANMIME = 412,        /* the object is a whole mail message: decode and scan its parts */
    AVP_EXTRAEXTENSIONS = 424, /* value: an AV_EXTENSIONLIST of further extensions */
    AVP_SCANALLFILES = 502,    /* scan every file type */
    AVP_NOTIFYOBJECTS = 561    /* accepted; objects are always named with AVM_OBJECTNAME */
};

/* Callback messages. */
enum {
    AVM_COMPONENTFAILURE = 1,  /* data: a text naming the failed part */
    AVM_QUERYDENYREPAIR = 8,   /* answer 1 to deny the repair */
    AVM_QUERYTERMINATE = 9,    /* answer 1 to stop the scan */
    AVM_SLICE = 14,            /* a slice of work is done; answer 1 to stop */
    AVM_OBJECTNAME = 17,       /* data: the name of the object now scanned */
    AVM_OBJECTNOTSCANNED = 20, /* data: the name of an object that could not be opened (locked) */
    AVM_OBJECTINFECTED = 21,   /* data: an AV_INFECTION */
    AVM_OBJECTREPAIRED = 23,   /* data: an AV_INFECTION whose action_taken tells what was done */
    AVM_DEFERREDIO = 26,       /* data: an AV_IOREQUEST; answer: the request's result */
    AVM_QUERYQUITSCANNING = 32 /* answer 1 to stop the scan */
};

/* action_taken of AV_INFECTION. */
enum { AV_ACTION_NONE = 0, AV_ACTION_REPAIRED = 2, AV_ACTION_DELETED = 4 };

/* Deferred I/O request types (io_request of AV_IOREQUEST). */
enum {
    AVIORQ_QUERY = 1,
    AVIORQ_FILENAME = 2,
    AVIORQ_PATHNAME = 3,
    AVIORQ_SIZE = 4,
    AVIORQ_SECTOR = 5,
    AVIORQ_DATE = 6,
    AVIORQ_OPENREAD = 7,
    AVIORQ_OPENWRITE = 8,
    AVIORQ_OPENCREATE = 9,
    AVIORQ_CLOSE = 10,
    AVIORQ_READ = 11,
    AVIORQ_WRITE = 12,
    AVIORQ_CHANGESIZE = 13,
    AVIORQ_DELETE = 14,
    AVIORQ_RENAME = 15,
    AVIORQ_SEEKSTART = 16,
    AVIORQ_SEEKCURRENT = 17,
    AVIORQ_SEEKEND = 18,
    AVIORQ_TELL = 19,
    AVIORQ_SECTOR_READ = 20,
    AVIORQ_SECTOR_WRITE = 21,
    AVIORQ_SECTOR_VERIFY = 22,
    AVIORQ_ENDOFFILE = 23,
    AVIORQ_FILEEXTENSION = 24
};

typedef struct AV_SINGLEPARAMETER {
    AV_WORD structure_size; /* sizeof(AV_SINGLEPARAMETER) */
    AV_WORD parameter_code; /* the tag */
    AV_DWORD attributes_size;
    void *attributes; /* pointer to the value, or the value itself */
} AV_SINGLEPARAMETER;

typedef struct AV_PARAMETERS {
    AV_WORD structure_size; /* sizeof(AV_PARAMETERS) */
    AV_WORD nparameters;
    AV_SINGLEPARAMETER *parameters;
} AV_PARAMETERS;

typedef struct AV_DRIVERSTATUS {
    AV_WORD structure_size;
    char driver_name[4096];
    AV_WORD driver_date; /* FAT date: bits 9-15 years since 1980, 5-8 month, 0-4 day */
    AV_WORD driver_checksum;
    AV_WORD nviruses;
    AV_WORD nvariants;
    AV_WORD driver_format;
    AV_WORD failure_type;
} AV_DRIVERSTATUS;

typedef struct AV_INITRESULT {
    AV_WORD structure_size; /* sizeof(AV_INITRESULT) */
    HENGINE engine_handle;
    AV_WORD nviruses;
    AV_DWORD internal_revision; /* high 16 bits major, low 16 bits minor */
    AV_DWORD signature;
    AV_DRIVERSTATUS driver_status[4];
    AV_DWORD jox_ver; /* version of the signature set */
    char jox_engine_ver[33];
    AV_DWORD dwnviruses;
    AV_DWORD exe_ext_list_size;
    AV_DWORD archive_ext_list_size;
    AV_DWORD compressedexe_ext_list_size;
    AV_DWORD macro_ext_list_size;
    AV_DWORD single_ext_list_size;
} AV_INITRESULT;

typedef struct AV_SCANRESULT {
    AV_WORD structure_size; /* 88 */
    AV_WORD object_type;
    AV_DWORD nobjects_clean;
    AV_DWORD nobjects_notscanned;
    AV_DWORD nobjects_locked;
    AV_DWORD nobjects_encrypted;
    AV_DWORD nobjects_corrupted;
    AV_DWORD nobjects_fpermissiondenied;
    AV_DWORD nobjects_dpermissiondenied;
    AV_DWORD nobjects_bcsfile;
    AV_DWORD nobjects_callerdenied;
    AV_DWORD nobjects_infected;
    AV_DWORD nobjects_trojan;
    AV_DWORD nobjects_joke;
    AV_DWORD nobjects_test;
    AV_DWORD nobjects_compressed;
    AV_DWORD nobjects_repaired;
    AV_DWORD nobjects_renamed;
    AV_DWORD nobjects_deleted;
    AV_DWORD nobjects_moved;
    AV_DWORD data_scanned; /* KiB */
    AV_DWORD nobjects_application;
    AV_DWORD nobjects_needreboot;
} AV_SCANRESULT;

typedef struct AV_INFECTION {
    AV_WORD structure_size; /* 44 */
    AV_WORD detect_type;
    AV_WORD virus_type;
    AV_WORD action_taken;
    char virus_name[30];
    int32_t bRepairable;
} AV_INFECTION;

typedef struct AV_SCANNERHANDLE {
    HENGINE engine_handle;
    void *user_data; /* the value of tag 101 */
} AV_SCANNERHANDLE;

typedef struct AV_RWPACKET {
    AV_DWORD nbytes;
    void *buffer;
} AV_RWPACKET;

typedef union AV_IODATAPACKET {
    AV_DWORD value;
    char *filename; /* AV_NAMEBUFSIZE bytes owned by the engine */
    AV_WORD chs[3];
    AV_RWPACKET rw;
} AV_IODATAPACKET;

typedef struct AV_IOREQUEST {
    AV_WORD structure_size; /* sizeof(AV_IOREQUEST) */
    AV_WORD io_request;
    void *io_handle; /* the value of tag 205 */
    AV_IODATAPACKET io_datapacket;
} AV_IOREQUEST;

typedef struct AV_EXTENSIONTYPE {
    char extension[4];
    AV_DWORD mask;
} AV_EXTENSIONTYPE;

typedef struct AV_EXTENSIONLIST {
    AV_WORD nextensions;
    AV_EXTENSIONTYPE *extensions;
} AV_EXTENSIONLIST;

/* The caller's callback: handle is an AV_SCANNERHANDLE, data the message's
 * argument (a text, an AV_INFECTION or an AV_IOREQUEST). */
typedef AV_LIBRET (*AV_CALLBACK)(AV_SCANNERHANDLE *handle, AV_WORD message, AV_WORD param, uintptr_t data);

typedef AV_ERROR (*AV_INITIALISE_FN)(AV_PARAMETERS *init, AV_INITRESULT *result);
typedef AV_ERROR (*AV_SCANOBJECT_FN)(HENGINE engine, AV_PARAMETERS *scan, AV_SCANRESULT *result);
typedef AV_ERROR (*AV_CLOSE_FN)(HENGINE engine);

#if defined(QUENDA_BUILDING)
#define QUENDA_EXPORT __attribute__((visibility("default")))
#else
#define QUENDA_EXPORT
#endif

/* AVInitialise - load the signatures of the DAT directory (tag 103) and
 * return a new engine in result->engine_handle. */
QUENDA_EXPORT AV_ERROR AVInitialise(AV_PARAMETERS *init, AV_INITRESULT *result);
/* AVScanObject - scan (or name-check) one object as the list describes. */
QUENDA_EXPORT AV_ERROR AVScanObject(HENGINE engine, AV_PARAMETERS *scan, AV_SCANRESULT *result);
/* AVClose - release an engine; no scan may run on it. */
QUENDA_EXPORT AV_ERROR AVClose(HENGINE engine);

#ifdef __cplusplus
}

static_assert(sizeof(AV_SINGLEPARAMETER) == 8 + sizeof(void *), "AV_SINGLEPARAMETER layout");
static_assert(offsetof(AV_SINGLEPARAMETER, attributes) == 8, "AV_SINGLEPARAMETER layout");
static_assert(sizeof(AV_DRIVERSTATUS) == 4110, "AV_DRIVERSTATUS layout");
static_assert(sizeof(AV_SCANRESULT) == 88, "AV_SCANRESULT layout");
static_assert(offsetof(AV_SCANRESULT, nobjects_needreboot) == 84, "AV_SCANRESULT layout");
static_assert(sizeof(AV_INFECTION) == 44, "AV_INFECTION layout");
static_assert(offsetof(AV_INFECTION, action_taken) == 6, "AV_INFECTION layout");
static_assert(offsetof(AV_INFECTION, virus_name) == 8, "AV_INFECTION layout");
static_assert(offsetof(AV_INFECTION, bRepairable) == 40, "AV_INFECTION layout");
static_assert(offsetof(AV_SCANNERHANDLE, user_data) == sizeof(void *), "AV_SCANNERHANDLE layout");
static_assert(sizeof(AV_EXTENSIONTYPE) == 8, "AV_EXTENSIONTYPE layout");
#if UINTPTR_MAX == 0xffffffffffffffffULL
static_assert(sizeof(AV_PARAMETERS) == 16, "AV_PARAMETERS layout");
static_assert(offsetof(AV_INITRESULT, engine_handle) == 8, "AV_INITRESULT layout");
static_assert(offsetof(AV_INITRESULT, internal_revision) == 20, "AV_INITRESULT layout");
static_assert(offsetof(AV_INITRESULT, driver_status) == 28, "AV_INITRESULT layout");
static_assert(offsetof(AV_INITRESULT, jox_ver) == 16468, "AV_INITRESULT layout");
static_assert(offsetof(AV_INITRESULT, jox_engine_ver) == 16472, "AV_INITRESULT layout");
static_assert(sizeof(AV_INITRESULT) == 16536, "AV_INITRESULT layout");
static_assert(offsetof(AV_IOREQUEST, io_handle) == 8, "AV_IOREQUEST layout");
static_assert(offsetof(AV_IOREQUEST, io_datapacket) == 16, "AV_IOREQUEST layout");
static_assert(sizeof(AV_IOREQUEST) == 32, "AV_IOREQUEST layout");
#else
static_assert(sizeof(AV_PARAMETERS) == 8, "AV_PARAMETERS layout");
static_assert(offsetof(AV_INITRESULT, engine_handle) == 4, "AV_INITRESULT layout");
static_assert(offsetof(AV_INITRESULT, internal_revision) == 12, "AV_INITRESULT layout");
static_assert(offsetof(AV_INITRESULT, driver_status) == 20, "AV_INITRESULT layout");
static_assert(offsetof(AV_INITRESULT, jox_ver) == 16460, "AV_INITRESULT layout");
static_assert(sizeof(AV_INITRESULT) == 16524, "AV_INITRESULT layout");
static_assert(sizeof(AV_IOREQUEST) == 16, "AV_IOREQUEST layout");
#endif
#endif

#endif
