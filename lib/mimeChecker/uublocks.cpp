/* uublocks - uuencoded files inside a part's plain text.
 *
 * The text is cut into uuencoded blocks ("begin" line to "end" line) and
 * the text between them; every block gets the attachment rules and the
 * virus scan of its own.  A block that must go is replaced in place by a
 * uuencoded HTML notice; an infected text block is replaced by such a
 * notice too, and a repaired one by its repaired text, so nothing reported
 * removed or repaired stays in the message as it was. */
#include <syslog.h>

#include <cstdlib>
#include <memory>

#include "internal.h"

using evrep::AUD_ADMIN;
using evrep::DetectionMode;
using evrep::GW_DETECTION;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace CVREX {

using namespace mimekit;
using namespace dududid;

namespace {

// Tests for the six ASCII white-space characters directly, without the locale.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

/* firstNonBlank - the first position at or after pos that is not white space. */
size_t firstNonBlank(const DwString &t, size_t pos)
{
    while (pos < t.size() && isBlank(t[pos]))
        ++pos;
    return pos;
}

}  // namespace

// Makes one pass over the body and appends records (start, length, isUU) in text order; the caller
// owns them. A block opens at a line starting with "begin" plus a space or tab, and closes at the
// next line starting with "end". Its length stops after those three letters, and an unclosed block
// runs to the end. Example: "hi\nbegin 644 a\nM..\nend\n" gives text (0,3) and uu (3,20), with
// nothing after it because only blank text is left.
void mimeChecker::mimePart::buildUUBlockMarkList(std::list<UUBlockMarkStruct *> &list)
{
    const DwString &t = mBody->AsString();
    const size_t n = t.size();
    size_t textStart = firstNonBlank(t, 0);
    size_t beginPos = 0;
    bool inUU = false;
    auto add = [&list](size_t start, size_t len, int uu) {
        list.push_back(new UUBlockMarkStruct{static_cast<unsigned>(start), static_cast<unsigned>(len), uu});
    };
    // pendingText - the text before a uuencoded block, when not blank.
    auto pendingText = [&](size_t end) {
        if (textStart < end && firstNonBlank(t, textStart) < end)
            add(textStart, end - textStart, 0);
    };
    size_t pos = 0;
    while (pos < n) {
        // A line starts after either '\n' or '\r', so LF, CR and CRLF endings all work.
        bool lineStart = pos == 0 || t[pos - 1] == '\n' || t[pos - 1] == '\r';
        if (lineStart) {
            // "begin" counts only outside a block, so a second begin line inside a block is
            // treated as data.
            if (!inUU && pos + 6 <= n && t.view().compare(pos, 5, "begin") == 0 &&
                (t[pos + 5] == ' ' || t[pos + 5] == '\t')) {
                inUU = true;
                beginPos = pos;
                pos += 6;
                continue;
            }
            if (inUU && pos + 3 <= n && t.view().compare(pos, 3, "end") == 0) {
                pendingText(beginPos);
                add(beginPos, pos + 3 - beginPos, 1);
                inUU = false;
                pos += 3;
                // The next text starts at the first non-blank character after "end", so the rest
                // of a blank end line is in neither record.
                textStart = firstNonBlank(t, pos);
                continue;
            }
        }
        ++pos;
    }
    // An unclosed block takes the rest of the body, and text before it is still recorded.
    if (inUU) {
        pendingText(beginPos);
        add(beginPos, n - beginPos, 1);
    } else {
        pendingText(n);
    }
}

// Runs only on a body with no transfer encoding and returns eUnchanged otherwise. Each block is
// checked on its own, and the replacements are spliced into a working copy. The status only rises,
// from eUnchanged to eModified to eVirusReplaced. eFailed and eRetry return early and drop the
// working copy, leaving the body as it was.
int mimeChecker::mimePart::scanUUBody(bool &uuFound)
{
    int status = eUnchanged;
    uuFound = false;
    if (mEncodingType != eNone)
        return status;

    std::list<UUBlockMarkStruct *> raw;
    buildUUBlockMarkList(raw);
    // Wrapping the raw records frees each of them on every return path, early ones included.
    std::list<std::unique_ptr<UUBlockMarkStruct>> blocks;
    for (auto *b : raw)
        blocks.emplace_back(b);

    const DwString original = mBody->AsString();
    DwString working = original;
    long diff = 0;
    size_t count = 0;
    int lastScan = ZOZU_RET_USE_ORIG;
    bool stripNoticeGiven = false;
    const checkMimeConfig_t &cfg = mCheckMimeConfig;

    for (auto &bp : blocks) {
        UUBlockMarkStruct &b = *bp;
        // A body that is a single text block with no uuencoded data is left alone.
        if (blocks.size() == 1 && !b.isUU)
            break;
        ++count;
        const bool last = count == blocks.size();
        // Earlier replacements shift the block in the working copy. Example: a 100-byte block
        // replaced by a 40-byte notice makes diff -60, so a block that started at 150 now starts
        // at 90.
        const size_t pos = static_cast<size_t>(static_cast<long>(b.startPos) + diff);
        // Block text always comes from the original, so earlier rewrites never change what later
        // blocks see.
        DwString blockText = original.substr(b.startPos, b.len);
        DwString data, uuName, blockName;
        unsigned long size = 0;
        uint16_t mode = 0644;
        if (b.isUU) {
            // uuFound becomes true only if no earlier block has already raised the status.
            if (status == eUnchanged)
                uuFound = true;
            DwString ascii = blockText;
            size_t L = ascii.size();
            // The decoder always gets text ending in "`\nend". A block ending in "end" gets "`\n"
            // put before it, and an unclosed block gets all of "`\nend" added.
            if (L >= 6 && ascii.view().compare(L - 6, 6, "\n`\nend") == 0) {
                // complete as it stands
            } else if (L >= 3 && ascii.view().compare(L - 3, 3, "end") == 0) {
                ascii.truncate(L - 3);
                ascii += "`\nend";
            } else {
                ascii += "`\nend";
            }
            DwUuencode uu;
            uu.SetAsciiChars(ascii);
            // What a failed decode does depends on uueLogType. With 1 it is only logged. With 2
            // the part is marked malformed and a deleted event is raised. With any other value
            // nothing happens. In every case the name and data still come from the decoder.
            if (uu.Decode() != 0) {
                if (cfg.uueLogType == 1) {
                    syslog(LOG_ERR, "Possible Malformed uu-encoding found");
                } else if (cfg.uueLogType == 2) {
                    mMalformedEncoding = true;
                    if (DetectionMode)
                        RVSendLog(EVNT_SVC_INFO, "%s Malformed uu-encoding deleted.", "scanUUBody");
                    CheckEvent::Scan(DetectionMode, EVENT_DENIED_OP, "scanUUBody",
                                     "Malformed UUencoding attachment", GW_ACTION_DELETED)
                        .Raise();
                }
            }
            blockName = uu.FileName();
            mode = uu.FileMode();
            if (cfg.fCheckLongFilename)
                truncateFilename(blockName, 255);
            uuName = blockName;
            mDecodedBasename = blockName;
            mEncodedFilename = blockName;
            data = uu.BinaryChars();
            size = data.size();
        } else {
            blockName = "noname";
            mDecodedBasename = blockName;
            data = blockText;
        }

        mimeCleanActionEnum action = ENone;
        bool infected = false;
        DwString replacement;
        // The first rule that matches wins: strip all, last block of a partial, denied name, size,
        // and only then the virus scan. Example: with fStripAttachments set, nothing is scanned.
        if (cfg.fStripAttachments) {
            action = EReplaceAll;
        } else if (b.isUU && mSubjectSuggestsPartial && last) {
            action = ERemoveLastPartInFirstPartial;
        } else if ((cfg.deniedExtensions || cfg.deniedNames) && checkName(cfg, uuName) == -1) {
            action = EReplaceName;
        } else if (cfg.maxAttachmentSize != 0 && size > cfg.maxAttachmentSize) {
            action = EReplaceSize;
        } else if (cfg.pScanContext) {
            // Empty data is not scanned, and lastScan keeps the value from an earlier block.
            if (!data.empty()) {
                lastScan = doZozu(data);
                switch (lastScan) {
                case ZOZU_RET_OKAY_MODIFIED:
                    action = ERepair;
                    // Repaired data is re-encoded with the same name and mode. The final newline
                    // is dropped because the block ends at "end", before its line end.
                    if (b.isUU) {
                        DwUuencode again;
                        again.SetFileName(blockName);
                        again.SetFileMode(mode);
                        again.SetBinaryChars(data);
                        again.Encode();
                        replacement = again.AsciiChars();
                        if (replacement.size() && replacement[replacement.size() - 1] == '\n')
                            replacement.truncate(replacement.size() - 1);
                    } else {
                        replacement = data;
                    }
                    if (status < eModified)
                        status = eModified;
                    break;
                case ZOZU_RET_NOTOK:
                    // A scan failure or retry returns at once, and the body stays unchanged.
                    return eFailed;
                case ZOZU_RET_RETRY_ERROR:
                    return eRetry;
                case ZOZU_RET_DONT_USE:
                    action = cfg.fUseAlternate ? EReplaceAlternate : EReplace;
                    infected = true;
                    if (status < eVirusReplaced)
                        status = eVirusReplaced;
                    break;
                default:
                    break;
                }
            }
        }
        // A part with a block that did not decode loses its uuencoded data.
        if (b.isUU && mMalformedEncoding && lastScan != ZOZU_RET_DONT_USE && lastScan != ZOZU_RET_NOTOK) {
            action = EReplace;
            if (status < eVirusReplaced)
                status = eVirusReplaced;
        }

        // Only size, name and partial removals are reported here. The strip case is reported once
        // further down.
        if (b.isUU && DetectionMode) {
            const char *file = mDecodedBasename.c_str();
            switch (action) {
            case EReplaceSize:
                RVSendLog(EVNT_SVC_INFO, "%s Oversize attachment deleted.", "scanUUBody");
                CheckEvent(DetectionMode, EVENT_DENIED_OP, Reason_Range, "scanUUBody", GW_DETECTION,
                           AUD_ADMIN)
                    .Set(EPROP_ATTRIBUTE, "Attachment size")
                    .Set(EPROP_FILENAME, file)
                    .Raise();
                break;
            case EReplaceName:
                RVSendLog(EVNT_SVC_INFO, "%s Attachment deleted because of name.", "scanUUBody");
                CheckEvent(DetectionMode, EVENT_DENIED_OP, Reason_Unauthorised, "scanUUBody", GW_DETECTION,
                           AUD_ADMIN)
                    .Set(EPROP_ATTRIBUTE, "Attachment Name")
                    .Set(EPROP_FILENAME, file)
                    .Raise();
                break;
            case ERemoveLastPartInFirstPartial:
                RVSendLog(EVNT_SVC_INFO, "%s Last attachment in the first part of partial message deleted..",
                          "scanUUBody");
                CheckEvent(DetectionMode, EVENT_DENIED_OP, Reason_Unauthorised, "scanUUBody", GW_DETECTION,
                           AUD_ADMIN)
                    .Set(EPROP_ATTRIBUTE, "Last attachment in the first part of partial message")
                    .Set(EPROP_FILENAME, file)
                    .Raise();
                break;
            default:
                break;
            }
        }

        // Under strip, the event and the notice text use "default" as the name, but the notice
        // file keeps the block's own name.
        if (action == EReplaceAll) {
            uuName = "default";
            mDecodedBasename = "default";
        }

        // Every removal of a uuencoded block gets a notice, except that under strip only the first
        // one does. Text blocks get a notice only when infected, and a repair gets no notice at
        // all.
        const bool uuNotice =
            b.isUU && (action == EReplace || action == EReplaceAlternate || action == EReplaceSize ||
                       action == EReplaceName || action == ERemoveLastPartInFirstPartial ||
                       (action == EReplaceAll && !stripNoticeGiven));
        const bool textNotice = !b.isUU && infected;
        if (uuNotice || textNotice) {
            mDecodedFilename = mDecodedBasename;
            // A missing template or custom text returns eRetry and leaves the body unchanged.
            char *templ = getTextMsg(action, cfg.messageFileDir.c_str(), cfg.scanningAgent.c_str());
            if (!templ)
                return eRetry;
            char *text = getCustomTextMsg(templ, cfg.scanningAgent.c_str());
            free(templ);
            if (!text)
                return eRetry;
            DwUuencode notice;
            notice.SetFileName(blockName + ".htm");
            notice.SetFileMode(0644);
            notice.SetBinaryChars(DwString(text));
            free(text);
            notice.Encode();
            replacement = notice.AsciiChars();
            if (!replacement.empty() && replacement[replacement.size() - 1] == '\n')
                replacement.truncate(replacement.size() - 1);
            if (!b.isUU) {
                // A text block ends with the line ends before the next
                // block; the notice keeps them.
                size_t last = blockText.find_last_not_of(" \t\r\n\f\v");
                DwString trailing = last == DwString::npos ? DwString() : blockText.substr(last + 1);
                if (trailing.empty() || (trailing[0] != '\n' && trailing[0] != '\r'))
                    trailing = DwString("\n") + trailing;
                replacement += trailing;
            }
            extendFilename();
            modifyFilename();
            modifyName();
        }
        // The first stripped block raises the single "All attachments" event. Later ones get an
        // empty replacement, so they disappear without a notice.
        if (b.isUU && action == EReplaceAll) {
            if (!stripNoticeGiven) {
                stripNoticeGiven = true;
                if (DetectionMode)
                    RVSendLog(EVNT_SVC_INFO, "%s All attachments deleted.", "scanUUBody");
                CheckEvent(DetectionMode, EVENT_DENIED_OP, Reason_Unauthorised, "scanUUBody", GW_DETECTION,
                           AUD_ADMIN)
                    .Set(EPROP_ATTRIBUTE, "All attachments")
                    .Set(EPROP_FILENAME, mDecodedBasename.c_str())
                    .Raise();
            } else {
                replacement.clear();
            }
        }
        // Uuencoded blocks with an action, and text blocks found infected or
        // repaired, are rewritten in the working text.
        if (action != ENone && (b.isUU || textNotice || action == ERepair)) {
            working.replace(pos, b.len, replacement);
            diff += static_cast<long>(replacement.size()) - static_cast<long>(b.len);
            if (status < eModified)
                status = eModified;
        }
    }
    // The body is rebuilt and parsed again only when some replacement actually changed the text.
    if (working != original) {
        mBody->FromString(working);
        mBody->Parse();
    }
    return status;
}

}  // namespace CVREX
