/* DwEntity - parsing and assembly of entities, header blocks, fields and
 * bodies (the rules are in DwEntity.h).
 *
 * Every child is a view of its parent's text, so parsing copies nothing;
 * assembly rebuilds only what was marked modified.  Multipart nesting past
 * kMaxDepth levels is left as unsplit text, so hostile mail cannot exhaust
 * the stack. */
#include "mimekit/DwEntity.h"

#include <cstring>
#include <stdexcept>

#include "MimeText.h"

namespace mimekit {

using namespace mimetext;

namespace {

// Bodies nested deeper than this, as counted by bodyDepth over the parent chain, keep their text
// unsplit. DwBody::Parse stops before it builds parts or an enclosed message, so the mutual
// recursion between DwBody::Parse and DwEntity::Parse is bounded.
const int kMaxDepth = 64;

/* lineEnd - position just after the line that starts at pos. */
size_t lineEnd(const DwString &s, size_t pos)
{
    // When no newline is left, the line runs to the end of the text. For example, "ab\ncd" from 0
    // gives 3, and "cd" from 0 gives 2.
    size_t nl = s.find('\n', pos);
    return nl == DwString::npos ? s.size() : nl + 1;
}

/* contentEnd - end of a line's content (its CR LF or LF excluded). */
size_t contentEnd(const DwString &s, size_t pos, size_t end)
{
    // Strips one trailing LF and then at most one CR before it. "x\r\n" yields content "x", while
    // a line "x\r" with no LF keeps its CR.
    if (end > pos && s[end - 1] == '\n') {
        --end;
        if (end > pos && s[end - 1] == '\r')
            --end;
    }
    return end;
}

/* isFieldLine - printable name characters up to a colon. */
bool isFieldLine(const DwString &s, size_t pos, size_t end)
{
    // The first colon decides. In "Subject: hi" every byte before ':' lies in 0x21..0x7e, so it is
    // a field. "Bad Name: x" fails at the space, and a line with no colon reaches its line end
    // (below 0x21) or the end and fails.
    for (size_t i = pos; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ':')
            return true;
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return false;
}

/* headerBlockLength - bytes of the header block at the start of text,
 * its empty line included; a leading "From " line counts when atStart. */
size_t headerBlockLength(const DwString &s, bool atStart = true)
{
    // Walks line by line and stops at the first line that is none of these: a field start, a
    // continuation (leading SP or TAB), or a "From " line, which counts only as the very first
    // line. The returned length excludes that line, so the body begins there.
    size_t pos = 0, n = s.size();
    bool first = atStart;
    while (pos < n) {
        size_t end = lineEnd(s, pos);
        size_t cend = contentEnd(s, pos, end);
        // A line holding only LF or CR LF ends the block and is counted in its length.
        if (cend == pos && end > pos && s[end - 1] == '\n')
            return end;  // the empty line
        char c = s[pos];
        bool ok = c == ' ' || c == '\t' || (first && s.view().substr(pos, 5) == "From ") ||
                  isFieldLine(s, pos, cend);
        if (!ok)
            return pos;
        pos = end;
        first = false;
    }
    // Text made only of header lines, with no empty line, yields its whole size, so the body is
    // empty.
    return n;
}

/* guardValue - a field value that cannot start a new field: NUL dropped,
 * a line break not followed by SP or TAB gets a space, line breaks at the
 * end dropped. */
DwString guardValue(const DwString &v)
{
    size_t n = v.size();
    // Trailing CR and LF bytes are dropped first, because DwField::Assemble appends the field's
    // own line end.
    while (n > 0 && (v[n - 1] == '\r' || v[n - 1] == '\n'))
        --n;
    // Fast path: with no NUL and every inner line break already followed by SP or TAB, the trimmed
    // value is returned without rebuilding.
    bool clean = v.find('\0') == DwString::npos;
    for (size_t i = 0; i < n && clean; ++i) {
        // A CR counts as a break only when no LF follows it, so a CR LF pair is judged once, at
        // its LF.
        if (v[i] == '\n' || (v[i] == '\r' && v[i + 1] != '\n')) {
            char next = v[i + 1];
            if (next != ' ' && next != '\t')
                clean = false;
        }
    }
    if (clean)
        return v.substr(0, n);
    DwString out;
    for (size_t i = 0; i < n; ++i) {
        char c = v[i];
        if (c == '\0')
            continue;
        out += c;
        // For example, "a\nb" becomes "a\n b", so the second line reads back as folding and not as
        // the start of a field.
        if (c == '\n' || (c == '\r' && v[i + 1] != '\n')) {
            char next = i + 1 < n ? v[i + 1] : ' ';
            if (next != ' ' && next != '\t')
                out += ' ';
        }
    }
    return out;
}

/* fieldNameChars - printable characters other than ":". */
DwString fieldNameChars(const DwString &name)
{
    // Keeps only bytes in 0x21..0x7e other than ':'. For example, "X Foo:" becomes "XFoo", and the
    // result is empty when the name has none.
    DwString out;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c > 0x20 && c < 0x7f && c != ':')
            out += static_cast<char>(c);
    }
    return out;
}

