/* clean - the clean plan and the rebuilt message.
 *
 * parseCleanPlan merges the scanner's verdicts into the part records by
 * severity; cleanMessageIntoStream copies the message file by offset,
 * putting each repaired part back re-encoded (base64 with a new
 * Content-MD5, or uuencode) and each condemned part as an HTML notice with
 * a marking header.
 *
 * Promises: bytes outside the parts that change are copied unchanged; a
 * replaced part stays at its own multipart level, so its siblings are
 * untouched.  Names and virus names from the message are HTML-escaped in
 * notices, and lose quotes, backslashes and control characters before they
 * go into a header parameter or a begin line.  Refuses: part offsets that
 * run backwards (the rebuild stops with eErrorNoRetry rather than writing
 * a wrong message); any failure leaves out with what was written so far,
 * for the caller to discard. */
#include <errno.h>
#include <fcntl.h>
#include <md5.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Reporter.h"
#include "internal.h"
#include "zozu/logging.h"

using evrep::ErrorMode;
using zozu::RVSendLog;

#ifdef DUDUDID_SMTPD
// The short name goes into the X-JOX marking header; the appliance name goes into the built-in
// notice texts.
#define DUDUDID_SHORT_NAME "Brackwellr620"
#define DUDUDID_APPLIANCE "Brackwell r620 Appliance"
#else
#define DUDUDID_SHORT_NAME "Brackwellr310"
#define DUDUDID_APPLIANCE "Brackwell r310 Appliance"
#endif

