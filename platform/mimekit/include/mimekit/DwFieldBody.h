/* DwFieldBody - the values of header fields: unstructured text with its
 * encoded words, media type, disposition, transfer encoding, parameters,
 * mailboxes, groups and address lists.
 *
 * A field body's text is the field value as the message holds it: the bytes
 * after the colon and the white space that follows it, up to the field's
 * final line end (excluded).  Folding is kept: continuation line ends stay in
 * the text, and the structured parsers read them as white space.  Nothing
 * is unfolded for the caller.
 *
 * Parameters: Value() answers the value with its surrounding double quotes
 * removed, and "\\" and "\"" inside them read as "\" and '"' (other
 * backslashes stay, as Windows paths in file names need).  SetValue quotes a
 * value when it holds anything but token characters and drops CR, LF and
 * NUL.  The parameter walk (NumParameters, ParameterAt) shows the parameters
 * exactly as written, RFC 2231 pieces ("name*0", "name*1*", ...) included.
 * The named look-ups (ParamValue, Name, Filename, Boundary) also read RFC
 * 2231: a plain parameter wins; otherwise the pieces are joined in order
 * and percent-decoded; a value whose bytes are all ASCII comes back plain,
 * one with other bytes comes back as a single RFC 2047 encoded word
 * "=?charset?B?...?=" in its declared charset (utf-8 when none), so that
 * callers who decode RFC 2047 file names read it too.  Setting a named
 * parameter removes its RFC 2231 pieces.
 *
 * Mailboxes: a mailbox with a display name and no address (no local part,
 * no domain) is written as its display name alone, quoted when it holds
 * specials or is empty; it reads back as a mailbox whose local part is that
 * name.
 *
 * Refuses: no value or name set through this interface can break out of its
 * field: CR, LF and NUL are dropped from parameter values and names; field
 * values are guarded when the field is assembled (DwField). */
#ifndef MIMEKIT_DWFIELDBODY_H
#define MIMEKIT_DWFIELDBODY_H

#include <memory>
#include <vector>

#include "mimekit/DwMessageComponent.h"
#include "mimekit/DwMime.h"

namespace mimekit {

class DwFieldBody : public DwMessageComponent {
public:
    DwFieldBody(const DwString &text = DwString(), DwMessageComponent *parent = nullptr);
    void Parse() override {}
    void Assemble() override { mIsModified = false; }
    std::unique_ptr<DwMessageComponent> Clone() const override;

protected:
    DwFieldBody(int classId, const DwString &text, DwMessageComponent *parent);
};

/* DwEncodedWord - one RFC 2047 encoded word "=?charset?X?text?=". */
class DwEncodedWord {
public:
    DwEncodedWord() = default;
    /* Parse - read one word; false (and nothing kept) when it is not one. */
    bool Parse(const DwString &word);
    /* Charset - the charset name as written, without an RFC 2231 language. */
    const DwString &Charset() const { return mCharset; }
    void SetCharset(const DwString &charset) { mCharset = charset; }
    /* EncodingType - 'Q' or 'B' (upper case); another letter as written. */
    char EncodingType() const { return mEncodingType; }
    void SetEncodingType(char type);
    const DwString &EncodedText() const { return mEncodedText; }
    /* DecodedText - the bytes (in Charset) after undoing B or Q; the encoded
     * text itself for another letter. */
    DwString DecodedText() const;
    /* SetDecodedText - encode bytes with the current encoding type. */
    void SetDecodedText(const DwString &bytes);
    /* AsString - the assembled word. */
    DwString AsString() const;

private:
    DwString mCharset;
    char mEncodingType = 'Q';
    DwString mEncodedText;
};

/* DwText - an unstructured field value; its encoded words are split out. */
class DwText : public DwFieldBody {
public:
    DwText(const DwString &text = DwString(), DwMessageComponent *parent = nullptr);
    void Parse() override;
    std::unique_ptr<DwMessageComponent> Clone() const override;
    /* NumEncodedWords, EncodedWordAt - the well-formed encoded words, in order. */
    int NumEncodedWords() const { return static_cast<int>(mWords.size()); }
    const DwEncodedWord &EncodedWordAt(int i) const { return mWords.at(static_cast<size_t>(i)); }

private:
    std::vector<DwEncodedWord> mWords;
};

/* DwParameter - one "attribute=value" of a media type or disposition. */
class DwParameter : public DwMessageComponent {
public:
    DwParameter(const DwString &text = DwString(), DwMessageComponent *parent = nullptr);
    DwParameter(const DwParameter &other);
    DwParameter &operator=(const DwParameter &other);
    void Parse() override;
    void Assemble() override;
    std::unique_ptr<DwMessageComponent> Clone() const override;
    /* Attribute - the name as written (compare it without regard to case). */
    const DwString &Attribute() const { return mAttribute; }
    void SetAttribute(const DwString &attribute);
    /* Value - the value, quotes removed (see the file comment). */
    const DwString &Value() const { return mValue; }
    void SetValue(const DwString &value);

private:
    DwString mAttribute;
    DwString mValue;
};

/* DwParamFieldBody - a main token followed by parameters; the common part
 * of DwMediaType and DwDispositionType. */
class DwParamFieldBody : public DwFieldBody {
public:
    DwParamFieldBody(const DwParamFieldBody &other);
    DwParamFieldBody &operator=(const DwParamFieldBody &other);