/* isEntity - whether a node is a message or a body part. */
bool isEntity(const DwMessageComponent *n)
{
    // DwBody checks this before casting its parent to DwEntity, so a body with no parent or with
    // another kind of parent is never cast.
    return n && (n->ClassId() == DwMessageComponent::kCidMessage ||
                 n->ClassId() == DwMessageComponent::kCidBodyPart ||
                 n->ClassId() == DwMessageComponent::kCidEntity);
}

/* bodyDepth - how many bodies lie above this one. */
int bodyDepth(const DwMessageComponent *n)
{
    // Counts every body from n up to the root, n included when it is a body. The body of a
    // top-level message gives 1.
    int d = 0;
    for (; n; n = n->Parent())
        if (n->ClassId() == DwMessageComponent::kCidBody)
            ++d;
    return d;
}

}  // namespace

// -------------------------------------------------------------------- DwField

DwField::DwField(const DwString &text, DwMessageComponent *parent)
    : DwMessageComponent(kCidField, text, parent), mAfterColon(" "),
      mFieldBody(std::make_unique<DwText>(DwString(), this))
{}

// The field body is deep-copied through its virtual Clone so its concrete kind (media type,
// address list, text) carries over. It is then reparented to the copy.
DwField::DwField(const DwField &other)
    : DwMessageComponent(other), mFieldNameStr(other.mFieldNameStr), mRawName(other.mRawName),
      mAfterColon(other.mAfterColon), mLineEnd(other.mLineEnd)
{
    // Clone returns a DwMessageComponent. The downcast relies on each field body's Clone returning
    // an object of its own type.
    mFieldBody.reset(static_cast<DwFieldBody *>(other.mFieldBody->Clone().release()));
    mFieldBody->SetParent(this);
}

DwField &DwField::operator=(const DwField &other)
{
    if (this != &other) {
        DwMessageComponent::operator=(other);
        mFieldNameStr = other.mFieldNameStr;
        mRawName = other.mRawName;
        mAfterColon = other.mAfterColon;
        mLineEnd = other.mLineEnd;
        mFieldBody.reset(static_cast<DwFieldBody *>(other.mFieldBody->Clone().release()));
        mFieldBody->SetParent(this);
    }
    return *this;
}

std::unique_ptr<DwMessageComponent> DwField::Clone() const
{
    return std::make_unique<DwField>(*this);
}

// Parses the text at once, unlike NewMessage and NewBodyPart. Only named fields are checked
// against guardValue; a nameless line is kept whole.
std::unique_ptr<DwField> DwField::NewField(const DwString &text, DwMessageComponent *parent)
{
    auto f = std::make_unique<DwField>(text, parent);
    f->Parse();
    if (!f->mFieldNameStr.empty() && guardValue(f->FieldBodyStr()) != f->FieldBodyStr())
        f->mIsModified = true;  // text handed in with a bare line break or NUL: rebuild it guarded
    return f;
}

// Splits one field's text, possibly folded over several lines, into four parts: raw name, white
// space after the colon, value and trailing line end. Assemble can then rebuild the same bytes.
// The value goes to the typed body chosen by CreateFieldBody.
void DwField::Parse()
{
    const DwString &s = mString;
    size_t n = s.size();
    size_t cend = contentEnd(s, 0, n);
    // The line end is kept as found (CR LF, LF or nothing), and Assemble reuses it.
    mLineEnd = s.substr(cend);
    mFieldNameStr.clear();
    mRawName.clear();
    mAfterColon.clear();
    size_t colon = s.find(':');
    // The colon must lie inside the content with only name bytes before it. Otherwise the whole
    // text becomes a nameless field, as happens for a "From " line or a stray continuation.
    bool named = colon != DwString::npos && colon < cend && isFieldLine(s, 0, cend);
    DwString value;
    if (named) {
        // mRawName keeps the exact spelling for output. The trimmed mFieldNameStr is used for
        // lookups and for choosing the body type.
        mRawName = s.substr(0, colon);
        mFieldNameStr = mRawName;
        mFieldNameStr.Trim();
        size_t v = colon + 1;
        // For example, "Subject:  hi\n" gives mAfterColon "  ", value "hi" and mLineEnd "\n".
        // Inner folding stays in the value.
        while (v < cend && (s[v] == ' ' || s[v] == '\t'))
            ++v;
        mAfterColon = s.substr(colon + 1, v - colon - 1);
        value = s.substr(v, cend - v);
    } else {
        value = s.substr(0, cend);  // a line that is no field, kept whole
    }
    mFieldBody = CreateFieldBody(mFieldNameStr, value, this);
    mFieldBody->Parse();
    // A fresh body was just built from the text, so any earlier edits are gone and the field is
    // unmodified.
    mIsModified = false;
}

