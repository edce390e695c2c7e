/* scanbody - the rules of one leaf part: strip, split-message, name and
 * size rules, the uuencoded-block scan, decoding, the virus scan, repair in
 * the part's own transfer encoding, and the HTML notice that replaces a
 * part which must go.
 *
 * Names are checked as the reader sees them: RFC 2047 and RFC 2231 decoded,
 * both the disposition's filename and the type's name, without regard to
 * letter case.  The size rule measures what the part holds once decoded,
 * whatever its transfer encoding.  An infected part is always replaced. */
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "internal.h"

using evrep::DetectionMode;
using evrep::ErrorMode;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace CVREX {

using namespace mimekit;
using namespace dududid;

namespace {

/* endsNoCase - name ends with ending, letter case aside. */
bool endsNoCase(const DwString &name, const char *ending)
{
    // Returns false when the ending is longer than the name; otherwise strncasecmp compares the
    // name's last n bytes. For example, name "REPORT.EXE" with ending "exe" compares "EXE" to
    // "exe" and matches. An empty ending has n = 0 and matches every name, which is why checkName
    // skips empty entries.
    size_t n = strlen(ending);
    return n <= name.size() && strncasecmp(name.data() + name.size() - n, ending, n) == 0;
}

/* startsWithNoCase - text begins with prefix, letter case aside. */
bool startsWithNoCase(const DwString &text, const char *prefix)
{
    // Same test at the front: the first n bytes of text against the prefix, false when the text is
    // shorter. For example, a subtype "AppleFile" matches "applefile".
    size_t n = strlen(prefix);
    return n <= text.size() && strncasecmp(text.data(), prefix, n) == 0;
}

/* logError - a log line (event 10002) while ErrorMode is on. */
template <typename... A>
void logError(const char *format, A... args)
{
    // ErrorMode is read on each call, so a flag changed at run time, as the tests do, takes effect
    // at once.
    if (ErrorMode)
        RVSendLog(EVNT_SVC_INFO, format, args...);
}

/* logDetection - a log line (event 10002) while DetectionMode is on. */
template <typename... A>
void logDetection(const char *format, A... args)
{
    if (DetectionMode)
        RVSendLog(EVNT_SVC_INFO, format, args...);
}

/* decodedName - a name from a header, RFC 2047 decoded. */
DwString decodedName(const DwString &name)
{
    // A name without "=?" cannot hold an encoded word and is returned without parsing.
    if (name.find("=?") == DwString::npos)
        return name;
    DwText text(name);
    text.Parse();
    // Text that has "=?" but parses to no encoded word keeps its raw form, so checkName still sees
    // a name.
    if (text.NumEncodedWords() == 0)
        return name;
    // Only the decoded texts of the encoded words are joined, in order. For example, two words
    // decoding to "re" and "port.exe" give "report.exe".
    DwString out;
    for (int i = 0; i < text.NumEncodedWords(); ++i)
        out += text.EncodedWordAt(i).DecodedText();
    return out;
}

/* nameDenied - checkName of every decoded name the part goes by. */
bool nameDenied(const mimeChecker::checkMimeConfig_t &config, mimeChecker::mimePart &part)
{
    // The part's own decoded filename is checked first; the constructor took it from the
    // disposition's filename, else the Content-Type name, else a noname default.
    if (mimeChecker::checkName(config, part.getDecodedFilename()) == -1)
        return true;
    // Each header's name is then decoded and checked on its own, so a denied name in either header
    // counts even when the other header supplied the part's filename.
    DwEntity *e = part.getParent();
    if (e && e->Headers().HasContentType()) {
        DwString n = e->Headers().ContentType().Name();
        if (!n.empty() && mimeChecker::checkName(config, decodedName(n)) == -1)
            return true;
    }
    if (e && e->Headers().HasContentDisposition()) {
        DwString n = e->Headers().ContentDisposition().Filename();
        if (!n.empty() && mimeChecker::checkName(config, decodedName(n)) == -1)
            return true;
    }
    return false;
}

}  // namespace

// Returns -1 when the name matches a denied extension or a denied full name, and 0 otherwise; both
// lists compare without regard to letter case.
int mimeChecker::checkName(checkMimeConfig_t config, DwString name)
{
    // An empty name never matches, not even an empty list entry.
    if (name.empty())
        return 0;
    // Each rule is one table record; the records after it are other settings.
    if (const cfgrec *r = config.deniedExtensions)
        for (int i = 0; i < r->argc; ++i)
            if (r->argv[i] && *r->argv[i] && endsNoCase(name, r->argv[i]))
                return -1;
    // A full-name rule needs the same length and then a case-blind compare: "A.BAT" matches
    // "a.bat", but "a.bat.txt" does not.
    if (const cfgrec *r = config.deniedNames)
        for (int i = 0; i < r->argc; ++i)
            if (r->argv[i] && strlen(r->argv[i]) == name.size() &&
                strncasecmp(r->argv[i], name.data(), name.size()) == 0)
                return -1;
    return 0;
}

/* binarySize - bytes of the decoded content; unencoded parts count their
 * body's length, so the size limit holds for every part. */
unsigned long mimeChecker::mimePart::binarySize()
{
    // mBody must be non-null here; the count comes from the body text as it stands in the message.
    const DwString &text = mBody->AsString();
    switch (mEncodingType) {
    case eBase64: {
        size_t n = text.size();
        // Base64 gives three bytes per four characters, less one per trailing '='. For example,
        // 1400 characters ending in "==" give 3*1400/4 = 1050, minus 2, which is 1048.
        unsigned long size = static_cast<unsigned long>((3 * n) / 4);
        if (n >= 2 && text[n - 1] == '=' && text[n - 2] == '=')
            size = size >= 2 ? size - 2 : 0;
        else if (n >= 1 && text[n - 1] == '=')
            size = size >= 1 ? size - 1 : 0;
        return size;
    }
    case eQuotedPrintable: {
        DwString out;
        // Quoted-printable is decoded in full because its escapes shrink the text unevenly;
        // "a=3Db" decodes to 3 bytes.
        DwDecodeQuotedPrintable(text, out);
        return out.size();
    }
    case eBinhex: {
        DwBinhex bh;
        bh.SetBinhexChars(text);
        bh.Decode();
        // Only the data fork counts toward the size.
        return bh.DataFork().size();
    }
    default:
        // Parts with no recognised transfer encoding count their raw body, so 2000 bytes of 7bit
        // text give 2000.
        return text.size();
    }
}

// Applies the rules, then the scan, to one leaf body and rewrites it in place when needed. Returns
// eUnchanged, eModified, eVirusReplaced, eRetry, eFailed or a status from scanUUBody.
int mimeChecker::scanMIMEBody(DwBody *body)
{
    int status = eUnchanged;
    // The start value means no whole-part verdict yet, so the malformed check below still acts
    // when no scan ran.
    int scanResult = ZOZU_RET_USE_ORIG;
    mimePart part(body, mCheckMimeConfig);
    DwEntity *entity = part.getParent();
    // Most rules and the replacement need a Content-Type header; only the strip rule and the
    // rest-of-partials rule can act on a part without one.
    const bool hasContentType = entity && entity->Headers().HasContentType();
    // The sender goes with the part; the tests expect it to reach the scanning layer as the user
    // value.
    part.setSenderName(getFrom());
    if (mSubjectSuggestsPartial)
        part.setSubjectSuggestsPartial();

    // The rules; the first that matches decides.
    if (mCheckMimeConfig.fStripAttachments &&
        (mNumAttachments >= 2 || (mNumAttachments == 1 && hasContentType)) &&
        (!hasContentType || part.mContentSubtype != DwMime::kSubtypePlain)) {
        // Strip rule: with two or more attachments, every part except a .../plain one is replaced,
        // parts without Content-Type included. With exactly one attachment, the part must have a
        // Content-Type.
        part.setECleanAction(EReplaceAll);
    } else if (mIsMessageRestOfPartials) {
        // The name is forced to "default" and the decoded fields are recomputed, so neither the
        // notice nor the headers carry the partial's own name.
        part.setEncodedFilename("default");
        part.decodeFilename();
        part.setECleanAction(ERemoveRestOfPartials);
    } else if (mIsMessagePartial && mAttachmentIdx == mNumAttachments - 1 && hasContentType) {
        // Only the attachment at index count-1 of a first partial message is removed.
        part.setECleanAction(ERemoveLastPartInFirstPartial);
    } else if (hasContentType && (mCheckMimeConfig.deniedExtensions || mCheckMimeConfig.deniedNames) &&
               nameDenied(mCheckMimeConfig, part)) {
        // Reached only when a deny list is configured, so names are not decoded when no rule could
        // match.
        part.setECleanAction(EReplaceName);
    } else if (hasContentType && mCheckMimeConfig.maxAttachmentSize != 0 &&
               part.binarySize() > mCheckMimeConfig.maxAttachmentSize) {
        // A limit of 0 turns the size rule off and skips binarySize. For example, a limit of 1000
        // and a base64 body of 1048 decoded bytes select EReplaceSize.
        part.setECleanAction(EReplaceSize);
    }

    // Only a part that no rule has claimed is scanned.
    if (part.getECleanAction() == ENone) {
        bool uuFound = false;
        // Uuencoded blocks and the text around them are scanned first; in the tests that is one
        // scan call per block before the whole part is scanned.
        int uu = part.scanUUBody(uuFound);
        // A changed or failed UU result is final. Without a scan context the whole-part scan is
        // skipped, and the part stays at ENone.
        if (uu != eUnchanged || !mCheckMimeConfig.pScanContext) {
            if (!successful(uu)) {
                logError("%s", "scanMIMEBody(): scanUUBody failed");
                CheckEvent(ErrorMode, EVENT_CI_ERROR, Reason_Unknown, "scanMIMEBody")
                    .Set(EPROP_ATTRIBUTE, "UU status")
                    .Set(EPROP_STATUS_CODE, "NOT_OK")
                    .Raise();
                return uu;
            }
            if (uu != eUnchanged)
                return uu;
        } else {
            // Decode and scan the whole part.
            DwString data;
            bool appleSingle = false;
            const DwString &text = body->AsString();
            switch (part.getEncodingType()) {
            case mimePart::eBase64:
                // A decode error does not stop the scan: the part is marked malformed and scanned
                // with whatever was decoded. It is replaced afterwards unless the scan already
                // replaced or failed it.
                if (DwDecodeBase64(text, data) != 0) {
                    part.setMalformed();
                    logDetection("%s Malformed base64 encoding deleted.", "scanMIMEBody()");
                    CheckEvent::Scan(DetectionMode, EVENT_DENIED_OP, "scanMIMEBody",
                                     "Malformed Base64 attachment", GW_ACTION_DELETED)
                        .Raise();
                }
                // For an applefile subtype, only the data fork of the decoded AppleSingle file is
                // scanned.
                if (entity && startsWithNoCase(getContentSubtypeStr(entity), "applefile")) {
                    DwAppleFile apple;
                    apple.SetPackedChars(data);
                    if (apple.Decode() != 0) {
                        logError("applefile decode failed for: %s", part.getDecodedBasename().c_str());
                        CheckEvent(ErrorMode, EVENT_ENCRYPT_DE_FAILED, Reason_Unknown, "scanMIMEBody")
                            .Raise();
                        // A failed decode ends the whole check with eFailed.
                        return eFailed;
                    }
                    data = apple.DataFork();
                    appleSingle = true;
                }
                break;
            case mimePart::eQuotedPrintable:
                DwDecodeQuotedPrintable(text, data);
                break;
            case mimePart::eBinhex: {
                DwBinhex bh;
                bh.SetBinhexChars(text);
                if (bh.Decode() != 0) {
                    logError("binhex decode failed for: %s", part.getDecodedBasename().c_str());
                    CheckEvent(ErrorMode, EVENT_ENCRYPT_DE_FAILED, Reason_Unknown, "scanMIMEBody").Raise();
                    return eFailed;
                }
                data = bh.DataFork();
                break;
            }
            default:
                // Other encodings are scanned as the body text stands.
                data = text;
                break;
            }
            // Empty data is not scanned and keeps the start verdict.
            if (!data.empty())
                scanResult = part.doZozu(data);
            // A repaired fork cannot be packed back into its AppleSingle file.
            if (appleSingle && scanResult == ZOZU_RET_OKAY_MODIFIED)
                scanResult = ZOZU_RET_DONT_USE;
            switch (scanResult) {
            // The scanner returned repaired data; it is encoded again in the part's own transfer
            // encoding and replaces the body.
            case ZOZU_RET_OKAY_MODIFIED: {
                DwString encoded;
                switch (part.getEncodingType()) {
                case mimePart::eBase64:
                    DwEncodeBase64(data, encoded);
                    break;
                case mimePart::eQuotedPrintable:
                    DwEncodeQuotedPrintable(data, encoded);
                    break;
                case mimePart::eBinhex: {
                    DwBinhex bh;
                    // BinHex is decoded again from the original text, so only its data fork is
                    // swapped and the rest of the BinHex file is kept.
                    bh.SetBinhexChars(text);
                    bh.Decode();
                    bh.SetDataFork(data);
                    bh.Encode();
                    encoded = bh.BinhexChars();
                    break;
                }
                default:
                    encoded = data;
                    break;
                }
                // Parse follows FromString so the body's parsed state matches its new text.
                body->FromString(encoded);
                body->Parse();
                part.setECleanAction(ERepair);
                status = eModified;
                break;
            }
            case ZOZU_RET_DONT_USE:
                // fUseAlternate picks the alternate notice template; either way the status becomes
                // eVirusReplaced.
                part.setECleanAction(mCheckMimeConfig.fUseAlternate ? EReplaceAlternate : EReplace);
                status = eVirusReplaced;
                break;
            case ZOZU_RET_RETRY_ERROR:
                // Retry returns before any replacement, leaving the part's headers and body as
                // they were.
                return eRetry;
            case ZOZU_RET_NOTOK:
                logError("scanMIMEBody(): ZOZU returned NOTOK for %s", part.getDecodedBasename().c_str());
                CheckEvent(ErrorMode, EVENT_CI_ERROR, Reason_Unknown, "scanMIMEBody")
                    .Set(EPROP_ATTRIBUTE, "scanner response")
                    .Set(EPROP_STATUS_CODE, "NOTOK")
                    .Raise();
                return eFailed;
            // Any other verdict leaves the part as it is.
            default:
                break;
            }
        }
    }

    // A malformed part that the scan did not already replace or fail is replaced too, and status
    // rises to at least eVirusReplaced. The comparison relies on the enum order eUnchanged <
    // eModified < eVirusReplaced.
    if (part.isMalformed() && scanResult != ZOZU_RET_DONT_USE && scanResult != ZOZU_RET_NOTOK) {
        part.setECleanAction(EReplace);
        if (status < eVirusReplaced)
            status = eVirusReplaced;
    }

    const DwString marker = MarkerHeader();
    switch (part.getECleanAction()) {
    case ENone:
    case ERepair:
        // A kept part whose name was shortened or stripped of a path gets the new name written
        // into its disposition, and into the Content-Type name when it had one.
        if (part.isFilenameChanged()) {
            part.modifyFilename();
            part.modifyName();
        }
        if (part.getECleanAction() == ERepair)
            part.appendCustomHeader(marker, "Attachment repaired");
        return status;
    case ERemoveRestOfPartials:
        // The notice for the rest of the partials is named from "default", which extendFilename
        // turns into "default.htm".
        part.setDecodedBasename("default");
        break;
    case EReplace:
    case EReplaceAlternate:
    case EReplaceSize:
    case EReplaceName:
    case EReplaceAll:
    case ERemoveLastPartInFirstPartial:
        break;
    default:
        return status;
    }

    // Replacement: the part becomes the notice.
    const mimeCleanActionEnum action = part.getECleanAction();
    // The template depends on the action. A missing template or a failed expansion returns eRetry
    // before any header or body is changed.
    char *templ =
        getTextMsg(action, mCheckMimeConfig.messageFileDir.c_str(), mCheckMimeConfig.scanningAgent.c_str());
    if (!templ)
        return eRetry;
    char *text = part.getCustomTextMsg(templ, mCheckMimeConfig.scanningAgent.c_str());
    // Both the template and the expanded text are heap strings released with free.
    free(templ);
    if (!text)
        return eRetry;
    // The %f placeholder puts the decoded name into the notice, so a name that arrived RFC 2047
    // encoded makes the notice quoted-printable instead of 7bit.
    const bool encodedName = part.getFilenameEncodingType() != ' ';
    // Only a body part loses all its old headers; a top-level message keeps its own, which the
    // setters below overwrite.
    if (entity && entity->ClassId() == DwMessageComponent::kCidBodyPart)
        entity->Headers().DeleteAllFields();
    DwString notice;
    if (encodedName)
        DwEncodeQuotedPrintable(DwString(text), notice);
    else
        notice = text;
    free(text);
    // Any parsed sub-parts are dropped, so the body holds only the notice text.
    body->DeleteBodyParts();
    body->FromString(notice);

    // EReplace and EReplaceAlternate log nothing here.
    switch (action) {
    case EReplaceAll:
        logError("%s All attachments deleted.", "scanMIMEBody()");
        CheckEvent(ErrorMode, EVENT_SVC_INFO, Reason_Unknown, "scanMIMEBody").Raise();
        // As with rest-of-partials, stripped parts end up named "default.htm", which the strip
        // test expects.
        part.setDecodedBasename("default");
        break;
    case EReplaceSize:
        logDetection("%s Oversize attachment deleted.", "scanMIMEBody()");
        CheckEvent::Scan(DetectionMode, EVENT_DENIED_OP, "scanMIMEBody", "Oversize attachment",
                         GW_ACTION_DELETED)
            .Raise();
        break;
    case EReplaceName:
        logError("%s Attachment deleted due to name match.", "scanMIMEBody()");
        CheckEvent(ErrorMode, EVENT_SVC_INFO, Reason_Unknown, "scanMIMEBody").Raise();
        break;
    case ERemoveLastPartInFirstPartial:
        logError("%s Last attachment of the first part of partial message deleted.", "scanMIMEBody()");
        CheckEvent(ErrorMode, EVENT_SVC_INFO, Reason_Unknown, "scanMIMEBody").Raise();
        break;
    default:
        break;
    }
    // The header edits below must follow extendFilename, which sets the encoded name they write.
    part.extendFilename();
    part.modifyFilename();
    part.setDispositionTypeToAttachment();
    part.modifyContentType(DwMime::kTypeText, DwMime::kSubtypeHtml);
    part.modifyCte(encodedName ? DwMime::kCteQuotedPrintable : DwMime::kCte7bit);
    // The notice is a body of its own now, whatever the part held before.
    body->Parse();
    // The status is raised to at least eModified; an eVirusReplaced from a virus or a malformed
    // part is kept.
    if (status < eModified)
        status = eModified;

    part.appendCustomHeader(marker, "Attachment removed");
    // When the replaced part sits in a multipart/alternative, the outer type becomes
    // multipart/mixed; a reader shows only one alternative and could pick another instead of the
    // notice. The walk goes from the entity to its containing body, then to that body's entity.
    if (entity && entity->Parent() && entity->Parent()->ClassId() == DwMessageComponent::kCidBody) {
        DwMessageComponent *outer = entity->Parent()->Parent();
        if (outer && (outer->ClassId() == DwMessageComponent::kCidMessage ||
                      outer->ClassId() == DwMessageComponent::kCidBodyPart)) {
            auto *outerEntity = static_cast<DwEntity *>(outer);
            if (getContentType(outerEntity) == DwMime::kTypeMultipart &&
                getContentSubtype(outerEntity) == DwMime::kSubtypeAlternative)
                outerEntity->Headers().ContentType().SetSubtype(DwMime::kSubtypeMixed);
        }
    }
    return status;
}

}  // namespace CVREX
