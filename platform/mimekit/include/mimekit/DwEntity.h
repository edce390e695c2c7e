/* DwEntity - messages and body parts, their header blocks, fields and
 * bodies.
 *
 * Parsing (never fails, keeps every byte):
 * - Line ends are LF or CR LF; a lone CR is an ordinary byte.
 * - The header block runs to the first empty line, which it includes (so
 *   header block + body = the entity's text), or to the first line that is
 *   neither a field ("name:" with printable name characters), nor a
 *   continuation (starting with SP or TAB), nor a leading "From " line; the
 *   body starts at that line.  A leading "From " line and a continuation
 *   line with no field before it are kept as fields with an empty name,
 *   which no look-up finds.
 * - A multipart body (type multipart and a non-empty boundary) is split at
 *   delimiter lines "--boundary", optionally "--" (the close), then only SP
 *   or TAB up to the line end.  The line end before a delimiter belongs to
 *   the delimiter.  Text before the first delimiter is the preamble, text
 *   after the close delimiter line the epilogue; both are kept.  Without
 *   a close delimiter the last part runs to the end; without any delimiter
 *   the body has no parts and its text stays as it is.
 * - A message/rfc822 body holds a parsed message (DwBody::Message); so does
 *   a part of a multipart/digest that has no Content-Type field.
 * - Field values are not unfolded (see DwFieldBody.h).
 *
 * Assembly:
 * - Only modified nodes are rebuilt; unmodified ones keep their bytes.
 * - Every line end the kit writes is LF ("\n"); kept lines keep theirs.
 * - A field is written "Name: value" plus its own old line end (LF for a
 *   new field).  A value is guarded so that it cannot start a new field:
 *   NUL bytes are dropped, a line break inside it that is not followed by
 *   SP or TAB gets a space after it, and line breaks at its end are dropped.
 *   Field names keep only printable characters other than ":".
 * - A header block that is rebuilt ends with its old empty line, or LF.
 * - A multipart body is rebuilt as preamble, each part after its old
 *   delimiter (new parts after "\n--boundary\n"), the old close delimiter
 *   (or "\n--boundary--\n"; none when the parsed body had none), and the
 *   epilogue.  When the boundary
 *   parameter was changed every delimiter is written anew.
 * - Adding a part to a body that is not multipart turns the entity into
 *   multipart/mixed with a boundary of the kit's making: the old content
 *   (its Content-* fields, which move, and its body) becomes the first
 *   part, the new part the second.  Nothing is lost.  A body with no
 *   entity above it simply collects the parts. */
#ifndef MIMEKIT_DWENTITY_H
#define MIMEKIT_DWENTITY_H

#include <memory>
#include <vector>

#include "mimekit/DwFieldBody.h"

namespace mimekit {

/* DwField - one header field: name, value (field body) and its line end. */
class DwField : public DwMessageComponent {
public:
    DwField(const DwString &text = DwString(), DwMessageComponent *parent = nullptr);
    DwField(const DwField &other);
    DwField &operator=(const DwField &other);
    void Parse() override;
    void Assemble() override;
    std::unique_ptr<DwMessageComponent> Clone() const override;

    /* NewField - a field parsed from "Name: value" text. */
    static std::unique_ptr<DwField> NewField(const DwString &text, DwMessageComponent *parent = nullptr);
    /* FieldNameStr - the name as written, trailing white space removed. */
    const DwString &FieldNameStr() const { return mFieldNameStr; }
    void SetFieldNameStr(const DwString &name);
    /* FieldBodyStr - the value as held by the field body. */
    const DwString &FieldBodyStr() const;
    /* SetFieldBodyStr - new value text; the field body is parsed again. */
    void SetFieldBodyStr(const DwString &value);
    DwFieldBody &FieldBody() { return *mFieldBody; }
    /* CreateFieldBody - the field-body class that serves a field name. */
    static std::unique_ptr<DwFieldBody> CreateFieldBody(const DwString &name, const DwString &text,
                                                        DwMessageComponent *parent);

private:
    DwString mFieldNameStr;
    DwString mRawName;     // name bytes as written, up to the colon
    DwString mAfterColon;  // white space written after the colon
    DwString mLineEnd;     // the field's final line end ("" when none)
    std::unique_ptr<DwFieldBody> mFieldBody;
};

/* DwHeaders - the header block: fields in order and the empty line. */
class DwHeaders : public DwMessageComponent {
public:
    DwHeaders(const DwString &text = DwString(), DwMessageComponent *parent = nullptr);
    DwHeaders(const DwHeaders &other);
    DwHeaders &operator=(const DwHeaders &other);
    void Parse() override;
    void Assemble() override;
    std::unique_ptr<DwMessageComponent> Clone() const override;