// An unmodified field keeps its parsed bytes exactly. Only after a change is the text rebuilt from
// its parts.
void DwField::Assemble()
{
    if (!mIsModified)
        return;
    mFieldBody->Assemble();
    DwString out;
    // A nameless field, that is a kept non-field line, is written back as its body text alone,
    // without guardValue.
    if (mFieldNameStr.empty() && mRawName.empty()) {
        out = mFieldBody->AsString();
    } else {
        // The raw spelling is preferred. After SetFieldNameStr the two are equal.
        out = mRawName.empty() ? mFieldNameStr : mRawName;
        out += ':';
        out += mAfterColon;
        out += guardValue(mFieldBody->AsString());
    }
    // A field that ended without a line end, or was built in code, gets LF.
    out += mLineEnd.empty() ? DwString("\n") : mLineEnd;
    mString = out;
    mIsModified = false;
}

// A new name can mean a new body type, so the current body text is reparsed under it. For example,
// renaming a field to "To" turns a DwText body into a DwAddressList.
void DwField::SetFieldNameStr(const DwString &name)
{
    mFieldNameStr = fieldNameChars(name);
    mRawName = mFieldNameStr;
    // Parse clears mAfterColon, so a parsed nameless field that gets a name here receives the
    // usual single space.
    if (mAfterColon.empty())
        mAfterColon = " ";
    DwString text = mFieldBody->AsString();
    mFieldBody = CreateFieldBody(mFieldNameStr, text, this);
    mFieldBody->Parse();
    SetModified();
}

const DwString &DwField::FieldBodyStr() const
{
    return mFieldBody->AsString();
}

// Replaces the body's text and reparses it. This method sets no modified flag on the field itself.
void DwField::SetFieldBodyStr(const DwString &value)
{
    mFieldBody->FromString(value);
    mFieldBody->Parse();
}

// Names are matched case-insensitively. Any other name, including the empty name of a nameless
// line, gets plain DwText.
std::unique_ptr<DwFieldBody> DwField::CreateFieldBody(const DwString &name, const DwString &text,
                                                      DwMessageComponent *parent)
{
    static const char *const addressLists[] = {"to",        "cc",        "bcc",        "reply-to",
                                               "resent-to", "resent-cc", "resent-bcc", "resent-reply-to"};
    static const char *const mailboxLists[] = {"from", "resent-from"};
    static const char *const mailboxes[] = {"sender", "resent-sender", "return-path"};
    if (DwStrcasecmp(name, "content-type") == 0)
        return std::make_unique<DwMediaType>(text, parent);
    if (DwStrcasecmp(name, "content-transfer-encoding") == 0)
        return std::make_unique<DwMechanism>(text, parent);
    if (DwStrcasecmp(name, "content-disposition") == 0)
        return std::make_unique<DwDispositionType>(text, parent);
    for (const char *n : addressLists)
        if (DwStrcasecmp(name, n) == 0)
            return std::make_unique<DwAddressList>(text, parent);
    for (const char *n : mailboxLists)
        if (DwStrcasecmp(name, n) == 0)
            return std::make_unique<DwMailboxList>(text, parent);
    for (const char *n : mailboxes)
        if (DwStrcasecmp(name, n) == 0)
            return std::make_unique<DwMailbox>(text, parent);
    return std::make_unique<DwText>(text, parent);
}

// ------------------------------------------------------------------ DwHeaders

DwHeaders::DwHeaders(const DwString &text, DwMessageComponent *parent)
    : DwMessageComponent(kCidHeaders, text, parent)
{}

// Each field is deep-copied and reparented, so the copy shares no field with other.
DwHeaders::DwHeaders(const DwHeaders &other)
    : DwMessageComponent(other), mSeparator(other.mSeparator), mParsed(other.mParsed)
{
    for (const auto &f : other.mFields) {
        mFields.push_back(std::make_unique<DwField>(*f));
        mFields.back()->SetParent(this);
    }
}

DwHeaders &DwHeaders::operator=(const DwHeaders &other)
{
    if (this != &other) {
        DwMessageComponent::operator=(other);
        mSeparator = other.mSeparator;
        mParsed = other.mParsed;
        mFields.clear();
        for (const auto &f : other.mFields) {
            mFields.push_back(std::make_unique<DwField>(*f));
            mFields.back()->SetParent(this);
        }
    }
    return *this;
}

std::unique_ptr<DwMessageComponent> DwHeaders::Clone() const
{
    return std::make_unique<DwHeaders>(*this);
}

