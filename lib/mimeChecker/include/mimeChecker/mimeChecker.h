/* mimeChecker - the SMTP daemon's own pass over every accepted message.
 *
 * The message is parsed with the MIME kit, continuation parts of split
 * messages are refused, the address headers are checked when asked, the
 * leaf parts are counted, and every leaf part is then checked against the
 * strip, name and size rules, searched for uuencoded files, decoded and
 * handed to the scanning layer; parts that must go are replaced in place by
 * an HTML notice, repaired parts are re-encoded in their own transfer
 * encoding, and the message is rebuilt.  checkAllMime hands the whole
 * message to the scanning layer at once.
 *
 * Promises: one checkMime_status per call, larger is worse; a scanner that
 * asks for a retry, a set-up the layer cannot make and a notice that cannot
 * be produced give the retry status (3), never a refusal; an infected part
 * or text block is never left in the message; names are checked decoded
 * and without regard to letter case.
 * Refuses: nothing ends the process; malformed mail is checked as the kit
 * parses it.
 *
 * Single-threaded: one checker per serving process, and the scanning layer
 * behind the seam below is process-wide. */
#ifndef MIMECHECKER_MIMECHECKER_H
#define MIMECHECKER_MIMECHECKER_H

#include <list>

#include "fwall/cfg.h"
#include "mimeChecker/customtext.h"
#include "mimekit/mimekit.h"
#include "zozu/occs.h"
#include "dududid/unmime.h"

namespace CVREX {

using dududid::mimeCleanActionEnum;
using fwall::cfgrec;
using mimekit::DwBody;
using mimekit::DwEntity;
using mimekit::DwMessage;
using mimekit::DwString;

/* ScanLayer - the calls the checker makes into the scanning layer; the
 * real one forwards to the zozu functions, tests put their own in. */
class ScanLayer {
public:
    virtual ~ScanLayer() = default;
    virtual int SetUpScan(zozu::PRIV_OCCS *context, const char *name, int protocol);
    virtual int SetValue(zozu::PRIV_OCCS *context, void *value, int id);
    virtual int InputData(zozu::PRIV_OCCS *context, const unsigned char *data, int length, int dataType,
                          int crlf);
    virtual int ScanData(zozu::PRIV_OCCS *context);
    virtual const char *GetStatusString(zozu::PRIV_OCCS *context);
    virtual int ReadRetData(zozu::PRIV_OCCS *context, unsigned char *buffer, int length);
};

/* setScanLayer - use layer from now on (null: the real layer again). */
void setScanLayer(ScanLayer *layer);
/* scanLayer - the layer in use. */
ScanLayer &scanLayer();

/* The marker header of every part an action touched. */
extern const char *const MarkerHeaderName;

/* getContentType, getContentSubtype - the kit's codes, 0 without Content-Type. */
int getContentType(DwEntity *entity);
int getContentSubtype(DwEntity *entity);
/* getContentSubtypeStr - the subtype text, "Not Available" without Content-Type. */
DwString getContentSubtypeStr(DwEntity *entity);
/* isFirstPartInMultipart - the body's entity is the first part of a
 * multipart/mixed or multipart/alternative entity. */
bool isFirstPartInMultipart(DwBody *body);

/* checkAddresses - 0, or -1 when an address header holds a pipe or a path. */
int checkAddresses(DwEntity *entity);
/* do_chkaddr - chkaddr of one header value, logged and reported on -1. */
int do_chkaddr(DwString &value, const char *label);
/* chkaddr - 0 when the address list holds no pipe or file address. */
int chkaddr(char *text);

/* parseStrictPartialParse - the "strict-partial-parse" value as the
 * configuration record keeps it: 1 (absent, "yes..." or unknown), 0 ("no..."),
 * -1 ("uue..."). */
int parseStrictPartialParse(const char *value);

class mimeChecker {
public:
    /* checkMime_status - the checker's verdict; larger is worse. */
    enum checkMime_status {
        eUnchanged = 0,       // nothing changed
        eModified = 1,        // a part repaired, replaced, renamed or removed for a rule
        eVirusReplaced = 2,   // an infected part was replaced by a notice
        eRetry = 3,           // no notice text, or the scanner asked for a retry
        ePartialRefused = 4,  // a continuation part of a split message
        eBadAddress = 5,      // a forbidden address
        eFailed = 6,          // parse, decode or scan failure, or too many attachments
    };

