/* disposition - what the message scan (scan.cpp) and the hand-over
 * (deliver.cpp) share: the files of one message, the administrator notice,
 * the delivery's parameters, and the set-up of the scanning side.
 *
 * Dispositions: 0 clean, 251 dropped by the content pass, 252 changed,
 * 253 virus removed or modified by the content pass, 254 return to the
 * sender, 255 a return without a sender, 451 retry, 452 system problem,
 * 554 refused, 555 quarantined by the content pass. */
#ifndef CVREX_DISPOSITION_H
#define CVREX_DISPOSITION_H

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cvrex.h"
#include "email/FileName.h"
#include "zozu/occs.h"

namespace cvrex {

class scanPolicy;

/* AdminNotice - the administrator notice of one message: a file in the
 * spool directory, started at the first explanation, handed over from
 * "<>" to the "badadmin" address, removed with the message's files. */
class AdminNotice {
public:
    /* prep - open the notice and write its header block (prepAdminFile). */
    bool prep(const char *reason);
    /* explain - one explanation paragraph (dump2Admin). */
    void explain(const char *text, const char *reason);
    /* send - append the message and hand the notice over (sendadmin). */
    void send(FileReference &spool, const std::string *text, int reason, const Email::DateTime &start);
    void Remove() { mFile.Remove(); }

private:
    FileReference mFile;
};

/* MessageFiles - the spool file, the new version and the notice. */
struct MessageFiles {
    FileReference spool;
    FileReference newFile;
    AdminNotice admin;
    ~MessageFiles()
    {
        newFile.Remove();
        admin.Remove();
    }
};

/* Delivery - what the hand-over needs of one message. */
struct Delivery {
    const char *name;
    const char *sender;
    int count;
    towho *recipients;
    const char *returnSender;
    const char *subjectPrefix;
    Email::DateTime start;
    Email::DateTime deadline;
    bool subjectFlag;
    MessageFiles &files;
};

extern bool fDidReadConfig;
extern std::unique_ptr<std::string> disclaimer;
extern std::string badadmin;
extern zozu::PRIV_OCCS *scanContextPtr;
extern int failunsafe;
extern time_t dropDeadTime;
extern scanPolicy *scanner;  // the scan policy of the current policy, or null

/* ---- scanning set-up (scan.cpp) ---- */
bool ReadConfigData();
bool InitZozuParent();
bool InitZozuChild();
void InitMimePP();
void ShutDown();
/* SetBounceSubject - text behind the prefix's leading blank, cut to fit. */
void SetBounceSubject(const char *text);

/* ---- disposition (scan.cpp) ---- */
int finalAction(const char *returnSender, int scan, int content);
bool quarantineMessage(const char *name, const std::string *text, const char *directory);
void virusQuarantine(const char *name, const std::string *text);

/* ---- hand-over (deliver.cpp) ---- */
int deliverInMemory(Delivery &d, int scan, int content, std::string *message, std::string &current);
int deliverFromDisk(Delivery &d, int scan, int content, bool changed);
int deliverComplete(Delivery &d, int action, std::string *message, const char *reason,
                    const std::string *current = nullptr);
/* setSubject - the prefix into the Subject line, or a new first line. */
void setSubject(std::string &text, const char *prefix);
/* setSubjectInFile - the prefix into the file's Subject line, if any. */
void setSubjectInFile(const char *file, const char *prefix);
/* orderedRecipients - the recipients in the order they were given. */
std::vector<const char *> orderedRecipients(int count, towho *recipients);

}  // namespace cvrex

#endif