// A field runs from its first line up to the next field start, the empty line, or the end.
// Continuation lines therefore join the field before them.
void DwHeaders::Parse()
{
    mFields.clear();
    mSeparator.clear();
    const DwString &s = mString;
    size_t pos = 0, n = s.size();
    size_t fieldStart = DwString::npos;
    bool first = true;
    // flush turns the open range [fieldStart, end) into a parsed DwField and closes it. With no
    // open range it does nothing.
    auto flush = [&](size_t end) {
        if (fieldStart != DwString::npos) {
            mFields.push_back(std::make_unique<DwField>(s.substr(fieldStart, end - fieldStart), this));
            mFields.back()->Parse();
        }
        fieldStart = DwString::npos;
    };
    while (pos < n) {
        size_t end = lineEnd(s, pos);
        size_t cend = contentEnd(s, pos, end);
        // The empty line's exact bytes go to mSeparator, so Assemble restores LF or CR LF as read.
        if (cend == pos && s[end - 1] == '\n') {
            flush(pos);
            mSeparator = s.substr(pos, end - pos);
            pos = end;
            break;
        }
        char c = s[pos];
        // A continuation with no open field starts a range of its own, which becomes a nameless
        // field.
        if (c == ' ' || c == '\t') {
            if (fieldStart == DwString::npos)
                fieldStart = pos;  // a continuation with no field before it
        } else if (first && s.view().substr(pos, 5) == "From ") {
            flush(pos);
            fieldStart = pos;
            flush(end);
        } else if (isFieldLine(s, pos, cend)) {
            flush(pos);
            fieldStart = pos;
        } else {
            break;  // not ours: the entity gave us too much; keep it as a field
        }
        pos = end;
        first = false;
    }
    // Closes the last open field when the loop ended at a non-field line or at the end of text.
    // After the empty line nothing is open.
    flush(pos);
    if (pos < n)  // text past the block (only when handed such text directly)
        mFields.push_back(DwField::NewField(s.substr(pos), this));
    mParsed = true;
    mIsModified = false;
}

// Fields are concatenated in order and each is assembled first. An unmodified block keeps its
// parsed text as is.
void DwHeaders::Assemble()
{
    if (!mIsModified)
        return;
    DwString out;
    DwString separator = (mSeparator.empty() && !mParsed) ? DwString("\n") : mSeparator;
    for (size_t i = 0; i < mFields.size(); ++i) {
        mFields[i]->Assemble();
        out += mFields[i]->AsString();
        // A field without a line end (the text ended there) gets one only
        // when something follows it.
        bool last = i + 1 == mFields.size() && separator.empty();
        if (!last && (out.empty() || out[out.size() - 1] != '\n'))
            out += '\n';
    }
    // A block read from text keeps what it had, even no empty line (the
    // entity adds one when the body needs it); a new block gets one.
    out += separator;
    mString = out;
    mIsModified = false;
}

// Nameless fields are skipped. The count covers only named fields, the same sequence FieldAt
// indexes.
int DwHeaders::NumFields() const
{
    int count = 0;
    for (const auto &f : mFields)
        if (!f->FieldNameStr().empty())
            ++count;
    return count;
}

// i counts named fields only. A negative or too large index throws std::out_of_range.
DwField &DwHeaders::FieldAt(int i)
{
    int seen = 0;
    for (const auto &f : mFields)
        if (!f->FieldNameStr().empty() && seen++ == i)
            return *f;
    throw std::out_of_range("DwHeaders::FieldAt");
}

// Returns the first field with the name, ignoring case; later duplicates are reachable only
// through FieldAt. A null or empty name gives null, which also keeps nameless fields from
// matching.
DwField *DwHeaders::FindField(const char *name) const
{
    if (!name || !*name)
        return nullptr;
    for (const auto &f : mFields)
        if (DwStrcasecmp(f->FieldNameStr(), name) == 0)
            return f.get();
    return nullptr;
}

// A missing field is created and appended, so asking for an absent name changes the header block.
DwFieldBody &DwHeaders::FieldBody(const DwString &name)
{
    DwField *f = FindField(name.c_str());
    if (!f) {
        auto field = std::make_unique<DwField>();
        field->SetFieldNameStr(name);
        f = field.get();
        AddField(std::move(field));
    }
    return f->FieldBody();
}

void DwHeaders::AddField(std::unique_ptr<DwField> field)
{
    AddFieldAt(static_cast<int>(mFields.size()), std::move(field));
}

// A null field changes nothing. An out-of-range index, negative included, appends. The block takes
// ownership and becomes the parent.
void DwHeaders::AddFieldAt(int i, std::unique_ptr<DwField> field)
{
    if (!field)
        return;
    field->SetParent(this);
    if (i < 0 || static_cast<size_t>(i) > mFields.size())
        i = static_cast<int>(mFields.size());
    mFields.insert(mFields.begin() + i, std::move(field));
    SetModified();
}

// Fields are matched by address. A field not in the block gives null and leaves the block
// unmodified. The caller receives ownership and the field has no parent.
std::unique_ptr<DwField> DwHeaders::RemoveField(DwField *field)
{
    for (size_t i = 0; i < mFields.size(); ++i) {
        if (mFields[i].get() == field) {
            std::unique_ptr<DwField> f = std::move(mFields[i]);
            mFields.erase(mFields.begin() + static_cast<long>(i));
            f->SetParent(nullptr);
            SetModified();
            return f;
        }
    }
    return nullptr;
}