    /* ZozuRetCode - the values exchanged with the scanning layer. */
    enum ZozuRetCode {
        ZOZU_RET_NOTOK = -1,
        ZOZU_RET_OKAY = 0,
        ZOZU_RET_NOT_CHECKED = 1000,
        ZOZU_RET_DONT_USE = 1001,
        ZOZU_RET_USE_ORIG = 1002,
        ZOZU_RET_USE_NEW = 1003,
        ZOZU_RET_FAIL_ERROR = 1004,
        ZOZU_RET_RETRY_ERROR = 1005,
        ZOZU_RET_STOP_SENDING = 1006,
        ZOZU_RET_OKAY_MODIFIED = 1008,
        ZOZU_RET_NO_DATA_SENT = 1009,
    };

    /* checkMimeConfig_t - the checker's settings, copied by value into the
     * checker and every part object (texts by value, lists shallowly). */
    struct checkMimeConfig_t {
        zozu::PRIV_OCCS *pScanContext = nullptr;  // null: parts are not scanned
        int fCheckLongFilename = 0;               // cut decoded names to 255 characters
        int fCheckAddresses = 0;                  // 1: check the address headers
        unsigned maxAttachmentSize = 0;           // bytes, 0 = no limit
        int fStripAttachments = 0;                // replace every attachment by a notice
        DwString scanningAgent;                   // "scanning-agent": names the notice files
        DwString messageFileDir;                  // "message-file-dir": where notices are read
        cfgrec *deniedExtensions = nullptr;       // "strip-attachment-types" (its arguments)
        cfgrec *deniedNames = nullptr;            // "strip-attachment-names"
        unsigned maxAttachmentCount = 0;          // 0 = no limit
        int fUseAlternate = 0;                    // infected parts get the alternate notice
        int strictPartialParse = 1;               // 1, 0 or -1 (parseStrictPartialParse)
        int protocol = zozu::E_ZOZU_SMTP_STREAM;  // set by the checker for each call
        int uueLogType = 0;                       // 1 syslog, 2 malformed blocks replaced
    };

    class mimePart;

    explicit mimeChecker(const checkMimeConfig_t &config);
    ~mimeChecker();
    mimeChecker(const mimeChecker &) = delete;
    mimeChecker &operator=(const mimeChecker &) = delete;

    void setFrom(const char *from);
    const char *getFrom() const { return mFrom.c_str(); }
    void setProtocol(zozu::PROXY_PROT_T protocol) { mCheckMimeConfig.protocol = protocol; }

    /* checkMime - check and rebuild a message; out is set for 0 to 2. */
    checkMime_status checkMime(const DwString &in, DwString &out);
    /* checkAllMime - scan the message whole; out is set only for 2. */
    checkMime_status checkAllMime(const DwString &in, DwString &out);
    /* successful - 0, 1 and 2. */
    static bool successful(int status) { return status >= 0 && status <= 2; }
    /* checkName - 0 when the name may pass, -1 when a denied extension or
     * name matches (letter case does not matter). */
    static int checkName(checkMimeConfig_t config, DwString name);

    /* Read-only views for the daemon's log lines and for tests. */
    short numAttachments() const { return mNumAttachments; }
    bool subjectSuggestsPartial() const { return mSubjectSuggestsPartial; }

private:
    void init();
    int checkEntity(DwEntity *entity, int pass);
    int checkBody(DwBody *body, int pass);
    bool isNotFirstPart(DwEntity *entity);
    int doZozuFullMessage(DwMessage &message);
    int scanMIMEBody(DwBody *body);