    int NumParameters() const { return static_cast<int>(mParams.size()); }
    DwParameter &ParameterAt(int i) { return *mParams.at(static_cast<size_t>(i)); }
    const DwParameter &ParameterAt(int i) const { return *mParams.at(static_cast<size_t>(i)); }
    /* AddParameter - append; the body takes ownership. */
    void AddParameter(std::unique_ptr<DwParameter> param);
    /* RemoveParameterAt - take one out; the caller owns it. */
    std::unique_ptr<DwParameter> RemoveParameterAt(int i);
    /* DeleteParameterList - remove and free every parameter. */
    void DeleteParameterList();
    /* ParamValue - the value of a named parameter (RFC 2231 read); "" when absent. */
    DwString ParamValue(const char *attribute) const;
    /* SetParamValue - set the first parameter of that name or add one; its
     * RFC 2231 pieces are removed. */
    void SetParamValue(const char *attribute, const DwString &value);

protected:
    DwParamFieldBody(int classId, const DwString &text, DwMessageComponent *parent);
    /* ParseParams - read the parameters from text position pos on. */
    void ParseParams(size_t pos);
    /* AssembleParams - the parameters as "; a=b; c=d". */
    DwString AssembleParams();

    std::vector<std::unique_ptr<DwParameter>> mParams;
};

/* DwMediaType - the Content-Type value: type "/" subtype and parameters.
 * A value with parameters and no type is written with "text/plain" (what a
 * missing type stands for), so that it stays well formed. */
class DwMediaType : public DwParamFieldBody {
public:
    DwMediaType(const DwString &text = DwString(), DwMessageComponent *parent = nullptr);
    void Parse() override;
    void Assemble() override;
    std::unique_ptr<DwMessageComponent> Clone() const override;

    /* Type, Subtype - DwMime numbers (0 when empty, 1 when unknown). */
    int Type() const { return DwMime::TypeStrToEnum(mTypeStr); }
    int Subtype() const { return DwMime::SubtypeStrToEnum(mSubtypeStr); }
    const DwString &TypeStr() const { return mTypeStr; }
    const DwString &SubtypeStr() const { return mSubtypeStr; }
    /* SetType, SetSubtype - by number; the kit writes its own name ("Text"). */
    void SetType(int type);
    void SetSubtype(int subtype);
    void SetTypeStr(const DwString &type);
    void SetSubtypeStr(const DwString &subtype);
    DwString Boundary() const { return ParamValue("boundary"); }
    void SetBoundary(const DwString &boundary) { SetParamValue("boundary", boundary); }
    /* CreateBoundary - set a new boundary of the kit's making. */
    void CreateBoundary();
    DwString Name() const { return ParamValue("name"); }
    void SetName(const DwString &name) { SetParamValue("name", name); }

private:
    DwString mTypeStr;
    DwString mSubtypeStr;
};

/* DwDispositionType - the Content-Disposition value.  A value with
 * parameters and no type is written with "attachment". */
class DwDispositionType : public DwParamFieldBody {
public:
    DwDispositionType(const DwString &text = DwString(), DwMessageComponent *parent = nullptr);
    void Parse() override;
    void Assemble() override;
    std::unique_ptr<DwMessageComponent> Clone() const override;