void DwHeaders::DeleteAllFields()
{
    mFields.clear();
    SetModified();
}

// --------------------------------------------------------------------- DwBody

DwBody::DwBody(const DwString &text, DwMessageComponent *parent) : DwMessageComponent(kCidBody, text, parent)
{}

// Parts and any enclosed message are deep-copied and reparented. Preamble, stored delimiters and
// epilogue are copied as text, so an unmodified copy assembles to the same bytes.
DwBody::DwBody(const DwBody &other)
    : DwMessageComponent(other), mPreamble(other.mPreamble), mCloseDelimiter(other.mCloseDelimiter),
      mEpilogue(other.mEpilogue), mParsedBoundary(other.mParsedBoundary), mOwnBoundary(other.mOwnBoundary),
      mIsMultipart(other.mIsMultipart), mCloseMissing(other.mCloseMissing)
{
    for (const auto &slot : other.mParts) {
        PartSlot copy{slot.delimiter, std::make_unique<DwBodyPart>(*slot.part)};
        copy.part->SetParent(this);
        mParts.push_back(std::move(copy));
    }
    if (other.mMessage) {
        mMessage = std::make_unique<DwMessage>(*other.mMessage);
        mMessage->SetParent(this);
    }
}

// The full deep copy is built first by the copy constructor, then its parts and message are moved
// in.
DwBody &DwBody::operator=(const DwBody &other)
{
    if (this != &other) {
        DwBody copy(other);
        DwMessageComponent::operator=(other);
        mParts = std::move(copy.mParts);
        // Moved parts still name the temporary as parent, so each is reparented before the
        // temporary is destroyed.
        for (auto &slot : mParts)
            slot.part->SetParent(this);
        mMessage = std::move(copy.mMessage);
        if (mMessage)
            mMessage->SetParent(this);
        mPreamble = other.mPreamble;
        mCloseDelimiter = other.mCloseDelimiter;
        mEpilogue = other.mEpilogue;
        mParsedBoundary = other.mParsedBoundary;
        mOwnBoundary = other.mOwnBoundary;
        mIsMultipart = other.mIsMultipart;
        mCloseMissing = other.mCloseMissing;
    }
    return *this;
}

DwBody::~DwBody() = default;

std::unique_ptr<DwMessageComponent> DwBody::Clone() const
{
    return std::make_unique<DwBody>(*this);
}

