/* MailList, Recipients - the recipient list of a delivery and the spool
 * record of one message.
 *
 * MailList is a chain of EmailAddr entries, each with the SMTP result of its
 * last attempt; Recipients adds the sender, the first and last attempt and
 * the attempt count, and reads the ".rcp" and ".rmd" files beside a spooled
 * message and writes the ".rmd" file.
 *
 * Promises: a record is written under a temporary name in its directory,
 * flushed to disk and renamed into place, so a reader sees the old record
 * or the whole new one, never a part.  Record lines are read up to the
 * longest address an entry can hold; a longer or otherwise unreadable line
 * makes the whole record unreadable instead of silently losing recipients.
 * Refuses: empty files, malformed counts and codes (Read gives false). */
#ifndef EMAIL_MAILLIST_H
#define EMAIL_MAILLIST_H

#include "email/EmailAddr.h"
#include "email/FileName.h"
#include "email/SMTPcode.h"

namespace Email {

constexpr int RECORD_ADDRESS_MAX = ADDRESS_TEXT_MAX + 2;  // a stored address with its brackets
constexpr int RECORD_TIME_LINE_MAX = 63;                  // lines 1-3 of an ".rmd" record
/* A recipient line: the address, a tab and a signed decimal code. */
constexpr int RECORD_LINE_MAX = RECORD_ADDRESS_MAX + 1 + 11;

class MailList {
public:
    MailList() = default;
    virtual ~MailList();
    MailList(const MailList &) = delete;
    virtual MailList &operator=(const MailList &other);

    /* Destroy - delete every entry. */
    void Destroy();
    bool IsEmpty() const { return head == nullptr; }
    /* one - exactly one entry. */
    bool one() const { return head != nullptr && head->next == nullptr; }

    /* Add - a new entry for addr in front (null ignored). */
    void Add(const char *addr, SMTPcode code);
    /* Add - link addr in front; code -1 keeps the entry's own code. */
    void Add(EmailAddr *addr, SMTPcode code);
    /* Add - additions in front: moved in order, or copied in reverse order. */
    void Add(MailList &additions, bool emptySource, SMTPcode reason);

    /* Remove - the first address (buffer of 2049) and its code; false when empty. */
    bool Remove(char *address, SMTPcode *reason);
    /* Remove - unlink the first entry and hand it over; null when empty. */
    EmailAddr *Remove();
    /* Remove - the first entry that the server at peerRelay also serves. */
    EmailAddr *Remove(IPaddress peerRelay);

    bool ReasonPresent(SMTPcode target) const;
    /* deferCode - whether a recipient with this result gets another attempt. */
    static bool deferCode(int code);
    /* ExtractDeferred - move from's deferrable entries to the front, in order. */
    void ExtractDeferred(MailList &from);
    /* AllNames - the addresses separated by blanks into text (2049 bytes). */
    void AllNames(char *text) const;

    EmailAddr *head = nullptr;
};

class Recipients : public MailList {
public:
    Recipients();
    ~Recipients() override = default;

    /* Reset - delete the entries. */
    void Reset() { Destroy(); }
    void setSender(const char *from);
    const char *GetSender() const { return sender; }
    /* resetTries - first and last attempt now, no attempts. */
    void resetTries();
    DateTime firstSendTime() const { return firstTry; }
    DateTime lastSendTime() const { return previousTry; }
    int tries() const { return numberOfTries; }

    /* Read - an ".rmd" record (IncDates) or an ".rcp" file; false when unreadable. */
    bool Read(const FileName &rcptFileName, bool IncDates);
    /* OverWrite - write the ".rmd" record to, emptying the list; false on failure. */
    bool OverWrite(FileName &to);
    /* test - self-test of the record's time text. */
    static void test();

    char sender[ADDRESS_TEXT_MAX + 3] = {};
    DateTime firstTry;
    DateTime previousTry;
    int numberOfTries = 0;
};

/* writeFileAtomically - text into path through a temporary file of the same
 * directory, flushed and renamed into place; mode as for open(2).  False,
 * with nothing left behind, when any step fails. */
bool writeFileAtomically(const char *path, const char *text, size_t length, int mode);

}  // namespace Email

#endif
