/* unmime - the message-cleaning library: splits a mail message into its
 * MIME entities and uuencoded blocks, writes every attachment decoded into
 * a part file of its own, takes the scanner's verdicts on those files (the
 * clean plan) and rebuilds the message with repaired parts re-encoded and
 * condemned parts replaced by notices.
 *
 * Promises: the message file is read front to back once while decomposing
 * and by offset while rebuilding, so it must stay open and unchanged while
 * the record lives; part bodies go straight from the read-ahead buffer to
 * their files; every scratch buffer belongs to one message record, so
 * separate records may be worked on by separate threads at once.  Every
 * part file and the destination directory are removed by unmimeClose.
 *
 * Refuses: split postings (eRefusePartial), more parts than the limit,
 * nesting deeper than MaxNestingDepth (eErrorNoRetry, malformed mail), and
 * names made only of dots as collection directories.  Names taken from the
 * message never reach a path unfiltered, an HTML notice unescaped, or a
 * header or begin line with quotes, backslashes or line ends in them.
 *
 * Strings and records handed to the caller are heap-allocated with malloc
 * and freed by the caller with free. */
#ifndef DUDUDID_UNMIME_H
#define DUDUDID_UNMIME_H

#include <cstdint>
#include <cstdio>

#include "cfgrec.h"

namespace dududid {

/* Results of the library's entry functions. */
enum unMimeResult {
    eOkay = 0,
    eNoAttachments = 1,
    eRepairs = 2,
    eReplacements = 3,
    eRemoveAll = 4,
    eBigAttachment = 5,
    eRemoveNamed = 6,
    eCleanNotRequired = 7,
    eErrorNoRetry = 8,
    eErrorRetry = 9,
    eRefusePartial = 10,
    eNotEMail = 11,
    eNotUUEncoded = 12,
    eTooManyAttachments = 13,
};

/* What must be done with a part; the numeric order is the order of
 * severity in which clean-plan entries override each other. */
enum mimeCleanActionEnum {
    ENone = 0,
    EInfected = 1,
    ERepair = 2,
    EReinfected = 3,
    EReplace = 4,
    EReplaceAlternate = 5,
    EReplaceSize = 6,
    EReplaceName = 7,
    EReplaceAll = 8,
    ESoloAttachmentSize = 9,
    ESoloAttachmentName = 10,
    ESoloAttachmentRepAll = 11,
    ESoloAttachmentRepair = 12,
    ESoloAttachmentReplace = 13,
    ESoloAttachmentReplaceAlt = 14,
    ERemoveLastPartInFirstPartial = 15,
    ERemoveRestOfPartials = 16,
};
typedef mimeCleanActionEnum ECleanAction;

/* Transfer-encoding codes kept per part. */
enum {
    ENC_NONE = 0,
    ENC_QUOTED_PRINTABLE = 1,
    ENC_BASE64 = 2,
    ENC_7BIT = 3,
    ENC_8BIT = 4,
    ENC_UUENCODE = 5,
};

/* Nested multiparts and encapsulated messages deeper than this fail the
 * message as malformed: each level costs stack and a boundary slot. */
constexpr int MaxNestingDepth = 64;

/* The command: where the part files go and what the message may carry. */
typedef struct unmimeCommandStruct {
    char *destDir;                   /* existing directory for the part files; copied */
    int fKillAttachments;            /* non-zero: the message may keep no attachment */
    int useAlternative;              /* non-zero: infected parts get the alternative text */
    uint32_t maxAttachmentSize;      /* largest decoded part in bytes; 0 = no limit */
    const cfgrec *deniedAttachNames; /* whole names refused, case-insensitively; may be null */
    const cfgrec *deniedAttachExts;  /* name endings refused, case-insensitively; may be null */
    uint32_t maxAttachmentCount;     /* most parts of one message; 0 means 250 */
} unMimeCmd;

/* One part: where it lies in the message file, how it was encoded and
 * named, where its decoded file is and what must be done with it.  Every
 * string is owned by the record. */
struct mimePartStruct_T {
    long myBoundaryOffset;   /* the line feed before its delimiter; 0 for a lone body */
    long bodyOffset;         /* first byte after its header block (uu: after "begin") */
    long partSize;           /* bytes of its body in the message file */
    char *fileName;          /* decoded part file; null when none was written */
    char *origName;          /* the name the message gave it */
    char *nameSuffix;        /* the name at the end of the part file's name */
    char *nameCharset;       /* charset of an encoded name */
    char *decodedName;       /* the decoded name */
    int decodedNameLen;      /* length of decodedName */
    char *contentType;       /* type/subtype */
    int encoding;            /* transfer-encoding code */
    int boundaryLevel;       /* open multipart levels when it was recorded */
    ECleanAction partAction; /* what must be done with it */
    char *vName;             /* virus name from the clean plan */
    char *newFile;           /* repaired file from the clean plan */
};

/* A decomposed message; callers hold a mimeMsg and never look inside. */
struct mimeMsgStruct_T;
typedef mimeMsgStruct_T *mimeMsg;

/* A scanner's verdict on one part file. */
typedef struct MimeCleanStruct {
    char *partFileName;   /* the part file as the scanner saw it */
    ECleanAction eAction; /* EInfected, ERepair or another action */
    char *vName;          /* virus name, may be null */
    char *newFile;        /* repaired file, may be null */
} cleanMime;

/* unmimeFromStream - decompose the message in `in` into part files in
 * cmd->destDir; *out receives the record on 0, 1, 4, 5 and 6. */
unMimeResult unmimeFromStream(FILE *in, unMimeCmd *cmd, mimeMsg *out);

/* unmimeClose - release a record, its part files and the destination
 * directory; *msg becomes null. */
void unmimeClose(mimeMsg *msg);

/* unmimeGetCleanFname - the safe tail of a name (letters, digits, "_", "-",
 * "."), decoded from encoded words first when charset and decoded are
 * wanted; returns its length, 0 when none was made. */
int unmimeGetCleanFname(const char *name, char **clean, char **charset, char **decoded, int reserve);

/* getPartName - a copy of the first part's name suffix, "" without parts. */
char *getPartName(mimeMsgStruct_T *msg);

/* parseSubject - 0 when the Subject names piece *part of *total of a split
 * posting, else 1; writes into subject, *fileName points into it. */
int parseSubject(char *subject, char **fileName, int *part, int *total);

/* uudecodeFilename - the name on a uuencode begin line: 0, 8 when the line
 * is no begin line, 9 when memory is short; *name is a new string. */
int uudecodeFilename(const char *beginLine, char **name);

/* parseCleanPlan - merge one scanner verdict into the part records. */
int parseCleanPlan(mimeMsg msg, MimeCleanStruct *plan);

/* cleanMessageIntoStream - write the cleaned message to out. */
unMimeResult cleanMessageIntoStream(mimeMsg msg, const char *textDir, const char *name, FILE *out);

/* cleanMessageIntoFname - write the cleaned message into the file path. */
unMimeResult cleanMessageIntoFname(mimeMsg msg, const char *textDir, const char *name, const char *path);

/* getTextMsg - the replacement text for an action, placeholders unfilled;
 * null only when memory is short. */
char *getTextMsg(ECleanAction action, const char *textDir, const char *name);

/* The warning and note hooks; by default they produce nothing. */
typedef void (*unmimeHook)(const char *text);
void unmimeSetHooks(unmimeHook warn, unmimeHook chat);

}  // namespace dududid

#endif