// Resets all parse state, then reads the parent entity's Content-Type. The text becomes a list of
// parts, an enclosed message, or stays plain data held only in mString.
void DwBody::Parse()
{
    mParts.clear();
    mMessage.reset();
    mPreamble.clear();
    mCloseDelimiter.clear();
    mEpilogue.clear();
    mParsedBoundary.clear();
    mIsMultipart = false;
    mCloseMissing = false;
    mIsModified = false;
    // With no entity parent there is no Content-Type to read, so the body stays plain text.
    if (!isEntity(mParent))
        return;
    DwEntity &entity = static_cast<DwEntity &>(*mParent);
    DwHeaders &headers = entity.Headers();
    bool multipart = false, message = false;
    DwString boundary;
    if (headers.HasContentType()) {
        DwMediaType &mt = headers.ContentType();
        // A type with an empty subtype is treated as neither multipart nor message.
        if (!mt.SubtypeStr().empty()) {
            if (mt.Type() == DwMime::kTypeMultipart) {
                boundary = mt.Boundary();
                boundary.Trim();
                // A multipart type with an empty boundary stays plain text, since there is no
                // delimiter to search for.
                multipart = !boundary.empty();
            } else if (mt.Type() == DwMime::kTypeMessage && DwStrcasecmp(mt.SubtypeStr(), "rfc822") == 0) {
                message = true;
            }
        }
    } else if (entity.ClassId() == kCidBodyPart && entity.Parent() && isEntity(entity.Parent()->Parent())) {
        // A part of a digest without its own type is a message.
        DwHeaders &outer = static_cast<DwEntity *>(entity.Parent()->Parent())->Headers();
        // The grandparent is the digest entity: part, then its body, then the entity. Only body
        // parts with no Content-Type field of their own take this default.
        if (outer.HasContentType() && outer.ContentType().Type() == DwMime::kTypeMultipart &&
            DwStrcasecmp(outer.ContentType().SubtypeStr(), "digest") == 0)
            message = true;
    }
    // Checked after the type is read but before any child is built. At the cap the body keeps its
    // text and no deeper Parse runs.
    if (bodyDepth(this) > kMaxDepth)
        return;
    if (message) {
        // The whole body text becomes one enclosed DwMessage, parsed at once.
        mMessage = std::make_unique<DwMessage>(mString, this);
        mMessage->Parse();
        return;
    }
    if (!multipart)
        return;

    const DwString &s = mString;
    size_t n = s.size();
    // For example, boundary "xyz" makes the search string "--xyz".
    DwString dash = "--" + boundary;
    struct Delim {
        size_t start, end;
        bool close;
    };
    std::vector<Delim> delims;
    size_t from = 0, prevEnd = 0;
    // A match counts only if it is at a line start, followed by an optional "--", optional SP or
    // TAB, and then a line end or the end of text. Other matches are skipped by resuming one byte
    // later.
    while ((from = s.find(dash, from)) != DwString::npos) {
        size_t p = from;
        from = p + 1;
        // For example, "x--xyz" in the middle of a line is part content, not a delimiter.
        if (p > 0 && s[p - 1] != '\n')
            continue;
        size_t q = p + dash.size();
        // "--xyz--\r\n" is a close delimiter. "--xyzzy" fails the line-end test below and is
        // skipped.
        bool close = q + 1 < n && s[q] == '-' && s[q + 1] == '-';
        if (close)
            q += 2;
        while (q < n && (s[q] == ' ' || s[q] == '\t'))
            ++q;
        if (q < n && !(s[q] == '\n' || (s[q] == '\r' && q + 1 < n && s[q + 1] == '\n')))
            continue;
        size_t end = q < n ? lineEnd(s, q) : n;
        size_t start = p;
        if (p > prevEnd)  // the line end before the delimiter is the delimiter's
            start = (p >= 2 && s[p - 2] == '\r' && p - 2 >= prevEnd) ? p - 2 : p - 1;
        delims.push_back({start, end, close});
        prevEnd = end;
        // The search resumes after the delimiter line and stops at the first close delimiter.
        // Later "--xyz" lines fall into the epilogue.
        from = end;
        if (close)
            break;
    }
    if (delims.empty())
        return;  // no delimiter: the body stays text
    mIsMultipart = true;
    // With no close delimiter the last part runs to the end of text. Assemble does not invent one
    // while the boundary is unchanged.
    mCloseMissing = !delims.back().close;
    mParsedBoundary = boundary;
    // Everything before the first delimiter's start, including the line end it owns, is the
    // preamble.
    mPreamble = s.substr(0, delims[0].start);
    for (size_t i = 0; i < delims.size(); ++i) {
        const Delim &d = delims[i];
        if (d.close) {
            mCloseDelimiter = s.substr(d.start, d.end - d.start);
            mEpilogue = s.substr(d.end);
            break;
        }
        // A part runs from just after its delimiter line to the start of the next delimiter, or to
        // the end of text when the close is missing.
        size_t partEnd = i + 1 < delims.size() ? delims[i + 1].start : n;
        // Each part keeps its delimiter bytes so an unchanged boundary reassembles them exactly.
        PartSlot slot{s.substr(d.start, d.end - d.start),
                      std::make_unique<DwBodyPart>(s.substr(d.end, partEnd - d.end), this)};
        slot.part->Parse();
        mParts.push_back(std::move(slot));
    }
}

// Prefers the trimmed boundary of the parent's Content-Type. Only without one does it make a
// random boundary and keep it in mOwnBoundary, so repeated calls agree.
DwString DwBody::CurrentBoundary()
{
    if (isEntity(mParent)) {
        DwHeaders &h = static_cast<DwEntity *>(mParent)->Headers();
        if (h.HasContentType()) {
            DwString b = h.ContentType().Boundary();
            b.Trim();
            if (!b.empty())
                return b;
        }
    }
    if (mOwnBoundary.empty()) {
        // A scratch media type serves only to generate the boundary string.
        DwMediaType mt;
        mt.CreateBoundary();
        mOwnBoundary = mt.Boundary();
    }
    return mOwnBoundary;
}

// An enclosed message supplies the body text. A multipart is rebuilt from preamble, delimiters,
// parts, close delimiter and epilogue. Plain data keeps mString as is.
void DwBody::Assemble()
{
    if (!mIsModified)
        return;
    if (mMessage) {
        mMessage->Assemble();
        mString = mMessage->AsString();
    } else if (mIsMultipart) {
        DwString b = CurrentBoundary();
        // When the header's boundary differs from the parsed one, every stored delimiter is stale,
        // and each is written fresh.
        bool rewrite = b != mParsedBoundary;
        DwString out = mPreamble;
        for (auto &slot : mParts) {
            slot.part->Assemble();
            // A part added in code has an empty stored delimiter, so it gets a fresh one even
            // while the others are reused.
            if (!rewrite && !slot.delimiter.empty()) {
                out += slot.delimiter;
            } else {
                // The line end before a delimiter belongs to the delimiter, so a fresh one starts
                // with LF except at the very start. For example, part text "hi" is followed by
                // "\n--xyz\n".
                out += out.empty() ? "--" : "\n--";
                out += b;
                out += '\n';
            }
            out += slot.part->AsString();
        }
        // There are three cases: the parsed close delimiter is reused, nothing is written when the
        // text had none, or a fresh "--b--" line is written.
        if (!rewrite && !mCloseDelimiter.empty()) {
            out += mCloseDelimiter;
        } else if (!rewrite && mCloseMissing) {
            // The text had no close delimiter; none is made up for it.
        } else {
            out += out.empty() ? "--" : "\n--";
            out += b;
            out += "--\n";
        }
        out += mEpilogue;
        mString = out;
        if (rewrite) {
            // The delimiters now written are the ones a later change keeps.
            mParsedBoundary = b;
            mCloseDelimiter.clear();
            mCloseMissing = false;
            for (auto &slot : mParts)
                slot.delimiter.clear();
        }
    }
    mIsModified = false;
}

