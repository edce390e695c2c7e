/* mimePart - one leaf part's names, encoding and header edits.
 *
 * The part object reaches the headers through the leaf body's parent
 * entity; it never owns the body.  Names written back into headers go
 * through the kit's setters, which drop line ends, so a name from mail can
 * never start a header of its own. */
#include <cctype>
#include <cstring>

#include "internal.h"

namespace CVREX {

using namespace mimekit;

namespace {

/* startsNoCase - text begins with prefix, letter case aside. */
bool startsNoCase(const DwString &text, const char *prefix)
{
    size_t n = strlen(prefix);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(text[i])) != tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

}  // namespace

DwString LowerName(const char *name)
{
    DwString s = name ? name : "";
    s.ConvertToLowerCase();
    return s;
}

mimeChecker::mimePart::mimePart(DwBody *body, const checkMimeConfig_t &config)
    : mBody(body), mCheckMimeConfig(config)
{
    DwEntity *entity = getParent();
    mContentSubtype = getContentSubtype(entity);
    mEncodedFilename = getFilename();
    decodeFilename();
    if (entity && entity->Headers().HasCte()) {
        mCte = entity->Headers().Cte().AsEnum();
        if (mCte == DwMime::kCteQuotedPrintable)
            mEncodingType = eQuotedPrintable;
        else if (mCte == DwMime::kCteBase64)
            mEncodingType = eBase64;
    }
    if (entity && getContentType(entity) == DwMime::kTypeApplication &&
        startsNoCase(entity->Headers().ContentType().SubtypeStr(), "mac-binhex"))
        mEncodingType = eBinhex;
}

/* getParent - the entity whose body this is (null for a detached body). */
DwEntity *mimeChecker::mimePart::getParent() const
{
    DwMessageComponent *p = mBody ? mBody->Parent() : nullptr;
    if (!p)
        return nullptr;
    int id = p->ClassId();
    if (id == DwMessageComponent::kCidMessage || id == DwMessageComponent::kCidBodyPart ||
        id == DwMessageComponent::kCidEntity)
        return static_cast<DwEntity *>(p);
    return nullptr;
}

/* setEncodedFilename - the name as headers or a begin line give it. */
void mimeChecker::mimePart::setEncodedFilename(DwString name)
{
    mEncodedFilename = name;
}

/* getName - the Content-Type name, else "noname" with a type extension. */
DwString mimeChecker::mimePart::getName()
{
    DwString name = "noname";
    if (mContentSubtype == DwMime::kSubtypePlain)
        name += ".txt";
    else if (mContentSubtype == DwMime::kSubtypeHtml)
        name += ".htm";
    DwEntity *e = getParent();
    if (e && e->Headers().HasContentType()) {
        DwString n = e->Headers().ContentType().Name();
        if (!n.empty())
            name = n;
    }
    return name;
}

/* getFilename - the disposition's filename, else getName. */
DwString mimeChecker::mimePart::getFilename()
{
    DwEntity *e = getParent();
    if (e && e->Headers().HasContentDisposition()) {
        DwString f = e->Headers().ContentDisposition().Filename();
        if (!f.empty())
            return f;
    }
    return getName();
}

/* decodeFilename - the RFC 2047 decoded name, its charset and letter. */
void mimeChecker::mimePart::decodeFilename()
{
    mDecodedFilename.clear();
    mCharset.clear();
    mFilenameEncodingType = ' ';
    const DwString &n = mEncodedFilename;
    bool decoded = false;
    if (n.size() > 8 && n.view().compare(0, 2, "=?") == 0 && n.substr(n.size() - 2) == "?=") {
        DwText text(n);
        text.Parse();
        for (int i = 0; i < text.NumEncodedWords(); ++i) {
            const DwEncodedWord &w = text.EncodedWordAt(i);
            if (i == 0) {
                mCharset = w.Charset();
                mFilenameEncodingType = w.EncodingType();
            }
            mDecodedFilename += w.DecodedText();
            decoded = true;
        }
    }
    // A name that only looks encoded keeps its text.
    if (!decoded)
        mDecodedFilename = n;
    mDecodedBasename = mDecodedFilename;
    if (mCheckMimeConfig.fCheckLongFilename)
        truncateFilename(mDecodedBasename, 255);
    mEncodedNewBasename = mDecodedBasename;
}

/* truncateFilename - keep the last max-4 characters, so the extension lives. */
void mimeChecker::mimePart::truncateFilename(DwString &name, short max)
{
    if (max <= 4)
        return;
    size_t keep = static_cast<size_t>(max - 4);
    if (name.size() > keep) {
        name = name.substr(name.size() - keep);
        mIsFilenameChanged = 1;
    }
}

/* extendFilename - ".htm" after the decoded name, encoded again when the
 * name came encoded. */
void mimeChecker::mimePart::extendFilename()
{
    mDecodedBasename += ".htm";
    mDecodedNewBasename = mDecodedBasename;
    if (mCharset.empty()) {
        mEncodedNewBasename = mDecodedBasename;
        return;
    }
    DwEncodedWord word;
    word.SetCharset(mCharset);
    word.SetEncodingType(mFilenameEncodingType == 'B' ? 'B' : 'Q');
    word.SetDecodedText(mDecodedBasename);
    mEncodedNewBasename = word.AsString();
}

void mimeChecker::mimePart::modifyFilename()
{
    DwEntity *e = getParent();
    if (e && e->Headers().HasContentDisposition())
        e->Headers().ContentDisposition().SetFilename(mEncodedNewBasename);
}

void mimeChecker::mimePart::modifyName()
{
    DwEntity *e = getParent();
    if (e && e->Headers().HasContentType() && !e->Headers().ContentType().Name().empty())
        e->Headers().ContentType().SetName(mEncodedNewBasename);
}

void mimeChecker::mimePart::modifyContentType(int type, int subtype)
{
    DwEntity *e = getParent();
    if (!e)
        return;
    DwMediaType &mt = e->Headers().ContentType();
    mt.SetTypeStr(LowerName(DwMime::TypeEnumToStr(type)));
    mt.SetSubtypeStr(LowerName(DwMime::SubtypeEnumToStr(subtype)));
    mt.SetName(mEncodedNewBasename);
}

void mimeChecker::mimePart::modifyCte(int cte)
{
    if (DwEntity *e = getParent())
        e->Headers().Cte().FromEnum(cte);
}

void mimeChecker::mimePart::setDispositionTypeToAttachment()
{
    if (DwEntity *e = getParent())
        e->Headers().ContentDisposition().SetDispositionType(DwMime::kDispTypeAttachment);
}

void mimeChecker::mimePart::appendCustomHeader(const DwString &name, const DwString &value)
{
    DwEntity *e = getParent();
    if (!e)
        return;
    auto field = DwField::NewField(name + ": " + value + "\n", &e->Headers());
    field->Parse();
    e->Headers().AddField(std::move(field));
}

/* stripPath - the name after its last "/" or, when it has one, its last "\". */
DwString mimeChecker::mimePart::stripPath(DwString &name)
{
    DwString out = name;
    size_t slash = name.rfind('/');
    if (slash != DwString::npos) {
        out = name.substr(slash + 1);
        mIsFilenameChanged = 1;
    }
    size_t back = name.rfind('\\');
    if (back != DwString::npos) {
        out = name.substr(back + 1);
        mIsFilenameChanged = 1;
    }
    return out;
}

/* getCustomTextMsg - the template with this part's virus, name and charset. */
char *mimeChecker::mimePart::getCustomTextMsg(const char *templ, const char *agent)
{
    return get_Custom_Text_Msg(templ, agent, mVirusname.c_str(), mDecodedFilename.c_str(),
                               mCharset.empty() ? nullptr : mCharset.c_str());
}

}  // namespace CVREX