    /* NumFields, FieldAt - the named fields, in order. */
    int NumFields() const;
    DwField &FieldAt(int i);
    /* HasField, FindField - the first field of that name (any letter case). */
    bool HasField(const char *name) const { return FindField(name) != nullptr; }
    bool HasField(const DwString &name) const { return FindField(name.c_str()) != nullptr; }
    DwField *FindField(const char *name) const;
    DwField *FindField(const DwString &name) const { return FindField(name.c_str()); }
    /* FieldBody - the body of the first field of that name; a field with an
     * empty value is appended when there is none. */
    DwFieldBody &FieldBody(const DwString &name);
    /* AddField - append; AddFieldAt - insert before position i. */
    void AddField(std::unique_ptr<DwField> field);
    void AddFieldAt(int i, std::unique_ptr<DwField> field);
    /* RemoveField - take a field out; the caller owns it (null when not ours). */
    std::unique_ptr<DwField> RemoveField(DwField *field);
    /* DeleteAllFields - remove and free every field. */
    void DeleteAllFields();

#define MIMEKIT_NAMED_FIELD(Method, Type, Name)                                                              \
    bool Has##Method() const                                                                                 \
    {                                                                                                        \
        return HasField(Name);                                                                               \
    }                                                                                                        \
    Type &Method()                                                                                           \
    {                                                                                                        \
        return static_cast<Type &>(FieldBody(Name));                                                         \
    }
    MIMEKIT_NAMED_FIELD(Bcc, DwAddressList, "Bcc")
    MIMEKIT_NAMED_FIELD(Cc, DwAddressList, "Cc")
    MIMEKIT_NAMED_FIELD(ContentDescription, DwText, "Content-Description")
    MIMEKIT_NAMED_FIELD(ContentDisposition, DwDispositionType, "Content-Disposition")
    MIMEKIT_NAMED_FIELD(ContentTransferEncoding, DwMechanism, "Content-Transfer-Encoding")
    MIMEKIT_NAMED_FIELD(Cte, DwMechanism, "Content-Transfer-Encoding")
    MIMEKIT_NAMED_FIELD(ContentType, DwMediaType, "Content-Type")
    MIMEKIT_NAMED_FIELD(Date, DwText, "Date")
    MIMEKIT_NAMED_FIELD(From, DwMailboxList, "From")
    MIMEKIT_NAMED_FIELD(MessageId, DwText, "Message-Id")
    MIMEKIT_NAMED_FIELD(MimeVersion, DwText, "MIME-Version")
    MIMEKIT_NAMED_FIELD(ReplyTo, DwAddressList, "Reply-To")
    MIMEKIT_NAMED_FIELD(ResentBcc, DwAddressList, "Resent-Bcc")
    MIMEKIT_NAMED_FIELD(ResentCc, DwAddressList, "Resent-Cc")
    MIMEKIT_NAMED_FIELD(ResentFrom, DwMailboxList, "Resent-From")
    MIMEKIT_NAMED_FIELD(ResentReplyTo, DwAddressList, "Resent-Reply-To")
    MIMEKIT_NAMED_FIELD(ResentSender, DwMailbox, "Resent-Sender")
    MIMEKIT_NAMED_FIELD(ResentTo, DwAddressList, "Resent-To")
    MIMEKIT_NAMED_FIELD(ReturnPath, DwMailbox, "Return-Path")
    MIMEKIT_NAMED_FIELD(Sender, DwMailbox, "Sender")
    MIMEKIT_NAMED_FIELD(Subject, DwText, "Subject")
    MIMEKIT_NAMED_FIELD(To, DwAddressList, "To")
#undef MIMEKIT_NAMED_FIELD

private:
    std::vector<std::unique_ptr<DwField>> mFields;
    DwString mSeparator;   // the empty line that ends the block ("" when none)
    bool mParsed = false;  // the block came from text (which may have no empty line)
};

class DwBodyPart;
class DwMessage;

/* DwBody - the body of an entity: its text, or its parts, or a message. */
class DwBody : public DwMessageComponent {
public:
    DwBody(const DwString &text = DwString(), DwMessageComponent *parent = nullptr);
    DwBody(const DwBody &other);
    DwBody &operator=(const DwBody &other);
    ~DwBody() override;
    void Parse() override;
    void Assemble() override;
    std::unique_ptr<DwMessageComponent> Clone() const override;

