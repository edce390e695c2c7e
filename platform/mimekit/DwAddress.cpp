/* DwAddress - mailboxes, groups and the lists that hold them (see
 * DwFieldBody.h).
 *
 * The parser splits a list at the commas that stand outside quoted
 * strings, comments, angle brackets and groups; each element keeps its
 * text as written.  Elements it cannot make sense of stay as mailboxes
 * whose IsValid() is false. */
#include <cstring>

#include "MimeText.h"
#include "mimekit/DwFieldBody.h"

namespace mimekit {

using namespace mimetext;

namespace {

/* splitList - the elements of an address list, trimmed, empty ones
 * dropped.  inGroup splits a group's member list (";" ends it). */
std::vector<DwString> splitList(const DwString &s)
{
    // Splits at commas that stand outside quotes, comments, angle brackets and groups. Example:
    // `a@x, G: b@y, c@z;, "d, e" <d@w>` gives three pieces: `a@x`, `G: b@y, c@z;` and `"d, e"
    // <d@w>`.
    std::vector<DwString> out;
    size_t n = s.size(), start = 0;
    int paren = 0;
    bool quoted = false, angle = false, group = false;
    for (size_t i = 0; i <= n; ++i) {
        // At i == n the loop acts as if a ',' stood there, so the last element is cut even though
        // the text has no trailing comma.
        char c = i < n ? s[i] : ',';
        if (i < n) {
            if (quoted) {
                // A backslash in a quoted string or comment skips the next character, so an
                // escaped quote or parenthesis cannot end it.
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    quoted = false;
                continue;
            }
            if (paren > 0) {
                if (c == '\\')
                    ++i;
                else if (c == '(')
                    ++paren;
                else if (c == ')')
                    --paren;
                continue;
            }
            if (c == '"') {
                quoted = true;
                continue;
            }
            // Comments nest; paren holds the depth.
            if (c == '(') {
                ++paren;
                continue;
            }
            // Angle brackets do not nest: a '<' sets angle and the next '>' clears it, and commas
            // and colons in between are ignored.
            if (c == '<') {
                angle = true;
                continue;
            }
            if (c == '>') {
                angle = false;
                continue;
            }
            if (angle)
                continue;
            // A ':' outside angle brackets opens a group; every comma up to its ';' belongs to the
            // group's member list, so the whole group stays one element.
            if (c == ':') {
                group = true;
                continue;
            }
            if (c == ';' && group) {
                group = false;
                continue;
            }
            if (c != ',' || group)
                continue;
        }
        // Pieces are trimmed and empty ones, such as the one between ",,", are dropped; start then
        // moves past the comma.
        DwString piece = s.substr(start, (i < n ? i : n) - start);
        piece.Trim();
        if (!piece.empty())
            out.push_back(piece);
        start = i + 1;
    }
    return out;
}

/* topLevel - position of c outside quotes, comments and angle brackets
 * (angle brackets count when c is "<"); npos when absent. */
size_t topLevel(const DwString &s, char c)
{
    // Angle brackets are not skipped, so a ':' inside <...> is found too; NewAddress handles this
    // by comparing the first ':' with the first '<'. Only the first match is returned.
    int paren = 0;
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char d = s[i];
        if (quoted) {
            if (d == '\\')
                ++i;
            else if (d == '"')
                quoted = false;
        } else if (paren > 0) {
            if (d == '\\')
                ++i;
            else if (d == '(')
                ++paren;
            else if (d == ')')
                --paren;
        } else if (d == c) {
            return i;
        } else if (d == '"') {
            quoted = true;
        } else if (d == '(') {
            ++paren;
        }
    }
    return DwString::npos;
}

/* phraseText - a display name with its quoting undone and comments kept. */
DwString phraseText(const DwString &phrase)
{
    // Quote marks are dropped and backslash escapes undone only inside quotes; outside them,
    // backslashes and (comments) stay as written. Example: `"Doe, J\"r" (x)` becomes `Doe, J"r
    // (x)`.
    DwString out;
    bool quoted = false;
    for (size_t i = 0; i < phrase.size(); ++i) {
        char c = phrase[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (quoted && c == '\\' && i + 1 < phrase.size()) {
            out += phrase[++i];
        } else {
            out += c;
        }
    }
    out.Trim();
    return out;
}

/* stripComments - the text without its (comments); the first comment's
 * text goes to comment. */
DwString stripComments(const DwString &s, DwString &comment)
{
    // Only the first outermost comment is captured, and only while comment is empty on entry;
    // later comments are just removed. Example: `j@x (John (Jr))` gives `j@x` and comment `John
    // (Jr)`.
    DwString out;
    int paren = 0;
    bool quoted = false;
    size_t cstart = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Quotes are tracked only outside comments, so a '(' inside a quoted string stays as text.
        if (paren == 0) {
            if (c == '"')
                quoted = !quoted;
            if (!quoted && c == '(') {
                paren = 1;
                cstart = i + 1;
                continue;
            }
            out += c;
        } else {
            if (c == '\\') {
                ++i;
            } else if (c == '(') {
                ++paren;
            } else if (c == ')' && --paren == 0 && comment.empty()) {
                comment = s.substr(cstart, i - cstart);
                comment.Trim();
            }
        }
    }
    out.Trim();
    return out;
}

/* quotePhrase - a display name as written: as it is unless it holds
 * specials or is empty, then as a quoted string. */
DwString quotePhrase(const DwString &name)
{
    // Empty names, and names holding a character IsSpecial reports or a NUL, are quoted; an empty
    // name becomes `""`.
    bool plain = !name.empty();
    for (size_t i = 0; i < name.size() && plain; ++i)
        if (IsSpecial(name[i]) || name[i] == '\0')
            plain = false;
    if (plain)
        return name;
    DwString out("\"");
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // NULs are left out of the quoted form; '"' and '\' get a backslash so that phraseText can
        // undo them.
        if (c == '\0')
            continue;
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

/* joinList - the assembled elements separated by ", ". */
template <class T>
DwString joinList(std::vector<std::unique_ptr<T>> &list)
{
    DwString out;
    for (size_t i = 0; i < list.size(); ++i) {
        // Each element is assembled before its text is read, so a modified element contributes its
        // rebuilt text.
        list[i]->Assemble();
        if (i > 0)
            out += ", ";
        out += list[i]->AsString();
    }
    return out;
}

}  // namespace

// ------------------------------------------------------------------ DwAddress

DwAddress::DwAddress(int classId, const DwString &text, DwMessageComponent *parent)
    : DwFieldBody(classId, text, parent)
{}

// A top-level ':' before any '<' makes a group: `Team: a@x;` is a DwGroup, while `"A" <x:y@z>` is
// a mailbox because its ':' follows the '<'. The result is returned already parsed.
std::unique_ptr<DwAddress> DwAddress::NewAddress(const DwString &text, DwMessageComponent *parent)
{
    std::unique_ptr<DwAddress> a;
    size_t colon = topLevel(text, ':');
    size_t angle = topLevel(text, '<');
    if (colon != DwString::npos && (angle == DwString::npos || colon < angle))
        a = std::make_unique<DwGroup>(text, parent);
    else
        a = std::make_unique<DwMailbox>(text, parent);
    a->Parse();
    return a;
}

// ------------------------------------------------------------------ DwMailbox

DwMailbox::DwMailbox(const DwString &text, DwMessageComponent *parent) : DwAddress(kCidMailbox, text, parent)
{}

void DwMailbox::Parse()
{
    // Fields are cleared first so a reparse keeps nothing from the previous text.
    mFullName.clear();
    mLocalPart.clear();
    mDomain.clear();
    DwString addr;
    size_t lt = topLevel(mString, '<');
    if (lt != DwString::npos) {
        DwString comment;
        // With angle brackets the display name is the text before '<', with its comments removed
        // and its quoting undone; the comment text is discarded.
        mFullName = phraseText(stripComments(mString.substr(0, lt), comment));
        size_t gt = mString.find('>', lt);
        // The address runs to the first '>' after the '<', or to the end of the text when there is
        // none, which also makes the mailbox invalid.
        addr = mString.substr(lt + 1, gt == DwString::npos ? DwString::npos : gt - lt - 1);
        size_t colon = addr.rfind(':');
        // Example: `<@a,@b:j@x>` keeps `j@x`; everything up to the last ':' is dropped.
        if (addr[0] == '@' && colon != DwString::npos)  // an old source route
            addr = addr.substr(colon + 1);
        mIsValid = gt != DwString::npos;
    } else {
        DwString comment;
        // Without angle brackets the first comment becomes the display name: `j@x (John)` gives
        // name `John`, local part `j` and domain `x`. The mailbox is valid when any text remains.
        addr = stripComments(mString, comment);
        mFullName = phraseText(comment);
        mIsValid = !addr.empty();
    }
    addr.Trim();
    size_t at = DwString::npos;
    bool quoted = false;
    // The split is at the last '@' outside quotes, so `"a@b"@x` gives local part `"a@b"` and
    // domain `x`; with no '@' the whole address is the local part and the domain stays empty.
    for (size_t i = 0; i < addr.size(); ++i) {
        if (addr[i] == '"')
            quoted = !quoted;
        else if (addr[i] == '@' && !quoted)
            at = i;
    }
    if (at == DwString::npos) {
        mLocalPart = addr;
    } else {
        mLocalPart = addr.substr(0, at);
        mDomain = addr.substr(at + 1);
        mLocalPart.Trim();
        mDomain.Trim();
    }
}

void DwMailbox::Assemble()
{
    // mString is rebuilt only while mIsModified is set; otherwise the parsed text is kept as it
    // was.
    if (!mIsModified)
        return;
    DwString out;
    // With neither a local part nor a domain, only the display name is written, quoted as needed.
    if (mLocalPart.empty() && mDomain.empty()) {
        out = quotePhrase(mFullName);
    } else {
        DwString addr(mLocalPart);
        if (!mDomain.empty()) {
            addr += '@';
            addr += mDomain;
        }
        // Without a display name the bare address is written (`j` and `x` give `j@x`); with one,
        // the form `name <j@x>` is used, the name going through quotePhrase.
        if (mFullName.empty()) {
            out = addr;
        } else {
            out = quotePhrase(mFullName);
            out += " <";
            out += addr;
            out += '>';
        }
    }
    mString = out;
    mIsModified = false;
}

std::unique_ptr<DwMessageComponent> DwMailbox::Clone() const
{
    return std::make_unique<DwMailbox>(*this);
}

void DwMailbox::SetFullName(const DwString &name)
{
    // The name is stored as given; quoting happens in Assemble, and line breaks are not dropped
    // here as they are for the local part and the domain.
    mFullName = name;
    SetModified();
}

void DwMailbox::SetLocalPart(const DwString &local)
{
    mLocalPart = DropLineBreaks(local);
    SetModified();
}

void DwMailbox::SetDomain(const DwString &domain)
{
    mDomain = DropLineBreaks(domain);
    SetModified();
}

// -------------------------------------------------------------- DwMailboxList

DwMailboxList::DwMailboxList(const DwString &text, DwMessageComponent *parent)
    : DwFieldBody(kCidMailboxList, text, parent)
{}

// Each mailbox is copied and given the new list as its parent, so the copies do not point back to
// the source list.
DwMailboxList::DwMailboxList(const DwMailboxList &other) : DwFieldBody(other)
{
    for (const auto &m : other.mList) {
        mList.push_back(std::make_unique<DwMailbox>(*m));
        mList.back()->SetParent(this);
    }
}

void DwMailboxList::Parse()
{
    mList.clear();
    // Every piece becomes a mailbox, even one that looks like a group; groups are told apart only
    // where NewAddress is used, in DwAddressList::Parse.
    for (const DwString &piece : splitList(mString)) {
        auto m = std::make_unique<DwMailbox>(piece, this);
        m->Parse();
        mList.push_back(std::move(m));
    }
}

void DwMailboxList::Assemble()
{
    if (!mIsModified)
        return;
    mString = joinList(mList);
    mIsModified = false;
}

std::unique_ptr<DwMessageComponent> DwMailboxList::Clone() const
{
    return std::make_unique<DwMailboxList>(*this);
}

void DwMailboxList::AddMailbox(std::unique_ptr<DwMailbox> mailbox)
{
    // A null mailbox is ignored; otherwise the list takes ownership and becomes its parent.
    if (!mailbox)
        return;
    mailbox->SetParent(this);
    mList.push_back(std::move(mailbox));
    SetModified();
}

std::unique_ptr<DwMailbox> DwMailboxList::RemoveMailboxAt(int i)
{
    // An out-of-range index returns null and leaves the list unchanged; a removed mailbox goes to
    // the caller with no parent.
    if (i < 0 || static_cast<size_t>(i) >= mList.size())
        return nullptr;
    auto m = std::move(mList[static_cast<size_t>(i)]);
    mList.erase(mList.begin() + i);
    m->SetParent(nullptr);
    SetModified();
    return m;
}

void DwMailboxList::DeleteAll()
{
    mList.clear();
    SetModified();
}

// -------------------------------------------------------------------- DwGroup

DwGroup::DwGroup(const DwString &text, DwMessageComponent *parent)
    : DwAddress(kCidGroup, text, parent), mMailboxes(std::make_unique<DwMailboxList>(DwString(), this))
{}

// The member list is copied deeply and its parent is set to this group rather than to the source
// group.
DwGroup::DwGroup(const DwGroup &other)
    : DwAddress(other), mGroupName(other.mGroupName),
      mMailboxes(std::make_unique<DwMailboxList>(*other.mMailboxes))
{
    mMailboxes->SetParent(this);
}

void DwGroup::Parse()
{
    // Without a top-level ':' the whole text is taken as the name, the member list is emptied and
    // the group is invalid.
    size_t colon = topLevel(mString, ':');
    if (colon == DwString::npos) {
        mGroupName = phraseText(mString);
        mMailboxes = std::make_unique<DwMailboxList>(DwString(), this);
        mIsValid = false;
        return;
    }
    // The name is the text before the first top-level ':' and the members run up to the last ';'.
    // Example: `Team: a@x, b@y;` gives name `Team` and two mailboxes. A missing ';' marks the
    // group invalid, but its members are still parsed.
    mGroupName = phraseText(mString.substr(0, colon));
    DwString members = mString.substr(colon + 1);
    size_t semi = members.rfind(';');
    mIsValid = semi != DwString::npos;
    if (semi != DwString::npos)
        members.truncate(semi);
    members.Trim();
    mMailboxes = std::make_unique<DwMailboxList>(members, this);
    mMailboxes->Parse();
}

void DwGroup::Assemble()
{
    if (!mIsModified)
        return;
    // Members are assembled first. An empty list gives `Team:;`, otherwise the result is `Team:
    // a@x, b@y;`.
    mMailboxes->Assemble();
    DwString out = quotePhrase(mGroupName);
    out += ':';
    if (!mMailboxes->AsString().empty()) {
        out += ' ';
        out += mMailboxes->AsString();
    }
    out += ';';
    mString = out;
    mIsModified = false;
}

std::unique_ptr<DwMessageComponent> DwGroup::Clone() const
{
    return std::make_unique<DwGroup>(*this);
}

void DwGroup::SetGroupName(const DwString &name)
{
    mGroupName = name;
    SetModified();
}

// -------------------------------------------------------------- DwAddressList

DwAddressList::DwAddressList(const DwString &text, DwMessageComponent *parent)
    : DwFieldBody(kCidAddressList, text, parent)
{}

// Clone returns a DwMessageComponent. DwMailbox::Clone and DwGroup::Clone return copies of their
// own class, which is why the cast back to DwAddress holds for them.
DwAddressList::DwAddressList(const DwAddressList &other) : DwFieldBody(other)
{
    for (const auto &a : other.mList) {
        std::unique_ptr<DwMessageComponent> c = a->Clone();
        mList.emplace_back(static_cast<DwAddress *>(c.release()));
        mList.back()->SetParent(this);
    }
}

void DwAddressList::Parse()
{
    mList.clear();
    // NewAddress decides for each piece whether it is a mailbox or a group, and parses it.
    for (const DwString &piece : splitList(mString))
        mList.push_back(DwAddress::NewAddress(piece, this));
}

void DwAddressList::Assemble()
{
    if (!mIsModified)
        return;
    mString = joinList(mList);
    mIsModified = false;
}

std::unique_ptr<DwMessageComponent> DwAddressList::Clone() const
{
    return std::make_unique<DwAddressList>(*this);
}

void DwAddressList::AddAddress(std::unique_ptr<DwAddress> address)
{
    if (!address)
        return;
    address->SetParent(this);
    mList.push_back(std::move(address));
    SetModified();
}

// An out-of-range index returns null with no change; otherwise ownership passes to the caller and
// the parent link is cleared.
std::unique_ptr<DwAddress> DwAddressList::RemoveAddressAt(int i)
{
    if (i < 0 || static_cast<size_t>(i) >= mList.size())
        return nullptr;
    auto a = std::move(mList[static_cast<size_t>(i)]);
    mList.erase(mList.begin() + i);
    a->SetParent(nullptr);
    SetModified();
    return a;
}

void DwAddressList::DeleteAll()
{
    mList.clear();
    SetModified();
}

}  // namespace mimekit