    int DispositionType() const { return DwMime::DispTypeStrToEnum(mDispTypeStr); }
    void SetDispositionType(int type);
    const DwString &DispositionTypeStr() const { return mDispTypeStr; }
    void SetDispositionTypeStr(const DwString &type);
    DwString Filename() const { return ParamValue("filename"); }
    void SetFilename(const DwString &name) { SetParamValue("filename", name); }

private:
    DwString mDispTypeStr;
};

/* DwMechanism - the Content-Transfer-Encoding value. */
class DwMechanism : public DwFieldBody {
public:
    DwMechanism(const DwString &text = DwString(), DwMessageComponent *parent = nullptr);
    void Parse() override;
    void Assemble() override;
    std::unique_ptr<DwMessageComponent> Clone() const override;
    /* AsEnum - the DwMime number (0 empty, 1 unknown). */
    int AsEnum() const { return DwMime::CteStrToEnum(mToken); }
    void FromEnum(int cte);

private:
    DwString mToken;
};

class DwMailboxList;

/* DwAddress - one element of an address list: a mailbox or a group. */
class DwAddress : public DwFieldBody {
public:
    bool IsMailbox() const { return mClassId == kCidMailbox; }
    bool IsGroup() const { return mClassId == kCidGroup; }
    /* IsValid - the text held an address of the expected shape. */
    bool IsValid() const { return mIsValid; }
    /* NewAddress - a mailbox or group parsed from one list element. */
    static std::unique_ptr<DwAddress> NewAddress(const DwString &text, DwMessageComponent *parent);

protected:
    DwAddress(int classId, const DwString &text, DwMessageComponent *parent);
    bool mIsValid = false;
};

/* DwMailbox - display name and "local@domain". */
class DwMailbox : public DwAddress {
public:
    DwMailbox(const DwString &text = DwString(), DwMessageComponent *parent = nullptr);
    void Parse() override;
    void Assemble() override;
    std::unique_ptr<DwMessageComponent> Clone() const override;
    /* FullName - the display name, quotes removed; "" when none. */
    const DwString &FullName() const { return mFullName; }
    void SetFullName(const DwString &name);
    const DwString &LocalPart() const { return mLocalPart; }
    void SetLocalPart(const DwString &local);
    const DwString &Domain() const { return mDomain; }
    void SetDomain(const DwString &domain);

private:
    DwString mFullName;
    DwString mLocalPart;
    DwString mDomain;
};

/* DwMailboxList - mailboxes separated by commas (From, Resent-From). */
class DwMailboxList : public DwFieldBody {
public:
    DwMailboxList(const DwString &text = DwString(), DwMessageComponent *parent = nullptr);
    DwMailboxList(const DwMailboxList &other);
    void Parse() override;
    void Assemble() override;
    std::unique_ptr<DwMessageComponent> Clone() const override;
    int NumMailboxes() const { return static_cast<int>(mList.size()); }
    DwMailbox &MailboxAt(int i) { return *mList.at(static_cast<size_t>(i)); }
    void AddMailbox(std::unique_ptr<DwMailbox> mailbox);
    std::unique_ptr<DwMailbox> RemoveMailboxAt(int i);
    void DeleteAll();

private:
    std::vector<std::unique_ptr<DwMailbox>> mList;
};

/* DwGroup - "name: mailbox, mailbox;". */
class DwGroup : public DwAddress {
public:
    DwGroup(const DwString &text = DwString(), DwMessageComponent *parent = nullptr);
    DwGroup(const DwGroup &other);
    void Parse() override;
    void Assemble() override;
    std::unique_ptr<DwMessageComponent> Clone() const override;
    const DwString &GroupName() const { return mGroupName; }
    void SetGroupName(const DwString &name);
    DwMailboxList &MailboxList() { return *mMailboxes; }

private:
    DwString mGroupName;
    std::unique_ptr<DwMailboxList> mMailboxes;
};

/* DwAddressList - addresses separated by commas (To, Cc, Bcc, Reply-To...). */
class DwAddressList : public DwFieldBody {
public:
    DwAddressList(const DwString &text = DwString(), DwMessageComponent *parent = nullptr);
    DwAddressList(const DwAddressList &other);
    void Parse() override;
    void Assemble() override;
    std::unique_ptr<DwMessageComponent> Clone() const override;
    int NumAddresses() const { return static_cast<int>(mList.size()); }
    DwAddress &AddressAt(int i) { return *mList.at(static_cast<size_t>(i)); }
    void AddAddress(std::unique_ptr<DwAddress> address);
    std::unique_ptr<DwAddress> RemoveAddressAt(int i);
    /* DeleteAll - remove and free every address. */
    void DeleteAll();

private:
    std::vector<std::unique_ptr<DwAddress>> mList;
};

}  // namespace mimekit

#endif