    int NumBodyParts() const { return static_cast<int>(mParts.size()); }
    DwBodyPart &BodyPartAt(int i) { return *mParts.at(static_cast<size_t>(i)).part; }
    /* AddBodyPart, InsertBodyPartAt - the body takes ownership (see the file
     * comment for a body that is not multipart). */
    void AddBodyPart(std::unique_ptr<DwBodyPart> part);
    void InsertBodyPartAt(int i, std::unique_ptr<DwBodyPart> part);
    /* RemoveBodyPartAt - take part i out; the caller owns it. */
    std::unique_ptr<DwBodyPart> RemoveBodyPartAt(int i);
    /* ReplaceBodyPartAt - put a part in place of part i; answers the old one. */
    std::unique_ptr<DwBodyPart> ReplaceBodyPartAt(int i, std::unique_ptr<DwBodyPart> part);
    /* DeleteBodyParts - remove and free every part. */
    void DeleteBodyParts();
    /* Message - the message inside a message/rfc822 body; null otherwise. */
    DwMessage *Message() { return mMessage.get(); }
    void SetMessage(std::unique_ptr<DwMessage> message);
    /* Preamble, Epilogue - the text around a multipart body's parts. */
    const DwString &Preamble() const { return mPreamble; }
    void SetPreamble(const DwString &text);
    const DwString &Epilogue() const { return mEpilogue; }
    void SetEpilogue(const DwString &text);

private:
    friend class DwEntity;
    struct PartSlot {
        DwString delimiter;  // "\n--b\n" as written; "" for a part added later
        std::unique_ptr<DwBodyPart> part;
    };
    /* MakeMultipart - turn the owning entity into multipart/mixed. */
    void MakeMultipart();
    /* CurrentBoundary - the boundary the delimiters are to carry now. */
    DwString CurrentBoundary();

    std::vector<PartSlot> mParts;
    std::unique_ptr<DwMessage> mMessage;
    DwString mPreamble;
    DwString mCloseDelimiter;
    DwString mEpilogue;
    DwString mParsedBoundary;
    DwString mOwnBoundary;  // boundary of a body without an entity
    bool mIsMultipart = false;
    bool mCloseMissing = false;  // parsed without a close delimiter: none is added
};

/* DwEntity - header block and body. */
class DwEntity : public DwMessageComponent {
public:
    DwEntity(const DwEntity &other);
    DwEntity &operator=(const DwEntity &other);
    ~DwEntity() override;
    void Parse() override;
    void Assemble() override;

    DwHeaders &Headers() { return *mHeaders; }
    const DwHeaders &Headers() const { return *mHeaders; }
    DwBody &Body() { return *mBody; }
    const DwBody &Body() const { return *mBody; }

protected:
    DwEntity(int classId, const DwString &text, DwMessageComponent *parent);

    std::unique_ptr<DwHeaders> mHeaders;
    std::unique_ptr<DwBody> mBody;
};

/* DwMessage - a whole message (or one inside message/rfc822). */
class DwMessage : public DwEntity {
public:
    DwMessage(const DwString &text = DwString(), DwMessageComponent *parent = nullptr);
    DwMessage(const DwMessage &other) = default;
    DwMessage &operator=(const DwMessage &other) = default;
    std::unique_ptr<DwMessageComponent> Clone() const override;
    static std::unique_ptr<DwMessage> NewMessage(const DwString &text = DwString(),
                                                 DwMessageComponent *parent = nullptr);
};

/* DwBodyPart - one part of a multipart body. */
class DwBodyPart : public DwEntity {
public:
    DwBodyPart(const DwString &text = DwString(), DwMessageComponent *parent = nullptr);
    DwBodyPart(const DwBodyPart &other) = default;
    DwBodyPart &operator=(const DwBodyPart &other) = default;
    std::unique_ptr<DwMessageComponent> Clone() const override;
    static std::unique_ptr<DwBodyPart> NewBodyPart(const DwString &text = DwString(),
                                                   DwMessageComponent *parent = nullptr);
};

}  // namespace mimekit

#endif
