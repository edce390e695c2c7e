/* MailList, Recipients - recipient lists and spool records (see
 * email/MailList.h). */
#include "email/MailList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fwall/assert.h"

namespace Email {

MailList::~MailList()
{
    Destroy();
}

// Without the self-assignment guard, Destroy would free the very chain that is about to be copied.
MailList &MailList::operator=(const MailList &other)
{
    if (this != &other) {
        Destroy();
        head = EmailAddr::copy(other.head);
    }
    return *this;
}

void MailList::Destroy()
{
    while (head) {
        EmailAddr *e = head;
        head = e->next;
        delete e;
    }
}

void MailList::Add(const char *addr, SMTPcode code)
{
    // Each new address is pushed at the head, so the list holds addresses in the reverse of the
    // order they were added; a null address is ignored.
    if (addr)
        head = new EmailAddr(addr, head, code);
}

// The list takes ownership of the node itself. IDS_NO_REASON keeps the node's existing reason.
void MailList::Add(EmailAddr *addr, SMTPcode code)
{
    if (!addr)
        return;
    addr->next = head;
    head = addr;
    if (code != IDS_NO_REASON)
        addr->reason = code;
}

// With emptySource set, the whole chain is spliced in front of this list without copying, reasons
// are overwritten unless reason is IDS_NO_REASON, and additions is left empty. Otherwise each
// address is copied, and the copies land in reverse order.
void MailList::Add(MailList &additions, bool emptySource, SMTPcode reason)
{
    if (emptySource) {
        if (!additions.head)
            return;
        EmailAddr *last = additions.head;
        for (;;) {
            if (reason != IDS_NO_REASON)
                last->reason = reason;
            if (!last->next)
                break;
            last = last->next;
        }
        last->next = head;
        head = additions.head;
        additions.head = nullptr;
        return;
    }
    for (const EmailAddr *e = additions.head; e; e = e->next) {
        EmailAddr *c = new EmailAddr("", head, reason != IDS_NO_REASON ? reason : e->reason);
        std::memcpy(c->address, e->address, sizeof c->address);
        head = c;
    }
}

bool MailList::Remove(char *address, SMTPcode *reason)
{
    EmailAddr *e = Remove();
    if (!e)
        return false;
    // The caller's buffer must hold ADDRESS_TEXT_MAX + 3 bytes; the popped node is freed.
    std::snprintf(address, ADDRESS_TEXT_MAX + 3, "%s", e->address);
    if (reason)
        *reason = e->reason;
    delete e;
    return true;
}

EmailAddr *MailList::Remove()
{
    EmailAddr *e = head;
    if (e) {
        head = e->next;
        // The returned node is detached from the chain, so the caller owns exactly one entry.
        e->next = nullptr;
    }
    return e;
}

EmailAddr *MailList::Remove(IPaddress peerRelay)
{
    // Walking the link pointers rather than the nodes lets the first suitable entry be unlinked
    // without tracking the node before it.
    for (EmailAddr **link = &head; *link; link = &(*link)->next) {
        EmailAddr *e = *link;
        if (e->suitableHost(peerRelay)) {
            *link = e->next;
            e->next = nullptr;
            return e;
        }
    }
    return nullptr;
}

bool MailList::ReasonPresent(SMTPcode target) const
{
    for (const EmailAddr *e = head; e; e = e->next)
        if (e->reason == target)
            return true;
    return false;
}

// The three internal failure codes are deferred, as is every code up to 499; for example, 421 and
// 452 are deferred, while 550 is not.
bool MailList::deferCode(int code)
{
    if (code == COMMS_FAILED || code == DATASOURCEERROR || code == TIMEOUTEXPIRED)
        return true;
    return code <= 499;
}

void MailList::ExtractDeferred(MailList &from)
{
    // Tail pointers keep both parts in their original order. The deferrable entries are then
    // placed ahead of the entries this list already holds.
    EmailAddr *kept = nullptr, **keptTail = &kept;
    EmailAddr *moved = nullptr, **movedTail = &moved;
    while (EmailAddr *e = from.Remove()) {
        if (deferCode(e->reason)) {
            *movedTail = e;
            movedTail = &e->next;
        } else {
            *keptTail = e;
            keptTail = &e->next;
        }
    }
    from.head = kept;
    *movedTail = head;
    head = moved;
}

void MailList::AllNames(char *text) const
{
    constexpr size_t capacity = ADDRESS_TEXT_MAX + 2;  // 2048 characters and the terminator
    size_t room = capacity, used = 0;
    text[0] = '\0';
    for (const EmailAddr *e = head; e; e = e->next) {
        size_t length = std::strlen(e->address);
        // An address that would leave no room for the terminator is not truncated; it and all
        // later addresses are left out. For example, "a@x" and "b@y" give "a@x b@y".
        if (length >= room)
            break;
        std::memcpy(text + used, e->address, length);
        used += length;
        room -= length;
        text[used] = '\0';
        if (room == 0)
            break;
        text[used++] = ' ';
        room--;
        text[used] = '\0';
    }
    // The separator after the last name that fits is removed.
    if (used > 0 && room > 0 && text[used - 1] == ' ')
        text[--used] = '\0';
}

/* ---- Recipients ---- */

Recipients::Recipients()
{
    resetTries();
}

void Recipients::setSender(const char *from)
{
    EmailAddr::setAddr(sender, from ? from : "");
}

void Recipients::resetTries()
{
    firstTry.SetNow();
    previousTry.SetNow();
    numberOfTries = 0;
}

namespace {

/* slurp - the whole file at path; false when it cannot be opened or read. */
bool slurp(const char *path, std::string &out)
{
    // O_NOFOLLOW refuses a symlinked record. After a read error, out may hold partial text, but
    // false is returned.
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char block[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        out.append(block, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

/* LineReader - the lines of a record; a CR or LF ends a line's text. */
class LineReader {
public:
    // Only a reference to the text is kept, so the string must outlive the reader.
    explicit LineReader(const std::string &t) : text(t) {}
    /* next - the next line of at most limit characters; false at the end
     * (bad stays false) or for a longer line (bad set). */
    bool next(std::string &line, size_t limit)
    {
        if (pos >= text.size())
            return false;
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        line.assign(text, pos, end - pos);
        pos = end + 1;
        // Everything from the first CR on is dropped, so "a\rb\n" reads as "a". A last line
        // without LF is still returned, and text ending in "\n" yields no extra empty line.
        size_t cr = line.find('\r');
        if (cr != std::string::npos)
            line.resize(cr);
        if (line.size() > limit) {
            bad = true;
            return false;
        }
        return true;
    }
    bool bad = false;

private:
    const std::string &text;
    size_t pos = 0;
};

/* wholeNumber - text as a decimal int, all of it. */
bool wholeNumber(const std::string &text, long lo, long hi, long &out)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    // strtol skips leading blanks, so " 5" is accepted, while "5 " fails the end check. An
    // overflow sets errno, which rejects the value.
    long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

}  // namespace

bool Recipients::Read(const FileName &rcptFileName, bool IncDates)
{
    std::string text;
    // A missing, unreadable or empty record fails before the list is touched. Later failures leave
    // it emptied by Destroy.
    if (!slurp(rcptFileName(), text) || text.empty())
        return false;
    Destroy();
    firstTry.SetNow();
    previousTry.SetNow();
    LineReader in(text);
    std::string line;
    // A dated record is a first-try time, a previous-try time and a try count, each on its own
    // line, then the sender, then one "address<TAB>code" line per recipient. An undated record is
    // the sender followed by bare addresses.
    if (IncDates) {
        if (!in.next(line, RECORD_TIME_LINE_MAX))
            return false;
        firstTry.Set(line.c_str());
        if (!in.next(line, RECORD_TIME_LINE_MAX))
            return false;
        previousTry.Set(line.c_str());
        long count = 0;
        if (!in.next(line, RECORD_TIME_LINE_MAX) || !wholeNumber(line, 0, INT_MAX, count))
            return false;
        numberOfTries = static_cast<int>(count);
    }
    if (!in.next(line, RECORD_ADDRESS_MAX))
        return false;
    // A sender longer than the sender field is cut to fit.
    std::snprintf(sender, sizeof sender, "%s", line.c_str());
    while (in.next(line, RECORD_LINE_MAX)) {
        if (line.empty())
            continue;  // an empty line names nobody
        long code = IDS_NO_REASON;
        if (IncDates) {
            // The code follows the last tab. A dated line without a tab gets IDS_NO_REASON.
            size_t tab = line.rfind('\t');
            if (tab != std::string::npos) {
                if (!wholeNumber(line.substr(tab + 1), INT_MIN, INT_MAX, code)) {
                    in.bad = true;
                    break;
                }
                line.resize(tab);
            }
        }
        if (line.size() > static_cast<size_t>(RECORD_ADDRESS_MAX)) {
            in.bad = true;
            break;
        }
        // Add pushes each recipient at the head, so the list holds them in the reverse of file
        // order.
        Add(line.c_str(), static_cast<SMTPcode>(code));
    }
    if (in.bad) {
        // A line that cannot be read makes the record unreadable: keeping
        // the recipients before it would silently drop those after it.
        Destroy();
        return false;
    }
    return true;
}

bool writeFileAtomically(const char *path, const char *text, size_t length, int mode)
{
    // The temporary file sits beside the target, so the rename stays within one filesystem and
    // replaces the record in a single step.
    std::string tmp = std::string(path) + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0)
        return false;
    // umask can only be read by setting it, so it is set and then put back at once. mkstemp
    // creates the file 0600, so the wanted mode is applied here; for example, 0664 with umask 022
    // gives 0644.
    mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, static_cast<mode_t>(mode) & ~mask) == 0;
    for (size_t done = 0; ok && done < length;) {
        ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so a record that appears under its name is always
    // complete.
    if (ok && fsync(fd) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(name.data(), path) != 0)
        ok = false;
    if (!ok)
        unlink(name.data());
    return ok;
}

// An empty list writes nothing and returns false. Otherwise every entry is removed and freed
// whether or not the write succeeds.
bool Recipients::OverWrite(FileName &to)
{
    if (IsEmpty())
        return false;
    char first[32], last[32];
    firstTry.Get(first);
    DateTime lastTry;
    // A record written before any real attempt, whose reasons include a timeout or no reason, gets
    // a last-try time of zero, so tooSoon lets the next run try at once.
    if (numberOfTries == 0 && (ReasonPresent(TIMEOUTEXPIRED) || ReasonPresent(IDS_NO_REASON)))
        lastTry = DateTime(0L);
    else
        lastTry.SetNow();
    lastTry.Get(last);
    // The count is raised before writing, so the first record written carries 1.
    numberOfTries++;
    std::string text;
    text.reserve(256);
    text += first;
    text += '\n';
    text += last;
    text += '\n';
    text += std::to_string(numberOfTries);
    text += '\n';
    text += sender;
    text += '\n';
    while (EmailAddr *e = Remove()) {
        text += e->address;
        text += '\t';
        text += std::to_string(static_cast<int>(e->reason));
        text += '\n';
        delete e;
    }
    return writeFileAtomically(to(), text.data(), text.size(), 0664);
}

void Recipients::test()
{
    DateTime timeNow(-1L);
    char text[32];
    timeNow.Get(text);
    DateTime check;
    check.Set(text);
    // The text written by Get must read back through Set as exactly the same time, or a record
    // could not be read back as written.
    MAIL_ASSERT(timeNow == check);
}

}  // namespace Email
