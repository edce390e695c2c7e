/* cvrex - the SMTP daemon vrex: process-wide state and the routines its
 * modules share.
 *
 * vrex is single-threaded.  The listener process loads everything once;
 * each serving process speaks SMTP on descriptors 0 and 1, one connection
 * after another, and ends when its message volume passes its limit or on a
 * fatal condition (cvrex_exit).  Every reply is written as one line and
 * flushed at once.
 *
 * Promises: a setting that cannot be read whole ends the start-up with the
 * setting, its value and its line; a serving process that meets one after
 * a reload answers 421 and ends. */
#ifndef CVREX_CVREX_H
#define CVREX_CVREX_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "EventTypes.h"
#include "ReportableEvent.h"
#include "email/FileName.h"
#include "fwall/cfg.h"

namespace cvrex {

using fwall::cfgrec;

/* ---- process-wide state ---- */

extern uint64_t maxBytesToProcess;  // volume after which the process ends; 0 no limit
extern uint64_t totalMsgSize;       // bytes received by this process
extern long currentMsgSize;         // size of the message just read
extern int numMsgs;                 // messages read by this process
extern long maxbytes;               // largest message; 0 no limit
extern int maxrecip;                // recipients per message; 0 or less no limit
extern int max_hops;                // "Received:" lines accepted
extern long MemCacheSize;           // kept in memory up to this size; 0 or less always
extern const char *bounceSender;    // sender of returned mail, or null
extern char bounceSubject[100];     // subject prefix of returned mail
extern char postmaster[2048];       // the postmaster address
extern bool content_scan;           // scan-policy scanning for the current policy
extern long minimumDeferredMBSize;  // free MB the deferred spool needs; 0 no check
extern int scandotdat;              // descriptor of the engine's "scan.dat", or -1
extern char hostName[512];          // this host's name for greeting and replies

/* towho - one accepted recipient. */
struct towho {
    char *who;
    towho *next;
};

extern char *pFrom;      // sender of the transaction, as checked
extern towho *pRecip;    // accepted recipients, newest first
extern int currecip;     // their number
extern int msg_dispose;  // 0, or the code under which the message is dropped
extern int gotdata;
extern long curbytes;  // message bytes read so far

/* CHECK_STATUS_T - results of the source, sender and relay checks. */
enum CHECK_STATUS_T {
    CHECK_OK = 0,  // no decision, or allowed
    CHECK_NOT_PERMITTED = 5,
    CHECK_ROUTE_CHAR = 6,
    CHECK_DENIED = 7,
    CHECK_PERMITTED = 8,
};

/* ---- settings readers ---- */

/* policySettings - the program's lines with the policy section in force. */
cfgrec *policySettings();
/* ReadUniqueConfig - the first line of key, or null; a line with no value
 * or more than one is a configuration error that ends the process. */
cfgrec *ReadUniqueConfig(const char *key, cfgrec *settings);
/* ReadConfig - the setting into value; absent keeps it.  Numbers are read
 * whole and within lo..hi; false (after the error is reported) otherwise. */
bool ReadConfig(const char *key, std::string &value, cfgrec *settings);
bool ReadConfig(const char *key, long &value, cfgrec *settings, long lo, long hi);
bool ReadConfig(const char *key, bool &value, cfgrec *settings);
/* isTrue - the boolean words: "on", "y", "yes", "t", "true", "1", "*". */
bool isTrue(const char *text);
/* getFileFromConfig - at most 10240 bytes of the file named by key, or null. */
std::unique_ptr<std::string> getFileFromConfig(const char *key, cfgrec *settings);

/* ---- event raisers ---- */

void reportWarning(evrep::ReportableEvent event, const char *location, evrep::Reason reason,
                   const char *text);
void reportConfigError(evrep::ReportableEvent event, const char *location, evrep::Reason reason,
                       const char *key, const char *value, int line);
void reportDetection(evrep::ReportableEvent event, evrep::GW_ACTION_TAKEN action, const char *ruleType,
                     const char *rule, const char *object, const char *user);

/* ---- reply and text tables ---- */

enum SMTP_reply {
    R_READY,
    R_CLOSING,
    R_OKAY,
    R_SENDER_OK,
    R_ACCEPTED,
    R_NUISANCE,
    R_VRFY,
    R_ENTER_MAIL,
    R_NO_MEMORY,
    R_TIMEOUT,
    R_FAILURE,
    R_NOT_AVAILABLE,
    R_TRANSACTION_FAILED,
    R_SYSTEM_PROBLEM,
    R_RETRY_LATER,
    R_TOO_MANY_RCPT,
    R_UNRECOGNIZED,
    R_LINE_TOO_LONG,
    R_SYNTAX,
    R_EMPTY_FROM,
    R_BAD_FROM,
    R_NEED_MAIL,
    R_EMPTY_ADDRESS,
    R_MISSING_TO,
    R_BAD_ADDRESS,
    R_NOT_IMPLEMENTED,
    R_NEED_RCPT,
    R_RELAY_DENIED,
    R_DENIED_POLICY,
    R_CONTAMINATED,
    R_TOO_BIG,
    R_TOO_MANY_HOPS,
    R_FORMAT_ERROR,
    R_REPLY_COUNT
};
const char *replyText(int reply);
const char *getText(int text);

/* ---- replies (standard output, flushed) ---- */

bool logReply(int code, int reply, const char *location = "",
              evrep::ReportableEvent event = evrep::EVENT_OTHER_OK,
              evrep::Reason reason = evrep::Reason_Null);
bool argReply(int code, int reply, const char *argument);
bool arg2Reply(int code, int reply, const char *argument1, const char *argument2);

/* channel - buffered line reader on the client connection. */
class channel {
public:
    explicit channel(int descriptor);
    ~channel();
    channel(const channel &) = delete;
    channel &operator=(const channel &) = delete;