// Three outcomes. With no entity parent the text becomes the preamble. An entity already typed
// multipart keeps its text as preamble and gets a boundary if needed. Otherwise the old content
// moves into a new first part. Once multipart, further calls do nothing.
void DwBody::MakeMultipart()
{
    if (mIsMultipart)
        return;
    mIsMultipart = true;
    mParsedBoundary.clear();
    mCloseDelimiter.clear();
    mEpilogue.clear();
    if (!isEntity(mParent)) {
        mPreamble = mString;
        return;
    }
    DwEntity &entity = static_cast<DwEntity &>(*mParent);
    DwHeaders &headers = entity.Headers();
    if (headers.HasContentType() && headers.ContentType().Type() == DwMime::kTypeMultipart &&
        !headers.ContentType().SubtypeStr().empty()) {
        // Already multipart, but its text had no delimiter: keep that text
        // as the preamble and give the type a boundary if it has none.
        mPreamble = mString;
        DwString b = headers.ContentType().Boundary();
        b.Trim();
        if (b.empty())
            headers.ContentType().CreateBoundary();
        return;
    }
    // Wrap the old content in a first part that takes the Content-* fields.
    auto first = std::make_unique<DwBodyPart>();
    // i advances only when the field stays, because RemoveField shifts the next named field into
    // slot i. Every Content-* field, the type included, moves to the new part.
    for (int i = 0; i < headers.NumFields();) {
        DwField &f = headers.FieldAt(i);
        if (DwStrncasecmp(f.FieldNameStr(), "content-", 8) == 0)
            first->Headers().AddField(headers.RemoveField(&f));
        else
            ++i;
    }
    DwString oldText = mString;
    first->Body().FromString(oldText);
    mMessage.reset();
    mPreamble.clear();
    // The part and its body are marked modified so assembly writes them even though neither came
    // from parsing. Body().Parse reads the Content-* fields just moved into the part's headers.
    first->SetModified();
    first->Body().Parse();
    first->Body().SetModified();
    // The outer entity's type is set to multipart/mixed with a fresh random boundary.
    DwMediaType &mt = headers.ContentType();
    mt.SetType(DwMime::kTypeMultipart);
    mt.SetSubtype(DwMime::kSubtypeMixed);
    mt.CreateBoundary();
    first->SetParent(this);
    // The wrapped part goes in front with no stored delimiter, so Assemble writes a fresh one for
    // it.
    mParts.insert(mParts.begin(), PartSlot{DwString(), std::move(first)});
}

// A null part changes nothing, not even the multipart state. Otherwise the part goes after all
// existing parts.
void DwBody::AddBodyPart(std::unique_ptr<DwBodyPart> part)
{
    if (!part)
        return;
    MakeMultipart();  // the old content, wrapped, stays in front
    InsertBodyPartAt(NumBodyParts(), std::move(part));
}

// An out-of-range index, negative included, appends. The inserted part has no stored delimiter, so
// Assemble writes one for it.
void DwBody::InsertBodyPartAt(int i, std::unique_ptr<DwBodyPart> part)
{
    if (!part)
        return;
    MakeMultipart();
    if (i < 0 || static_cast<size_t>(i) > mParts.size())
        i = static_cast<int>(mParts.size());
    part->SetParent(this);
    mParts.insert(mParts.begin() + i, PartSlot{DwString(), std::move(part)});
    SetModified();
}

// A bad index gives null and leaves the body unchanged. The removed part is returned with no
// parent.
std::unique_ptr<DwBodyPart> DwBody::RemoveBodyPartAt(int i)
{
    if (i < 0 || static_cast<size_t>(i) >= mParts.size())
        return nullptr;
    std::unique_ptr<DwBodyPart> p = std::move(mParts[static_cast<size_t>(i)].part);
    mParts.erase(mParts.begin() + i);
    p->SetParent(nullptr);
    SetModified();
    return p;
}

// A bad index or a null part gives null and changes nothing. The replaced part keeps its slot's
// stored delimiter.
std::unique_ptr<DwBodyPart> DwBody::ReplaceBodyPartAt(int i, std::unique_ptr<DwBodyPart> part)
{
    if (i < 0 || static_cast<size_t>(i) >= mParts.size() || !part)
        return nullptr;
    std::unique_ptr<DwBodyPart> old = std::move(mParts[static_cast<size_t>(i)].part);
    old->SetParent(nullptr);
    part->SetParent(this);
    mParts[static_cast<size_t>(i)].part = std::move(part);
    SetModified();
    return old;
}