    short mNumAttachments = 0;
    short mAttachmentIdx = 0;
    int mIsMessagePartial = 0;
    int mSubjectSuggestsPartial = 0;
    int mIsMessageRestOfPartials = 0;
    int mSlotKeptForReplacement = 0;
    checkMimeConfig_t mCheckMimeConfig;
    DwString mFrom;
};

/* mimePart - one leaf body of the message being checked, for one call:
 * its names, encoding, chosen action and the header edits. */
class mimeChecker::mimePart {
public:
    enum encoding_t { eNone = 0, eQuotedPrintable = 1, eBase64 = 2, eBinhex = 3 };

    /* UUBlockMarkStruct - one block of the part's text. */
    struct UUBlockMarkStruct {
        unsigned startPos;
        unsigned len;
        int isUU;
    };

    mimePart(DwBody *body, const checkMimeConfig_t &config);
    mimePart(const mimePart &) = delete;
    mimePart &operator=(const mimePart &) = delete;

    DwEntity *getParent() const;
    char getFilenameEncodingType() const { return mFilenameEncodingType; }
    encoding_t getEncodingType() const { return mEncodingType; }
    DwString getDecodedBasename() const { return mDecodedBasename; }
    const DwString &getDecodedFilename() const { return mDecodedFilename; }
    const DwString &getEncodedFilename() const { return mEncodedFilename; }
    const DwString &getEncodedNewBasename() const { return mEncodedNewBasename; }
    const DwString &getCharset() const { return mCharset; }
    const DwString &getVirusname() const { return mVirusname; }
    int getContentSubtypeCode() const { return mContentSubtype; }
    mimeCleanActionEnum getECleanAction() const { return mECleanAction; }
    void setECleanAction(mimeCleanActionEnum action) { mECleanAction = action; }
    void setEncodedFilename(DwString name);
    void setDecodedBasename(DwString name) { mDecodedBasename = name; }
    void setDecodedFilename(DwString name) { mDecodedFilename = name; }
    void setEncodedNewBasename(DwString name) { mEncodedNewBasename = name; }
    int isFilenameChanged() const { return mIsFilenameChanged; }
    void setSubjectSuggestsPartial() { mSubjectSuggestsPartial = 1; }
    int subjectSuggestsPartial() const { return mSubjectSuggestsPartial; }
    void setSenderName(DwString name) { mFrom = name; }
    const char *getSenderName() const { return mFrom.c_str(); }
    bool isMalformed() const { return mMalformedEncoding; }
    void setMalformed() { mMalformedEncoding = true; }

    DwString getFilename();
    DwString getName();
    void decodeFilename();
    void truncateFilename(DwString &name, short max);
    void extendFilename();
    void modifyFilename();
    void modifyName();
    void modifyContentType(int type, int subtype);
    void modifyCte(int cte);
    void setDispositionTypeToAttachment();
    void appendCustomHeader(const DwString &name, const DwString &value);
    DwString stripPath(DwString &name);

    /* binarySize - the size of the decoded content in bytes. */
    unsigned long binarySize();
    /* getCustomTextMsg - the template expanded for this part (malloc'ed). */
    char *getCustomTextMsg(const char *templ, const char *agent);

    void buildUUBlockMarkList(std::list<UUBlockMarkStruct *> &list);
    int scanUUBody(bool &uuFound);
    int doZozu(DwString &data);
    int doTransferFromScanner(DwString &out);

private:
    /* nameDenied - checkName of every decoded name the part goes by. */
    friend class mimeChecker;
    DwBody *mBody;
    int mContentSubtype = 0;
    int mCte = 0;
    DwString mFrom;
    DwString mEncodedFilename;
    DwString mDecodedFilename;
    DwString mDecodedBasename;
    DwString mEncodedNewBasename;
    DwString mDecodedNewBasename;
    DwString mCharset;
    char mFilenameEncodingType = ' ';
    encoding_t mEncodingType = eNone;
    checkMimeConfig_t mCheckMimeConfig;
    mimeCleanActionEnum mECleanAction = dududid::ENone;
    int mIsFilenameChanged = 0;
    int mSubjectSuggestsPartial = 0;
    bool mMalformedEncoding = false;
    DwString mVirusname = "None";
};

}  // namespace CVREX

#endif