    /* getLine - next line without its line end, or null (after the reply). */
    char *getLine(int *length = nullptr);
    void Close();

    static long readTimeout;        // seconds
    static std::string welcomeMsg;  // custom greeting, empty: none
    static int welcomeMsgLines;

private:
    char m_buffer[2048 + 1];
    int m_start = 0;
    int m_end = 0;
    int m_fd = -1;
};

/* ---- the session ---- */

bool do_MAIL(char *rest, bool logSpam, int &sourceStatus, int spamReply);
bool do_RCPT(char *rest, int sourceStatus, bool logRelay, int relayReply);
bool do_DATA(const char *host, channel &input);
void do_RSET();
void doSpamReply(int spamReply);
void cleanRecipList(towho *&list);
/* serveConnection - greeting, command loop, up to QUIT or a lost client. */
void serveConnection(channel &input, bool logSpam, bool logRelay, int relayReply, int spamReply,
                     int sourceStatus);

/* ---- checks ---- */

int DoSrcSpamChk(const char *kind, bool logFlag);
int DoFrmSpamChk(const char *sender, bool logFlag);
int DoRBLSpamChk(const char *address, bool logFlag);
int CheckRelay(const char *recipient, const char *sender, cfgrec *settings, bool logFlag);
int CheckLocal(const char *recipient, cfgrec *settings, bool logFlag);
bool RBL_check(const char *address, const char *zone);
/* RBL_queryName - the block-list query name of address in zone. */
std::string RBL_queryName(const char *address, const char *zone);
int match_address(const char *pattern, const char *address);
const char *ExtractDomain(const char *address, int unused);
char *clearCopy(const char *text);
int cntchr(const char *text, char c);

/* ---- message text and spool files ---- */

/* FileReference - owner of one spool or temporary file of a message. */
class FileReference {
public:
    FileReference() = default;
    virtual ~FileReference();
    FileReference(const FileReference &) = delete;
    FileReference &operator=(const FileReference &) = delete;

    bool open(const char *path, const char *mode);
    /* open - a new unique file in the spool directory, created by mkstemp. */
    bool open(const char *prefix);
    bool reopen();
    /* SetName - a new unique name (the empty file is created to hold it). */
    bool SetName(const char *prefix);
    void SetTemp() { m_temp = true; }
    bool Close();
    void Remove();
    bool is_open() const { return m_file != nullptr; }
    const char *name() const { return m_name ? (*m_name)() : ""; }
    FILE *file() const { return m_file; }
    int fileNumber() const { return m_file ? fileno(m_file) : -1; }
    const Email::FileName &operator()() const;

private:
    /* unique - mkstemp in the spool directory; the descriptor or -1. */
    int unique(const char *prefix);

    std::unique_ptr<Email::FileName> m_name;
    FILE *m_file = nullptr;
    bool m_temp = false;
    std::string m_mode;
};

int crunchbody(channel &input, std::string &text, FileReference &spool);
long filesize(int descriptor);
/* spoolDirectory - where spool files are made ("directory", else "."). */
std::string spoolDirectory();

/* ---- hand-over ---- */

class scanPolicy;
/* deliver - scan the message, decide and hand it over (scan.cpp); 0, 451,
 * 452, 554 or 255 for the DATA reply. */
int deliver(const char *name, std::string *text, const char *sender, int count, towho *recipients,
            const char *returnSender, const char *subjectPrefix, scanPolicy *policy);

/* ---- process ---- */

bool PreForkInit(int &argc, char **&argv);
bool PerProcInit(bool &logRelay, bool &logSpam, int &relayReply, int &spamReply);
bool PerPolicyInit();
bool PerConnInit();
bool isDiskSpaceAtCriticalLevel(const char *path, long megabytes);
void markDescriptors();
[[noreturn]] void cvrex_exit(int status);
[[noreturn]] void fatalClose(const char *host);
/* checkStartupSettings - every setting of the program and its policies
 * read as the serving processes will; false after the first bad one. */
bool checkStartupSettings();

}  // namespace cvrex

#endif