void DwBody::DeleteBodyParts()
{
    mParts.clear();
    SetModified();
}

// Replaces any enclosed message. Passing null removes it, and Assemble then follows mIsMultipart.
void DwBody::SetMessage(std::unique_ptr<DwMessage> message)
{
    mMessage = std::move(message);
    if (mMessage)
        mMessage->SetParent(this);
    SetModified();
}

// Assemble writes the preamble and epilogue only while the body is multipart.
void DwBody::SetPreamble(const DwString &text)
{
    mPreamble = text;
    SetModified();
}

void DwBody::SetEpilogue(const DwString &text)
{
    mEpilogue = text;
    SetModified();
}

// ------------------------------------------------------------------- DwEntity

DwEntity::DwEntity(int classId, const DwString &text, DwMessageComponent *parent)
    : DwMessageComponent(classId, text, parent), mHeaders(std::make_unique<DwHeaders>(DwString(), this)),
      mBody(std::make_unique<DwBody>(DwString(), this))
{}

// Headers and body are deep-copied and reparented, so the copied body reads the copied headers'
// Content-Type.
DwEntity::DwEntity(const DwEntity &other)
    : DwMessageComponent(other), mHeaders(std::make_unique<DwHeaders>(*other.mHeaders)),
      mBody(std::make_unique<DwBody>(*other.mBody))
{
    mHeaders->SetParent(this);
    mBody->SetParent(this);
}

DwEntity &DwEntity::operator=(const DwEntity &other)
{
    if (this != &other) {
        DwMessageComponent::operator=(other);
        mHeaders = std::make_unique<DwHeaders>(*other.mHeaders);
        mBody = std::make_unique<DwBody>(*other.mBody);
        mHeaders->SetParent(this);
        mBody->SetParent(this);
    }
    return *this;
}

DwEntity::~DwEntity() = default;

// Headers are parsed before the body because DwBody::Parse reads this entity's Content-Type.
void DwEntity::Parse()
{
    // For example, "Subject: x\n\nhello" gives len 12. The headers get "Subject: x\n\n", separator
    // included, and the body gets "hello".
    size_t len = headerBlockLength(mString);
    SetTextOf(*mHeaders, mString.substr(0, len));
    mHeaders->Parse();
    SetTextOf(*mBody, mString.substr(len));
    mBody->Parse();
    mIsModified = false;
}

void DwEntity::Assemble()
{
    if (!mIsModified)
        return;
    // Done before the headers are assembled, because assembling clears the headers' modified flag
    // that this test reads.
    if (mHeaders->IsModified() && mBody->mIsMultipart && mBody->CurrentBoundary() != mBody->mParsedBoundary)
        mBody->SetModified();  // a new boundary: the delimiters are rewritten
    mHeaders->Assemble();
    mBody->Assemble();
    const DwString &h = mHeaders->AsString();
    const DwString &b = mBody->AsString();
    size_t hn = h.size();
    // True when the header text already ends in an empty line with LF or CR LF, or is itself only
    // "\n" or "\r\n". Empty header text is not blank.
    bool blankEnd = hn == 0
                        ? false
                        : (h == "\n" || h == "\r\n" || (hn >= 2 && h[hn - 1] == '\n' && h[hn - 2] == '\n') ||
                           (hn >= 3 && h.view().substr(hn - 3) == "\n\r\n"));
    // headerBlockLength returns more than 0 when the body's first line is field-like, a
    // continuation or an empty line. For example, headers "A: 1\n" with no separator and body "B:
    // 2\n..." get an LF between them.
    if (!blankEnd && !b.empty() && headerBlockLength(b, false) > 0) {
        // Without an empty line the body's first lines would be read as
        // header fields.
        mString = h + "\n" + b;
    } else {
        mString = h + b;
    }
    mIsModified = false;
}

// ------------------------------------------------------ DwMessage, DwBodyPart

DwMessage::DwMessage(const DwString &text, DwMessageComponent *parent) : DwEntity(kCidMessage, text, parent)
{}

std::unique_ptr<DwMessageComponent> DwMessage::Clone() const
{
    return std::make_unique<DwMessage>(*this);
}

// The text is stored but not parsed; the caller runs Parse.
std::unique_ptr<DwMessage> DwMessage::NewMessage(const DwString &text, DwMessageComponent *parent)
{
    return std::make_unique<DwMessage>(text, parent);
}

DwBodyPart::DwBodyPart(const DwString &text, DwMessageComponent *parent)
    : DwEntity(kCidBodyPart, text, parent)
{}

std::unique_ptr<DwMessageComponent> DwBodyPart::Clone() const
{
    return std::make_unique<DwBodyPart>(*this);
}

// As with NewMessage, Parse is left to the caller.
std::unique_ptr<DwBodyPart> DwBodyPart::NewBodyPart(const DwString &text, DwMessageComponent *parent)
{
    return std::make_unique<DwBodyPart>(text, parent);
}

}  // namespace mimekit