namespace dududid {

namespace {

// Bytes per read and write when input is copied to the output.
constexpr size_t CopyBlock = 1024;
// The most bytes read from an administrator's text file. Its buffer holds one more.
constexpr size_t MaxTextFile = 2047;
// Cap on a notice once its placeholders are filled.
constexpr size_t MaxFilledText = 3072;
// Characters per base64 line. Each line encodes 54 input bytes.
constexpr size_t Base64Line = 72;
// Prefix for log lines from the rebuild.
const char *const Loc = "cleanMessageIntoStream():";

/* htmlEscape - text from the message made inert inside HTML. */
std::string htmlEscape(const char *s, size_t n)
{
    std::string out;
    // Length-bounded, so decoded names that hold NUL bytes can be escaped. The NULs are dropped.
    // For example, "a<b" becomes "a&lt;b".
    for (size_t i = 0; i < n; i++) {
        switch (s[i]) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        case '\0':
            break;
        default:
            out += s[i];
        }
    }
    return out;
}

/* headerSafe - a name fit for a quoted header parameter or a begin line:
 * quotes, backslashes and control characters are dropped. */
std::string headerSafe(const char *s)
{
    std::string out;
    // A null pointer gives "".
    for (; s && *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        // Bytes of 0x80 and above are kept. For example, "a\"b\\c" becomes "abc".
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\')
            continue;
        out += static_cast<char>(c);
    }
    return out;
}

/* builtInText - the built-in notice for an action. */
std::string builtInText(ECleanAction action)
{
    const char *title;
    std::vector<const char *> lines;
    switch (action) {
    // The alternate action has no built-in text. Only an administrator's file supplies it.
    case EReplaceAlternate:
        return "";
    case EReplaceSize:
    case ESoloAttachmentSize:
    case EReplaceName:
    case ESoloAttachmentName:
        title = action == EReplaceSize || action == ESoloAttachmentSize ? "ATTACHMENT SIZE ALERT"
                                                                        : "ATTACHMENT NAME ALERT";
        lines = {"<p>The " DUDUDID_APPLIANCE "&reg; deleted this attachment ",
                 action == EReplaceSize || action == ESoloAttachmentSize
                     ? "because the attachment exceeded a size limit set by "
                     : "because the name appeared on a watch list set by ",
                 "the system administrator.</p>",
                 "",
                 "<p>See your system administrator for further information.",
                 " </p>",
                 "<p>Filename: %f</p>",
                 ""};
        break;
    case EReplaceAll:
    case ESoloAttachmentRepAll:
        title = "ATTACHMENT REMOVAL ALERT";
        lines = {"<p>This message was processed by " DUDUDID_APPLIANCE "&reg;,",
                 "which is presently configured to remove all email ",
                 "attachments. This message had one or more attachments",
                 "which have been deleted.</p>",
                 "",
                 "<p>See your system administrator for further information.",
                 " </p>"};
        break;
    // Every other action, EReplace included, gets the virus notice with its %f and %v
    // placeholders.
    default:
        title = "VIRUS INFECTION ALERT";
        lines = {"<p>The " DUDUDID_APPLIANCE "&reg; discovered a virus in this file.",
                 "The file was not repaired and has therefore been removed.",
                 "See your system administrator for further information.",
                 "</p>",
                 "<p>Filename: %f<br>",
                 "Virus name: %v</p>",
                 ""};
        break;
    }
    // The placeholders %c, %f and %v are left in the text for getCustomTextMessage to fill.
    std::string t = "<html><head><meta HTTP-EQUIV=\"Content-Type\" content=\"text/html; charset=%c\">\n";
    t += std::string("<title>") + title + "</title></head>\n<body>\n";
    t += std::string("<h1><font color=\"#FF0000\">") + title + "</font></h1>\n";
    for (const char *l : lines)
        t += std::string(l) + "\n";
    t += "<hr>\n";
    t += "<p><small>This notice stands in place of the original attachment.\n";
    t += "Please keep it for your records.</small></p>\n";
    t += "</body></html>\n\n";
    return t;
}

/* textFile - the replacement text file of an action, or null. */
const char *textFile(ECleanAction action)
{
    // Each pattern takes the text directory, then the name. Actions that return null never read a
    // file and always use the built-in text.
    switch (action) {
    case EReplace:
    case ESoloAttachmentReplace:
        return "%s/%s.txt";
    case EReplaceAlternate:
        return "%s/%s_alt.txt";
    case EReplaceSize:
    case ESoloAttachmentSize:
        return "%s/%s_size.txt";
    case EReplaceName:
    case ESoloAttachmentName:
        return "%s/%s_name.txt";
    case EReplaceAll:
    case ESoloAttachmentRepAll:
        return "%s/%s_all.txt";
    default:
        return nullptr;
    }
}

/* getCustomTextMessage - fill the placeholders of a notice; every value
 * that comes from the message or the scanner is HTML-escaped. */
std::string getCustomTextMessage(const std::string &text, const char *name, const mimePartStruct_T &p)
{
    std::string out;
    // Input stops being appended once the output reaches MaxFilledText.
    for (size_t i = 0; i < text.size() && out.size() < MaxFilledText; i++) {
        // A '%' as the last character is copied as it stands.
        if (text[i] != '%' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        char k = text[i + 1];
        std::string v;
        switch (k) {
        case 'c':
            v = p.nameCharset ? htmlEscape(p.nameCharset, strlen(p.nameCharset)) : "";
            break;
        // The decoded name is used only together with a charset. Otherwise the original name, then
        // the suffix, then "Not available".
        case 'f':
            if (p.nameCharset && p.decodedName)
                v = htmlEscape(p.decodedName, p.decodedNameLen);
            else if (const char *n = p.origName ? p.origName : p.nameSuffix)
                v = htmlEscape(n, strlen(n));
            else
                v = "Not available";
            break;
        case 'l':
            if (p.fileName) {
                // Only the last component of the part's temporary path is shown.
                const char *slash = strrchr(p.fileName, '/');
                const char *last = slash ? slash + 1 : p.fileName;
                v = htmlEscape(last, strlen(last));
            } else {
                v = "Not available";
            }
            break;
        case 's':
            v = name ? htmlEscape(name, strlen(name)) : "Not available";
            break;
        case 'v':
            v = p.vName ? htmlEscape(p.vName, strlen(p.vName)) : "Not available";
            break;
        // For an unknown key the '%' is kept, and its key is copied on the next pass. So "%%v"
        // gives "%" followed by the virus name.
        default:
            out += '%';
            continue;
        }
        out += v;
        // Skips the key letter already handled.
        i++;
    }
    // One long value can pass the cap, so the result is cut back to MaxFilledText.
    if (out.size() > MaxFilledText)
        out.resize(MaxFilledText);
    return out;
}

/* Rebuild - one run of the rebuild: the message file, the output and the
 * position up to which the input has been copied or passed over. */
class Rebuild {
public:
    // Borrows the message, the strings and the stream. The caller keeps ownership and closes them.
    Rebuild(mimeMsgStruct_T *m, const char *dir, const char *nm, FILE *o)
        : msg(m), textDir(dir), name(nm), out(o)
    {}

    unMimeResult run();

private:
    /* ckwrite - write all of n bytes. */
    unMimeResult ckwrite(const void *data, size_t n)
    {
        // Loops until all bytes are written. A write of zero bytes is an error, with errno kept,
        // or EIO if errno was 0.
        size_t done = 0;
        while (done < n) {
            size_t w = fwrite(static_cast<const char *>(data) + done, 1, n - done, out);
            if (w == 0) {
                int e = errno;
                if (ErrorMode)
                    RVSendLog(EVNT_CI_ERROR,
                              "ckwrite Error: Incorrect number of bytes written - wanted %d got %ld - %s",
                              static_cast<int>(n), static_cast<long>(done), strerror(e));
                errno = e ? e : EIO;
                return os_perror(nullptr);
            }
            done += w;
        }
        return eOkay;
    }
    unMimeResult put(const std::string &s) { return ckwrite(s.data(), s.size()); }

    /* copyUpTo - copy the input from inPos up to offset end. */
    unMimeResult copyUpTo(long end, const char *doing)
    {
        // Seeks to inPos on every call because peek and getc also move the input position.
        if (fseek(msg->inFile, inPos, SEEK_SET) != 0)
            return os_perror(nullptr);
        char block[CopyBlock];
        while (inPos < end) {
            size_t want = static_cast<size_t>(std::min<long>(end - inPos, CopyBlock));
            size_t got = fread(block, 1, want, msg->inFile);
            // A short read means the input ended before end. The rebuild stops with eErrorNoRetry.
            if (got != want) {
                if (ErrorMode) {
                    RVSendLog(EVNT_CI_ERROR,
                              "ckread Error: Incorrect number of bytes read - wanted %ld got %ld - %s",
                              static_cast<long>(want), static_cast<long>(got), strerror(errno));
                    if (doing)
                        RVSendLog(EVNT_CI_ERROR, "%s Error: Failed dupeBeginGoodStuff while doing %s", Loc,
                                  doing);
                }
                return eErrorNoRetry;
            }
            unMimeResult r = ckwrite(block, got);
            if (r != eOkay) {
                if (doing && ErrorMode)
                    RVSendLog(EVNT_CI_ERROR, "%s Error: Failed dupeBeginGoodStuff while doing %s", Loc,
                              doing);
                return r;
            }
            // inPos advances only by bytes already written, so it marks how far the copy really
            // got.
            inPos += static_cast<long>(got);
        }
        // When inPos is already at or past end, nothing is copied and the output is only flushed.
        return fflush(out) == 0 ? eOkay : os_perror(nullptr);
    }

    /* copyRest - copy the input from inPos to its end. */
    unMimeResult copyRest()
    {
        if (fseek(msg->inFile, inPos, SEEK_SET) != 0)
            return os_perror(nullptr);
        char block[CopyBlock];
        size_t got;
        // Reads until EOF. ferror below tells a read error apart from the end.
        while ((got = fread(block, 1, sizeof block, msg->inFile)) > 0) {
            unMimeResult r = ckwrite(block, got);
            if (r != eOkay)
                return r;
            inPos += static_cast<long>(got);
        }
        if (ferror(msg->inFile))
            return os_perror(nullptr);
        return fflush(out) == 0 ? eOkay : os_perror(nullptr);
    }

    /* peek - the input bytes at inPos, at most n. */
    std::string peek(size_t n)
    {
        // Leaves inPos where it is. At EOF the result is shorter than n, and it is empty if the
        // seek fails.
        std::string s(n, '\0');
        if (fseek(msg->inFile, inPos, SEEK_SET) != 0)
            return {};
        s.resize(fread(s.data(), 1, n, msg->inFile));
        return s;
    }

    /* copyDelimiterLine - copy the part's delimiter line (its leading line
     * feed through the one that ends it) when one stands at inPos. */
    unMimeResult copyDelimiterLine()
    {
        // A message without boundaries has no delimiter line to keep.
        if (msg->boundaries.empty())
            return eOkay;
        std::string head = peek(3);
        // Acts only when "\n--" stands at inPos.
        if (head.size() < 3 || head[0] != '\n' || head[1] != '-' || head[2] != '-')
            return eOkay;
        if (fseek(msg->inFile, inPos, SEEK_SET) != 0)
            return os_perror(nullptr);
        std::string line;
        int c;
        while ((c = getc(msg->inFile)) != EOF) {
            line += static_cast<char>(c);
            // The size test keeps the leading '\n' from ending the line. For example,
            // "\n--b\nContent-Type..." copies "\n--b\n", five bytes, and moves inPos past them.
            if (c == '\n' && line.size() > 1)
                break;
        }
        inPos += static_cast<long>(line.size());
        return put(line);
    }

    /* passUuEnd - pass a uuencoded block's end line after its extent. */
    void passUuEnd()
    {
        // Passes optional CR and LF, "end", then optional CR and LF. "\r\nend\r\n" moves inPos by
        // 7. Without "end", nothing is passed.
        std::string s = peek(8);
        size_t i = 0;
        if (i < s.size() && s[i] == '\r')
            i++;
        if (i < s.size() && s[i] == '\n')
            i++;
        if (s.compare(i, 3, "end") != 0)
            return;
        i += 3;
        if (i < s.size() && s[i] == '\r')
            i++;
        if (i < s.size() && s[i] == '\n')
            i++;
        inPos += static_cast<long>(i);
    }

    /* partName - the name written for a part. */
    static std::string partName(const mimePartStruct_T &p, const char *fallback)
    {
        // The original name first, then the suffix, then the fallback, with header-unsafe bytes
        // removed.
        const char *n = p.origName ? p.origName : p.nameSuffix ? p.nameSuffix : fallback;
        return headerSafe(n);
    }

    /* encodedWord - a name as a base64 encoded word in the part's charset. */
    static std::string encodedWord(const mimePartStruct_T &p, const char *suffix)
    {
        // The decoded name plus the suffix, in the "=?charset?B?...?=" form.
        std::string text(p.decodedName, p.decodedNameLen);
        text += suffix;
        return "=?" + std::string(p.nameCharset) + "?B?" +
               base64Encode(reinterpret_cast<const unsigned char *>(text.data()), text.size()) + "?=";
    }

    /* uuencodeTo - a uuencoded block of the bytes read from f, or of text. */
    unMimeResult uuencodeBlock(const std::string &blockName, FILE *f, const std::string *text)
    {
        // The begin line's preceding newline separates the block from what came before. A failed
        // write is kept in r, and the loop stops on its next turn.
        unMimeResult r = put("\nbegin 666 " + blockName + "\n");
        // 45 bytes per line, so a full line's length character is 45 + 32, which is 'M'.
        unsigned char data[45];
        size_t textPos = 0;
        for (;;) {
            size_t n;
            if (f) {
                n = fread(data, 1, sizeof data, f);
            } else {
                n = std::min(sizeof data, text->size() - textPos);
                memcpy(data, text->data() + textPos, n);
                textPos += n;
            }
            if (n == 0 || r != eOkay)
                break;
            std::string line(1, static_cast<char>(n + 32));
            for (size_t i = 0; i < n; i += 3) {
                // Three bytes make a 24-bit group, with missing bytes taken as zero. Each 6-bit
                // value is offset by 32, and zero is written as '`' in place of a space.
                unsigned v =
                    data[i] << 16 | (i + 1 < n ? data[i + 1] << 8 : 0) | (i + 2 < n ? data[i + 2] : 0);
                for (int s = 18; s >= 0; s -= 6) {
                    unsigned six = v >> s & 63;
                    line += six ? static_cast<char>(six + 32) : '`';
                }
            }
            line += '\n';
            r = put(line);
        }
        if (f && ferror(f))
            return os_perror(nullptr);
        // A "`" line of length zero, then "end", closes the block.
        return r != eOkay ? r : put("`\nend\n");
    }

    /* textHeaders - the MIME headers of a notice. */
    std::string textHeaders(const mimePartStruct_T &p)
    {
        std::string h = "Content-Type: text/html;\n";
        // A name with a charset goes in as an encoded word with 8bit transfer. Otherwise a
        // header-safe name is used with 7bit. ".htm" is added either way.
        if (p.nameCharset && p.decodedName) {
            std::string word = encodedWord(p, ".htm");
            h += "   charset=" + std::string(p.nameCharset) + "; name=\"" + word + "\"\n";
            h += "Content-Transfer-Encoding: 8bit\n";
            h += "Content-Disposition: attachment;\n";
            h += "    filename=\"" + word + "\"\n";
        } else {
            std::string n = partName(p, "default") + ".htm";
            h += "   name=\"" + n + "\"\n";
            h += "Content-Transfer-Encoding: 7bit\n";
            h += "Content-Disposition: attachment;\n";
            h += "    filename=\"" + n + "\"\n";
        }
        // Marks the part as a removal notice.
        h += "X-JOX-" DUDUDID_SHORT_NAME ": Attachment removed\n\n";
        return h;
    }

    /* noticeText - the filled notice for the part's action. */
    unMimeResult noticeText(const mimePartStruct_T &p, std::string &text)
    {
        // getTextMsg returns a malloc'd copy, or null when memory runs out, which is reported as
        // eErrorRetry.
        char *raw = getTextMsg(p.partAction, textDir, name);
        if (!raw)
            return eErrorRetry;
        text = getCustomTextMessage(raw, name, p);
        free(raw);
        return eOkay;
    }

    /* writeNotice - a notice as a part (or uuencoded block) of its own. */
    unMimeResult writeNotice(mimePartStruct_T &p, bool solo)
    {
        std::string text;
        unMimeResult r = noticeText(p, text);
        if (r != eOkay)
            return r;
        // A uuencoded part is replaced in place by a uuencoded notice, with no MIME headers and no
        // delimiter line.
        if (p.encoding == ENC_UUENCODE)
            return uuencodeBlock(partName(p, "default") + ".htm", nullptr, &text);
        // A solo notice follows the rewritten message header, so there is no delimiter to copy.
        if (!solo && (r = copyDelimiterLine()) != eOkay)
            return r;
        if ((r = put(textHeaders(p))) != eOkay)
            return r;
        return put(text);
    }

    /* openRepaired - the repaired file, else the part's own file. */
    static FILE *openRepaired(const mimePartStruct_T &p, const char **used)
    {
        // The repaired file is tried first, then the part's own file. used names the path tried
        // last, for error reports.
        FILE *f = p.newFile ? fopen(p.newFile, "re") : nullptr;
        *used = p.newFile;
        if (!f && p.fileName) {
            f = fopen(p.fileName, "re");
            *used = p.fileName;
        }
        return f;
    }

    /* writeRepaired - the repaired file as a base64 part or uuencoded block. */
    unMimeResult writeRepaired(mimePartStruct_T &p, bool solo)
    {
        const char *used = nullptr;
        FILE *f = openRepaired(p, &used);
        if (!f)
            return os_perror(used);
        unMimeResult r = eOkay;
        if (p.encoding == ENC_UUENCODE) {
            r = uuencodeBlock(partName(p, "default"), f, nullptr);
            fclose(f);
            return r;
        }
        // Two passes over the file: the first computes the MD5 for Content-MD5, then the file is
        // rewound for encoding.
        MD5_CTX md5;
        MD5Init(&md5);
        // A multiple of 54 bytes, so each full block splits into whole lines. Only the file's last
        // block can end in a short line.
        unsigned char block[54 * 64];
        size_t n;
        while ((n = fread(block, 1, sizeof block, f)) > 0)
            MD5Update(&md5, block, n);
        unsigned char digest[16];
        MD5Final(digest, &md5);
        if (ferror(f) || fseek(f, 0, SEEK_SET) != 0) {
            r = os_perror(used);
            fclose(f);
            return r;
        }
        std::string h = "Content-Type: application/octet-stream;\n";
        if (p.nameCharset && p.decodedName) {
            std::string word = encodedWord(p, "");
            h +=
                "   name=\"" + word + "\"\nContent-Disposition: attachment;\n    filename=\"" + word + "\"\n";
        } else {
            std::string nm = partName(p, "");
            h += "   name=\"" + nm + "\"\nContent-Disposition: attachment;\n    filename=\"" + nm + "\"\n";
        }
        h += "Content-Transfer-Encoding: base64\n";
        h += "Content-MD5: " + md5Base64(digest) + "\n";
        h += "X-JOX-" DUDUDID_SHORT_NAME ": Attachment repaired\n\n";
        // The delimiter line is copied only after the headers are built, and just before they are
        // written.
        if (!solo)
            r = copyDelimiterLine();
        if (r == eOkay)
            r = put(h);
        // 54 bytes make one 72-character line.
        while (r == eOkay && (n = fread(block, 1, sizeof block, f)) > 0) {
            std::string enc;
            for (size_t i = 0; i < n; i += Base64Line / 4 * 3) {
                enc += base64Encode(block + i, std::min<size_t>(Base64Line / 4 * 3, n - i));
                enc += '\n';
            }
            r = put(enc);
        }
        if (r == eOkay && ferror(f))
            r = os_perror(used);
        fclose(f);
        return r;
    }

    /* rewriteSoloHeader - keep the message header without its Content-Type
     * line up to the disposition's file name. */
    unMimeResult rewriteSoloHeader(const mimePartStruct_T &p)
    {
        // Requires the Content-Type offset before the disposition's name end, and a known body
        // offset. Any other state refuses the rewrite.
        if (msg->contentTypeOffset <= 0 || msg->dispositionNameEnd <= msg->contentTypeOffset ||
            p.bodyOffset == 0)
            return eErrorNoRetry;
        inPos = 0;
        // Copies the header from the start of the file up to the Content-Type line.
        if (copyUpTo(msg->contentTypeOffset, nullptr) != eOkay) {
            if (ErrorMode)
                RVSendLog(EVNT_CI_ERROR, "%s Error: Failed to write the original message header",
                          "dupeBeginSoloAttachment():");
            return eErrorNoRetry;
        }
        inPos = msg->dispositionNameEnd;
        // Up to the blank line that ends the block, without it.
        long end = p.bodyOffset - 1;
        if (end > 0) {
            inPos = end - 1;
            if (peek(1) == "\r")
                end--;
        }
        // peek moved inPos, so the copy's start is set again.
        inPos = msg->dispositionNameEnd;
        // Bytes from the Content-Type line through the disposition's file name are left out.
        if (end > inPos && copyUpTo(end, nullptr) != eOkay) {
            if (ErrorMode)
                RVSendLog(EVNT_CI_ERROR, "%s Error: Failed to write the rest of the original message header",
                          "dupeBeginSoloAttachment():");
            return eErrorNoRetry;
        }
        return eOkay;
    }

    // The parsed message. Part actions in it are rewritten during the run.
    mimeMsgStruct_T *msg;
    const char *textDir;
    const char *name;
    FILE *out;
    // Input offset. Everything before it has been copied or deliberately passed over.
    long inPos = 0;
};

ECleanAction replaceAction(const mimeMsgStruct_T *msg)
{
    return msg->useAlternative ? EReplaceAlternate : EReplace;
}

unMimeResult Rebuild::run()
{
    // Finds the first part that changes. When none does, nothing is written and eCleanNotRequired
    // is returned.
    int first = -1;
    for (int i = 0; i < msg->numParts; i++)
        if (msg->parts[i].partAction != ENone) {
            first = i;
            break;
        }
    if (first < 0)
        return eCleanNotRequired;
    mimePartStruct_T &fp = msg->parts[first];
    // A first changed part with no boundary offset is the message body itself, so its action is
    // moved to the solo form.
    if (fp.myBoundaryOffset == 0) {
        switch (fp.partAction) {
        case EReplaceSize:
            fp.partAction = ESoloAttachmentSize;
            break;
        case EReplaceName:
            fp.partAction = ESoloAttachmentName;
            break;
        case EReplaceAll:
            fp.partAction = ESoloAttachmentRepAll;
            break;
        case ERepair:
            fp.partAction = ESoloAttachmentRepair;
            break;
        default:
            // Only actions ordered before ESoloAttachmentSize become a solo replacement. Later
            // ones keep their value.
            if (fp.partAction < ESoloAttachmentSize)
                fp.partAction = msg->useAlternative ? ESoloAttachmentReplaceAlt : ESoloAttachmentReplace;
            break;
        }
    }
    if (fseek(msg->inFile, 0, SEEK_SET) != 0)
        return os_perror(nullptr);
    inPos = 0;
    // Held as an int so std::max can rank results by enum order.
    int result = eOkay;
    for (int i = first; i < msg->numParts; i++) {
        mimePartStruct_T &p = msg->parts[i];
        long extentEnd = p.bodyOffset + p.partSize;
        // An infected part is replaced with a notice, using the alternate text when the message
        // asks for it.
        if (p.partAction == EInfected || p.partAction == EReinfected)
            p.partAction = replaceAction(msg);
        // An unchanged part is not copied here. Its bytes go out with the next copyUpTo or with
        // copyRest. Only its extent is checked.
        if (p.partAction == ENone) {
            if (extentEnd < p.myBoundaryOffset) {
                if (ErrorMode)
                    RVSendLog(EVNT_CI_ERROR, "%s Error: Negative keepLength - partSize=%ld", Loc, p.partSize);
                return eErrorNoRetry;
            }
            continue;
        }
        // A part that starts before what was already copied, or ends before it starts, means the
        // offsets run backwards.
        if (p.myBoundaryOffset < inPos || extentEnd < p.myBoundaryOffset) {
            if (ErrorMode) {
                if (i == first)
                    RVSendLog(EVNT_CI_ERROR, "%s Error: Negative keepLength - endOfGoodPart=%ld", Loc,
                              p.myBoundaryOffset);
                else
                    RVSendLog(EVNT_CI_ERROR,
                              "%s Error: Negative keepLength=%ld curPart=%d (next part).myBoundaryOffset=%d "
                              "curPart.myBoundaryOffset=%d partSize=%d",
                              Loc, p.myBoundaryOffset - inPos, i, static_cast<int>(p.myBoundaryOffset),
                              static_cast<int>(inPos), static_cast<int>(p.partSize));
            }
            return eErrorNoRetry;
        }
        unMimeResult r = eOkay;
        // A repair whose file cannot be opened falls through to the matching replacement below.
        if (p.partAction == ERepair || p.partAction == ESoloAttachmentRepair) {
            result = std::max(result, static_cast<int>(eRepairs));
            const char *used;
            FILE *f = openRepaired(p, &used);
            if (!f) {
                if (p.partAction == ERepair)
                    p.partAction = replaceAction(msg);
                else
                    p.partAction = msg->useAlternative ? ESoloAttachmentReplaceAlt : ESoloAttachmentReplace;
            } else {
                fclose(f);
                // A solo repair writes only the rewritten header and the repaired body. Nothing
                // more of the input is copied.
                if (p.partAction == ESoloAttachmentRepair) {
                    if ((r = rewriteSoloHeader(p)) != eOkay || (r = writeRepaired(p, true)) != eOkay)
                        return r;
                    return fflush(out) == 0 ? static_cast<unMimeResult>(result) : os_perror(nullptr);
                }
                if ((r = copyUpTo(p.myBoundaryOffset, "ERepair")) != eOkay ||
                    (r = writeRepaired(p, false)) != eOkay)
                    return r;
                // max keeps inPos from moving back when a part's extent ends before the bytes
                // already consumed.
                inPos = std::max(inPos, extentEnd);
                if (p.encoding == ENC_UUENCODE)
                    passUuEnd();
                continue;
            }
        }
        switch (p.partAction) {
        case EReplace:
        case EReplaceAlternate:
        case EReplaceSize:
        case EReplaceName:
        case EReplaceAll:
            // A replacement sets the result to eReplacements. Other notices raise it to at least
            // eRepairs.
            if (p.partAction == EReplace || p.partAction == EReplaceAlternate)
                result = eReplacements;
            else
                result = std::max(result, static_cast<int>(eRepairs));
            if ((r = copyUpTo(p.myBoundaryOffset, "EReplace")) != eOkay ||
                (r = writeNotice(p, false)) != eOkay)
                return r;
            inPos = std::max(inPos, extentEnd);
            if (p.encoding == ENC_UUENCODE)
                passUuEnd();
            // Remove-all stops after its first notice: the outermost multipart is closed with its
            // final delimiter, the rest of the input is dropped, and eRemoveAll is returned.
            if (p.partAction == EReplaceAll) {
                if (!msg->boundaries.empty() && (r = put("\n--" + msg->boundaries[0] + "--\n\n")) != eOkay)
                    return r;
                return fflush(out) == 0 ? eRemoveAll : os_perror(nullptr);
            }
            break;
        case ESoloAttachmentReplace:
        case ESoloAttachmentReplaceAlt:
        case ESoloAttachmentSize:
        case ESoloAttachmentName:
        case ESoloAttachmentRepAll:
            if (p.partAction == ESoloAttachmentReplace || p.partAction == ESoloAttachmentReplaceAlt)
                result = eReplacements;
            else
                result = std::max(result, static_cast<int>(eRepairs));
            // A solo notice is the rewritten header followed by the notice. The input after the
            // header is not copied.
            if ((r = rewriteSoloHeader(p)) != eOkay || (r = writeNotice(p, true)) != eOkay)
                return r;
            return fflush(out) == 0 ? static_cast<unMimeResult>(result) : os_perror(nullptr);
        default:
            // An action outside the handled set is logged, and the rebuild stops.
            syslog(LOG_CRIT, "invalid partAction value %d at %d in %s", static_cast<int>(p.partAction),
                   __LINE__, __FILE__);
            return eErrorNoRetry;
        }
    }
    // Copies everything after the last changed part.
    unMimeResult r = copyRest();
    return r != eOkay ? r : static_cast<unMimeResult>(result);
}

}  // namespace

/* parseCleanPlan - merge one verdict into the first part whose file name
 * begins the verdict's. */
int parseCleanPlan(mimeMsg msg, MimeCleanStruct *plan)
{
    // A null argument is reported as eErrorRetry.
    if (!msg || !plan) {
        RVSendLog(EVNT_SVC_INFO, "%s Null pMimeMsg or cleanPlan", "parseCleanPlan():");
        return eErrorRetry;
    }
    // A verdict with no file name changes no part.
    if (!plan->partFileName)
        return eOkay;
    for (int i = 0; i < msg->numParts; i++) {
        mimePartStruct_T &p = msg->parts[i];
        // The part's whole file name must begin the verdict's name, so a part "/q/a" matches a
        // verdict for "/q/a.1". An empty part file name matches every verdict.
        if (!p.fileName || strncmp(p.fileName, plan->partFileName, strlen(p.fileName)) != 0)
            continue;
        ECleanAction a = p.partAction, e = plan->eAction;
        // Severity follows enum order. A repaired part found infected becomes infected, and a
        // second infection makes it reinfected, keeping its names. A lesser verdict is ignored;
        // any other verdict replaces the action.
        if (a == ERepair && e == EInfected) {
            p.partAction = EInfected;
        } else if (a == EInfected && e == EInfected) {
            p.partAction = EReinfected;
            return eOkay;
        } else if (e < a) {
            return eOkay;
        } else {
            p.partAction = e;
        }
        // The virus name and repaired-file path are copied from the verdict. A copy failure is
        // reported as eErrorRetry.
        if (!setString(p.vName, plan->vName) || !setString(p.newFile, plan->newFile))
            return eErrorRetry;
        return eOkay;
    }
    return eOkay;
}

/* cleanMessageIntoStream - write the rebuilt message to out. */
unMimeResult cleanMessageIntoStream(mimeMsg msg, const char *textDir, const char *name, FILE *out)
{
    if (!msg || !out) {
        RVSendLog(EVNT_SVC_INFO, "%s Null pMimeMsg (0x%lx) or outFile (0x%lx)", Loc,
                  reinterpret_cast<unsigned long>(msg), reinterpret_cast<unsigned long>(out));
        return eErrorRetry;
    }
    // Running out of memory while building strings gives eErrorRetry, with the output left partly
    // written.
    try {
        Rebuild rb(msg, textDir, name, out);
        return rb.run();
    } catch (const std::bad_alloc &) {
        return eErrorRetry;
    }
}

/* cleanMessageIntoFname - write the rebuilt message into the file path. */
unMimeResult cleanMessageIntoFname(mimeMsg msg, const char *textDir, const char *name, const char *path)
{
    if (!path)
        return eErrorNoRetry;
    // "we" opens for writing, and the 'e' sets close-on-exec.
    FILE *out = fopen(path, "we");
    if (!out)
        return os_perror(path);
    unMimeResult r = cleanMessageIntoStream(msg, textDir, name, out);
    // A close failure replaces the result only when that result is at or below eCleanNotRequired
    // in enum order.
    if (fclose(out) != 0) {
        unMimeResult c = os_perror(path);
        if (r <= eCleanNotRequired)
            r = c;
    }
    return r;
}

/* getTextMsg - the administrator's text for the action, else the built-in
 * one; a copy the caller frees. */
char *getTextMsg(ECleanAction action, const char *textDir, const char *name)
{
    std::string text;
    const char *pattern = textFile(action);
    // The longest pattern adds "/_size.txt" plus a NUL, 11 bytes in all, so the formatted path
    // fits the 4096-byte buffer.
    if (pattern && textDir && name && strlen(textDir) + strlen(name) + 11 < 4095) {
        char path[4096];
        snprintf(path, sizeof path, pattern, textDir, name);
        if (FILE *f = fopen(path, "re")) {
            char buf[MaxTextFile + 1];
            // At most MaxTextFile bytes are read, and strnlen ends the text at the first NUL. An
            // empty, missing or unreadable file falls back to the built-in text.
            size_t n = fread(buf, 1, MaxTextFile, f);
            fclose(f);
            text.assign(buf, strnlen(buf, n));
        }
    }
    try {
        if (text.empty())
            text = builtInText(action);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    // The result is a malloc'd copy that the caller frees. Null is returned when memory runs out.
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = 0;
    return copy;
}

}  // namespace dududid
