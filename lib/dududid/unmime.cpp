/* unmime - message decomposition: the character reader that stops at
 * multipart delimiters, header blocks and their parameters, the entity
 * walk, part records and part files, the body decoders, and the entry and
 * closing functions.
 *
 * Promises: every byte of the message is read once, through the record's
 * read-ahead buffer; file offsets kept in the part records are exact, so
 * the rebuild can copy the message by offset.  Names are tested against
 * the denied lists in every form the message gives them (raw, encoded-word
 * decoded, RFC 2231), and only their safe tail reaches a path.
 *
 * Refuses: nesting past MaxNestingDepth and header blocks past
 * MaxHeaderBlock (malformed, eErrorNoRetry).  A base64 or quoted-printable
 * body cut short is decoded as far as it goes rather than failing the
 * message for good or for ever. */
#include <errno.h>
#include <fcntl.h>
#include <md5.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Reporter.h"
#include "dududid/rfc2047.h"
#include "hooks.h"
#include "internal.h"
#include "zozu/logging.h"

using evrep::ErrorMode;
using zozu::RVSendLog;

namespace dududid {

namespace {

constexpr size_t ReadBufferSize = 1024;
constexpr size_t DelimiterLookahead = 73;  /* line feed, "--", 70 boundary bytes */
constexpr size_t HeaderPiece = 1000;       /* header lines are read in pieces of this */
constexpr size_t MaxHeaderBlock = 1 << 20; /* a longer header block is malformed mail */
constexpr size_t MaxPartPath = 4094;

unmimeHook warnHook = nullptr;
unmimeHook chatHook = nullptr;

void callHook(unmimeHook hook, const char *format, va_list args)
{
    if (!hook)
        return;
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    hook(text);
}

bool isWs(int c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

/* fill - read from the file until at least want bytes are buffered or the
 * file ends; unread bytes move to the front when the room behind them is
 * short. */
void fill(mimeMsgStruct_T *msg, size_t want)
{
    while (msg->cnt < want && !msg->atEof) {
        if (msg->buf.size() - msg->ptr < want || msg->buf.size() - msg->ptr - msg->cnt < DelimiterLookahead) {
            memmove(msg->buf.data(), msg->buf.data() + msg->ptr, msg->cnt);
            msg->ptr = 0;
        }
        if (msg->buf.size() < want)
            msg->buf.resize(want);
        size_t room = msg->buf.size() - msg->ptr - msg->cnt;
        size_t n = fread(msg->buf.data() + msg->ptr + msg->cnt, 1, room, msg->inFile);
        if (n == 0)
            msg->atEof = true;
        msg->cnt += n;
    }
}

/* consume - pass n buffered bytes. */
void consume(mimeMsgStruct_T *msg, size_t n)
{
    msg->ptr += n;
    msg->cnt -= n;
    msg->readPos += static_cast<long>(n);
}

/* closeLevel - end the innermost multipart level. */
void closeLevel(mimeMsgStruct_T *msg)
{
    bool none = msg->boundarySeen >= msg->boundaryCount;
    msg->boundaryCount--;
    if (none)
        msg->boundarySeen = msg->boundaryCount;
}

/* part_addboundary - open a multipart level; the boundary is kept to its
 * first BoundaryMax characters. */
void part_addboundary(mimeMsgStruct_T *msg, const std::string &boundary)
{
    bool none = msg->boundarySeen >= msg->boundaryCount;
    // Slots of closed levels are reused, so slot 0 still names the
    // outermost boundary when the message is rebuilt.
    if (static_cast<int>(msg->boundaries.size()) > msg->boundaryCount)
        msg->boundaries[msg->boundaryCount] = boundary.substr(0, BoundaryMax);
    else
        msg->boundaries.push_back(boundary.substr(0, BoundaryMax));
    msg->boundaryCount++;
    if (none)
        msg->boundarySeen = msg->boundaryCount;
}

/* part_readboundary - pass the waiting delimiter: 1 when the level ended
 * (close delimiter, an outer delimiter, or the end of the file), 0 when
 * another part follows. */
int part_readboundary(mimeMsgStruct_T *msg)
{
    if (msg->boundarySeen >= msg->boundaryCount)
        ignoreMessage(msg);
    if (msg->boundarySeen < msg->boundaryCount - 1) {
        closeLevel(msg);
        return 1;
    }
    if (msg->cnt == 0)
        fill(msg, 1);
    if (msg->cnt == 0 || msg->boundarySeen >= msg->boundaryCount) {
        closeLevel(msg);
        return 1;
    }
    consume(msg, 3 + msg->boundaries[msg->boundarySeen].size());
    msg->boundarySeen = msg->boundaryCount;
    fill(msg, 2);
    bool closing = msg->cnt >= 2 && msg->buf[msg->ptr] == '-' && msg->buf[msg->ptr + 1] == '-';
    // The close delimiter keeps its line feed unread: an outer delimiter on
    // the next line must still be seen as one.
    for (;;) {
        if (msg->cnt == 0)
            fill(msg, 1);
        if (msg->cnt == 0)
            break;
        if (msg->buf[msg->ptr] == '\n') {
            if (!closing)
                consume(msg, 1);
            break;
        }
        consume(msg, 1);
    }
    if (closing) {
        closeLevel(msg);
        return 1;
    }
    return 0;
}

/* SkipWhitespace - pass blanks, folding and comments; null at the end of
 * the value. */
const char *SkipWhitespace(const char *s)
{
    while (s && *s) {
        if (isWs(*s)) {
            s++;
        } else if (*s == '\n') {
            if (s[1] == ' ' || s[1] == '\t')
                s++;
            else
                return nullptr;
        } else if (*s == '(') {
            int level = 0;
            while (*s) {
                if (*s == '\\' && s[1])
                    s++;
                else if (*s == '(')
                    level++;
                else if (*s == ')' && --level == 0) {
                    s++;
                    break;
                }
                s++;
            }
        } else {
            return s;
        }
    }
    return nullptr;
}

/* encodingCode - the transfer-encoding code of a header value. */
int encodingCode(const char *value)
{
    if (!value)
        return ENC_NONE;
    size_t n = 0;
    while (value[n] && !isWs(value[n]) && value[n] != '\n' && value[n] != '(')
        n++;
    std::string word(value, n);
    if (strcasecmp(word.c_str(), "7bit") == 0)
        return ENC_7BIT;
    if (strcasecmp(word.c_str(), "8bit") == 0)
        return ENC_8BIT;
    if (strcasecmp(word.c_str(), "base64") == 0)
        return ENC_BASE64;
    if (strcasecmp(word.c_str(), "quoted-printable") == 0)
        return ENC_QUOTED_PRINTABLE;
    if (n == 10 && word[0] == 'x' && strcasecmp(word.c_str(), "x-uuencode") == 0)
        return ENC_UUENCODE;
    return ENC_NONE;
}

/* valueText - a header value up to the first line feed that does not fold. */
std::string valueText(const char *value)
{
    std::string out;
    for (const char *s = value; s && *s; s++) {
        if (*s == '\n' && s[1] != ' ' && s[1] != '\t')
            break;
        out += *s;
    }
    return out;
}

/* splitParams - split a value after its first ";" into name=value texts,
 * at ";" outside quotes, comments blanked; returns the text before it. */
std::string splitParams(const std::string &value, std::vector<std::string> &params)
{
    params.clear();
    size_t semi = std::string::npos;
    {
        bool quoted = false;
        int comment = 0;
        for (size_t i = 0; i < value.size(); i++) {
            char c = value[i];
            if (quoted) {
                if (c == '\\')
                    i++;
                else if (c == '"')
                    quoted = false;
            } else if (comment) {
                if (c == '\\')
                    i++;
                else if (c == '(')
                    comment++;
                else if (c == ')')
                    comment--;
            } else if (c == '"') {
                quoted = true;
            } else if (c == '(') {
                comment = 1;
            } else if (c == ';') {
                semi = i;
                break;
            }
        }
    }
    std::string head = value.substr(0, semi);
    if (semi == std::string::npos)
        return head;
    std::string cur;
    bool quoted = false;
    int comment = 0;
    auto push = [&] {
        size_t b = 0;
        while (b < cur.size() && (isWs(cur[b]) || cur[b] == '\n'))
            b++;
        params.push_back(cur.substr(b));
        cur.clear();
    };
    for (size_t i = semi + 1; i < value.size(); i++) {
        char c = value[i];
        if (quoted) {
            cur += c;
            if (c == '\\' && i + 1 < value.size())
                cur += value[++i];
            else if (c == '"')
                quoted = false;
        } else if (comment) {
            cur += ' ';
            if (c == '\\' && i + 1 < value.size())
                i++;
            else if (c == '(')
                comment++;
            else if (c == ')')
                comment--;
        } else if (c == '"') {
            quoted = true;
            cur += c;
        } else if (c == '(') {
            comment = 1;
            cur += ' ';
        } else if (c == ';') {
            push();
        } else {
            cur += c;
        }
    }
    push();
    return head;
}

/* paramValue - the value of one name=value text: quoted (with escapes) or
 * a token; false when the quote is never closed. */
bool paramValue(const std::string &param, size_t at, std::string &out)
{
    out.clear();
    size_t i = at;
    while (i < param.size() && (isWs(param[i]) || param[i] == '\n'))
        i++;
    if (i < param.size() && param[i] == '=')
        i++;
    while (i < param.size() && (isWs(param[i]) || param[i] == '\n'))
        i++;
    if (i < param.size() && param[i] == '"') {
        for (i++; i < param.size(); i++) {
            if (param[i] == '\\' && i + 1 < param.size())
                out += param[++i];
            else if (param[i] == '"')
                return true;
            else
                out += param[i];
        }
        out.clear();
        return false;
    }
    while (i < param.size() && !isWs(param[i]) && param[i] != '\n')
        out += param[i++];
    return true;
}

/* findParam - the value of the parameter called name, null when absent. */
const char *findParam(const std::vector<std::string> &params, const char *name, std::string &out)
{
    size_t n = strlen(name);
    for (const std::string &p : params) {
        if (p.size() > n && strncasecmp(p.c_str(), name, n) == 0 &&
            (p[n] == '=' || isWs(p[n]) || p[n] == '\n'))
            return paramValue(p, n, out) ? out.c_str() : nullptr;
    }
    return nullptr;
}

int hexValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 127;
}

/* rfc2231Param - the RFC 2231 form of a parameter (name*, or the pieces
 * name*0, name*1*, ...), percent escapes decoded; false when absent. */
bool rfc2231Param(const std::vector<std::string> &params, const char *name, std::string &value,
                  std::string &charset)
{
    value.clear();
    charset.clear();
    size_t n = strlen(name);
    std::vector<std::pair<std::string, bool>> pieces;
    for (int index = -1; index < 1000; index++) {
        bool found = false;
        for (const std::string &p : params) {
            if (p.size() <= n + 1 || strncasecmp(p.c_str(), name, n) != 0 || p[n] != '*')
                continue;
            size_t i = n + 1;
            bool extended;
            if (index < 0) {
                extended = true;
                if (!(p[i] == '=' || isWs(p[i])))
                    continue;
            } else {
                std::string num = std::to_string(index);
                if (p.compare(i, num.size(), num) != 0)
                    continue;
                i += num.size();
                extended = i < p.size() && p[i] == '*';
                if (extended)
                    i++;
                if (!(i < p.size() && (p[i] == '=' || isWs(p[i]))))
                    continue;
            }
            std::string v;
            if (!paramValue(p, i, v))
                continue;
            pieces.emplace_back(v, extended);
            found = true;
            break;
        }
        if (index < 0 && found)
            break;
        if (index >= 0 && !found)
            break;
    }
    if (pieces.empty())
        return false;
    for (size_t k = 0; k < pieces.size(); k++) {
        std::string v = pieces[k].first;
        if (!pieces[k].second) {
            value += v;
            continue;
        }
        if (k == 0) {
            size_t q1 = v.find('\'');
            size_t q2 = q1 == std::string::npos ? q1 : v.find('\'', q1 + 1);
            if (q2 != std::string::npos) {
                charset = v.substr(0, q1);
                v = v.substr(q2 + 1);
            }
        }
        for (size_t i = 0; i < v.size(); i++) {
            if (v[i] == '%' && i + 2 < v.size() + 0 && hexValue(v[i + 1]) < 16 && hexValue(v[i + 2]) < 16) {
                value += static_cast<char>(hexValue(v[i + 1]) << 4 | hexValue(v[i + 2]));
                i += 2;
            } else {
                value += v[i];
            }
        }
    }
    return true;
}

/* safeCharset - a charset name as a token, or empty: it goes into headers. */
std::string safeCharset(const std::string &cs)
{
    if (cs.empty() || cs.size() > 64)
        return {};
    for (char c : cs)
        if (!isalnum(static_cast<unsigned char>(c)) && !strchr("-_.:+", c))
            return {};
    return cs;
}

/* defaultName - the part file suffix for an unnamed part of a type. */
const char *defaultName(const char *type)
{
    static const struct {
        const char *type, *name;
    } table[] = {{"image/gif", "noname.gif"},
                 {"image/jpeg", "noname.jpg"},
                 {"image/tiff", "noname.tif"},
                 {"audio/basic", "noname.au"},
                 {"video/mpeg", "noname.mpg"},
                 {"application/pdf", "noname.pdf"},
                 {"application/html", "noname.htm"},
                 {"text/html", "noname.htm"},
                 {"application/postscript", "noname.ps"},
                 {"text/plain", "noname.txt"},
                 {"text/richtext", "noname.rtf"}};
    if (!type)
        return "noname";
    for (const auto &e : table)
        if (strcasecmp(type, e.type) == 0)
            return e.name;
    return "noname";
}

/* Header - what one header block says of its entity. */
struct Header {
    std::string type; /* type/subtype, or the default */
    std::vector<std::string> params;
    int encoding = ENC_NONE;
    bool hasDisposition = false;
    std::string disposition;
    std::vector<std::string> dispParams;
    bool hasDispName = false;
    std::string dispName; /* file name as the disposition line gives it */
    bool hasMd5 = false;
    std::string md5;
    bool hasSubject = false;
    std::string subject;
};

/* readHeaderBlock - collect the header block at the read position into
 * msg->header, behind an extra line feed; false when it is too long. */
bool readHeaderBlock(mimeMsgStruct_T *msg)
{
    msg->header.assign("\n");
    msg->headerStart = msg->readPos;
    std::string piece;
    bool first = true;
    bool midLine = false;
    for (;;) {
        if (!part_gets(msg, piece, HeaderPiece))
            break;
        if (msg->header.size() + piece.size() > MaxHeaderBlock)
            return false;
        bool ends = piece.back() == '\n';
        if (midLine) {
            msg->header += piece;
            midLine = !ends;
            continue;
        }
        if (piece == "\n" || piece == "\r\n") {
            msg->header += piece;
            break;
        }
        bool continuation = !first && (piece[0] == ' ' || piece[0] == '\t');
        bool headerLine = false;
        if (!continuation) {
            size_t i = 0;
            while (i < piece.size() && static_cast<unsigned char>(piece[i]) > ' ' && piece[i] != ':' &&
                   piece[i] != 0x7f)
                i++;
            headerLine = i > 0 && i < piece.size() && piece[i] == ':';
        }
        if (!continuation && !headerLine) {
            part_ungets(msg, piece);
            break;
        }
        msg->header += piece;
        midLine = !ends;
        first = false;
    }
    return true;
}

/* getDispositionFilename - the file name of the first "filename" parameter
 * after a ";" from value on through the header block; a quoted name ends
 * only at a quote that closes its line. */
bool getDispositionFilename(const char *value, std::string &out)
{
    out.clear();
    const char *s = value;
    while (*s) {
        if (*s == '"') {
            for (s++; *s && *s != '"'; s++)
                if (*s == '\\' && s[1])
                    s++;
            if (*s)
                s++;
            continue;
        }
        if (*s == '(') {
            const char *t = SkipWhitespace(s);
            if (!t)
                return false;
            s = t;
            continue;
        }
        if (*s != ';') {
            s++;
            continue;
        }
        const char *p = s + 1;
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            p++;
        if (strncasecmp(p, "filename", 8) != 0 ||
            !(isWs(p[8]) || p[8] == '=' || p[8] == '(' || p[8] == '\n')) {
            s = p;
            continue;
        }
        p = SkipWhitespace(p + 8);
        if (!p)
            return false;
        if (*p == '=')
            p = SkipWhitespace(p + 1);
        if (!p)
            return false;
        if (*p == '"') {
            for (p++; *p; p++) {
                if (*p == '\\' && p[1]) {
                    out += *++p;
                } else if (*p == '"' && (p[1] == '\n' || (p[1] == '\r' && p[2] == '\n'))) {
                    return !out.empty();
                } else {
                    out += *p;
                }
            }
            out.clear();
            return false;
        }
        while (*p && !isWs(*p) && *p != '\n' && *p != '(')
            out += *p++;
        return !out.empty();
    }
    return false;
}

/* parseHeader - read the header block and take the values of its lines. */
unMimeResult parseHeader(mimeMsgStruct_T *msg, const char *defaultType, Header &h)
{
    if (!readHeaderBlock(msg))
        return eErrorNoRetry;
    const std::string &blk = msg->header;
    const char *base = blk.c_str();
    const char *ctype = nullptr, *cte = nullptr, *disp = nullptr, *md5 = nullptr, *subj = nullptr;
    for (size_t i = 0; i + 1 < blk.size(); i++) {
        if (blk[i] != '\n')
            continue;
        const char *line = base + i + 1;
        auto starts = [&](const char *name, size_t n) { return strncasecmp(line, name, n) == 0; };
        if (starts("content-type:", 13)) {
            ctype = line + 13;
            msg->contentTypeOffset = static_cast<long>(i);
        } else if (starts("content-transfer-encoding:", 26)) {
            cte = line + 26;
        } else if (starts("content-disposition:", 20)) {
            disp = line + 20;
        } else if (starts("content-md5:", 12)) {
            md5 = line + 12;
        } else if (starts("subject:", 8)) {
            subj = line + 8;
        }
    }
    ctype = SkipWhitespace(ctype);
    cte = SkipWhitespace(cte);
    disp = SkipWhitespace(disp);
    md5 = SkipWhitespace(md5);
    subj = SkipWhitespace(subj);

    h.type.clear();
    if (ctype) {
        msg->typeCopy = valueText(ctype);
        std::string head = splitParams(msg->typeCopy, msg->params);
        for (size_t i = 0; i < head.size(); i++) {
            if (head[i] == '(') {
                const char *t = SkipWhitespace(head.c_str() + i);
                i = t ? static_cast<size_t>(t - head.c_str()) - 1 : head.size();
            } else if (!isWs(head[i]) && head[i] != '\n') {
                h.type += head[i];
            }
        }
        h.params = msg->params;
    }
    if (h.type.find('/') == std::string::npos)
        h.type = defaultType;
    h.encoding = encodingCode(cte);
    if (disp) {
        h.hasDisposition = true;
        h.disposition = valueText(disp);
        splitParams(h.disposition, h.dispParams);
        if (getDispositionFilename(disp, msg->dispName)) {
            h.hasDispName = true;
            h.dispName = msg->dispName;
            const char *q1 = strchr(disp, '"');
            const char *q2 = q1 && q1[1] ? strchr(q1 + 2, '"') : nullptr;
            if (q2)
                msg->dispositionNameEnd = static_cast<long>(q2 + 2 - base) - 1;
        }
    }
    if (md5) {
        h.hasMd5 = true;
        h.md5 = valueText(md5);
    }
    if (subj) {
        h.hasSubject = true;
        h.subject = valueText(subj);
    }
    return eOkay;
}

/* Naming - a part's name and the forms it is tested in. */
struct Naming {
    bool named = false;
    std::string name;    /* the name used for the part */
    std::string charset; /* RFC 2231 charset, when the name came that way */
    bool from2231 = false;
    std::string nameParam; /* the Content-Type "name" parameter */
    bool hasNameParam = false;
    std::vector<std::string> candidates;
};

/* partNaming - the part's name: the disposition file name, the "name"
 * parameter, else their standard or RFC 2231 forms. */
Naming partNaming(const Header &h)
{
    Naming n;
    std::string v, cs;
    if (findParam(h.params, "name", v)) {
        n.hasNameParam = true;
        n.nameParam = v;
    }
    std::string stdFilename;
    bool hasStd = h.hasDisposition && findParam(h.dispParams, "filename", stdFilename);
    std::string f2231, f2231cs, n2231, n2231cs;
    bool hasF2231 = rfc2231Param(h.dispParams, "filename", f2231, f2231cs);
    bool hasN2231 = rfc2231Param(h.params, "name", n2231, n2231cs);
    if (h.hasDispName) {
        n.named = true;
        n.name = h.dispName;
    } else if (n.hasNameParam && !n.nameParam.empty()) {
        n.named = true;
        n.name = n.nameParam;
    } else if (hasStd && !stdFilename.empty()) {
        n.named = true;
        n.name = stdFilename;
    } else if (hasF2231 || hasN2231) {
        n.named = true;
        n.from2231 = true;
        n.name = hasF2231 ? f2231 : n2231;
        n.charset = hasF2231 ? f2231cs : n2231cs;
    }
    for (const std::string *s :
         {&h.dispName, static_cast<const std::string *>(&n.nameParam),
          static_cast<const std::string *>(&stdFilename), static_cast<const std::string *>(&f2231),
          static_cast<const std::string *>(&n2231)})
        if (!s->empty())
            nameForms(*s, n.candidates);
    return n;
}

/* makePrefix - a unique "JOXMM" path prefix inside destDir. */
bool makePrefix(mimeMsgStruct_T *msg)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char rnd[10];
    if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
        return false;
    std::string last = "JOXMM";
    for (unsigned char r : rnd)
        last += alphabet[r % (sizeof alphabet - 1)];
    for (char &c : last)
        if (c == '.')
            c = '_';
    msg->partPrefix = msg->destDir + "/" + last;
    return true;
}

/* Sink - writes decoded bytes to the part file through a buffer, counts
 * them against the size limit and digests them as they are written; with
 * lfAsCrlf each line feed counts as CRLF in the digest. */
struct Sink {
    static constexpr size_t Block = 65536;
    FILE *f;
    uint64_t limit;
    bool lfAsCrlf;
    uint64_t count = 0;
    bool over = false;
    bool failed = false;
    MD5_CTX md5;
    std::vector<unsigned char> out;
    size_t nOut = 0;

    Sink(FILE *file, uint32_t max, bool crlf) : f(file), limit(max), lfAsCrlf(crlf), out(Block)
    {
        MD5Init(&md5);
    }
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;
    /* put - write one byte; false once the limit passed or a write failed. */
    bool put(unsigned char c)
    {
        if (limit && ++count > limit) {
            over = true;
            return false;
        }
        out[nOut++] = c;
        return nOut < Block || flush();
    }
    /* flush - digest and write what is buffered; false on a write error. */
    bool flush()
    {
        if (lfAsCrlf) {
            static const unsigned char crlf[2] = {'\r', '\n'};
            size_t from = 0;
            for (size_t i = 0; i < nOut; i++) {
                if (out[i] != '\n')
                    continue;
                MD5Update(&md5, out.data() + from, i - from);
                MD5Update(&md5, crlf, 2);
                from = i + 1;
            }
            MD5Update(&md5, out.data() + from, nOut - from);
        } else {
            MD5Update(&md5, out.data(), nOut);
        }
        if (nOut && fwrite(out.data(), 1, nOut, f) != nOut)
            failed = true;
        nOut = 0;
        return !failed;
    }
    /* finish - flush and complete the digest. */
    void finish(unsigned char digest[16])
    {
        flush();
        MD5Final(digest, &md5);
    }
};

/* decodeCopy - copy the body; line feeds count as CRLF in the digest.  A
 * carriage return right before a delimiter is the delimiter's, as the line
 * feed after it is, and is not written. */
void decodeCopy(mimeMsgStruct_T *msg, Sink &s)
{
    int c = part_getc(msg);
    while (c == '\n' || c == '\r')
        c = part_getc(msg);
    bool heldCR = false;
    for (; c != PART_EOF; c = part_getc(msg)) {
        if (heldCR && !s.put('\r'))
            return;
        heldCR = c == '\r';
        if (heldCR)
            continue;
        if (!s.put(static_cast<unsigned char>(c)))
            return;
    }
    if (heldCR && msg->cnt == 0)
        s.put('\r');
}

/* decodeQP - quoted-printable; a cut escape at the end ends the body. */
void decodeQP(mimeMsgStruct_T *msg, Sink &s)
{
    int c = part_getc(msg);
    while (c == '\n' || c == '\r')
        c = part_getc(msg);
    for (; c != PART_EOF; c = part_getc(msg)) {
        if (c == '=') {
            int a = part_getc(msg);
            if (a == PART_EOF)
                return;
            if (a == '\r' || a == '\n') {
                if (a == '\r') {
                    int b = part_getc(msg);
                    if (b == PART_EOF)
                        return;
                    if (b != '\n' && !s.put(static_cast<unsigned char>(b)))
                        return;
                }
                continue;
            }
            int b = part_getc(msg);
            if (b == PART_EOF)
                return;
            if (!s.put(static_cast<unsigned char>((hexValue(a) << 4 | hexValue(b)) & 0xff)))
                return;
        } else if (c == '\r') {
            continue;
        } else if (!s.put(static_cast<unsigned char>(c))) {
            return;
        }
    }
}

/* Base64Table - the value of each byte in base64: 0-63, Skip for bytes
 * outside the alphabet, Pad for "=". */
struct Base64Table {
    static constexpr signed char Skip = -1, Pad = -2;
    signed char v[256];
    constexpr Base64Table() : v()
    {
        for (int i = 0; i < 256; i++)
            v[i] = Skip;
        const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; i++)
            v[static_cast<unsigned char>(a[i])] = static_cast<signed char>(i);
        v[static_cast<unsigned char>('=')] = Pad;
    }
};
constexpr Base64Table b64table;

/* decodeBase64 - base64; "=" ends the data, and a last group cut short
 * gives the bytes it holds whole.  Runs of buffered bytes up to the next
 * line feed are decoded in place; the reader handles the line feeds. */
void decodeBase64(mimeMsgStruct_T *msg, Sink &s)
{
    unsigned g = 0;
    int have = 0;
    bool pad = false;
    for (;;) {
        const unsigned char *p = msg->buf.data() + msg->ptr;
        size_t n = msg->cnt, i = 0;
        for (; i < n && p[i] != '\n'; i++) {
            int v = b64table.v[p[i]];
            if (v >= 0) {
                g = g << 6 | v;
                if (++have == 4) {
                    have = 0;
                    if (!s.put(static_cast<unsigned char>(g >> 16)) ||
                        !s.put(static_cast<unsigned char>(g >> 8)) || !s.put(static_cast<unsigned char>(g))) {
                        msg->ptr += i + 1;
                        msg->cnt -= i + 1;
                        msg->readPos += static_cast<long>(i + 1);
                        return;
                    }
                }
            } else if (v == Base64Table::Pad) {
                pad = true;
                i++;
                break;
            }
        }
        msg->ptr += i;
        msg->cnt -= i;
        msg->readPos += static_cast<long>(i);
        if (pad)
            break;
        if (msg->cnt == 0) {
            // The buffer ran out inside a line: refill, or end at the file's end.
            fill(msg, 1);
            if (msg->cnt > 0)
                continue;
        }
        if (part_getc(msg) == PART_EOF)
            break;
    }
    // A group cut by "=" or by the end of the part keeps its whole bytes.
    if (have >= 2) {
        if (!pad)
            hookWarn("Premature EOF");
        if (s.put(static_cast<unsigned char>(g << (6 * (4 - have)) >> 16)) && have == 3)
            s.put(static_cast<unsigned char>(g << 6 >> 8));
    }
    if (pad)
        ignoreMessage(msg);
}

/* saveToFile - record the entity as a part and decode its body into the
 * part's file. */
unMimeResult saveToFile(mimeMsgStruct_T *msg, const Header &h, const Naming &n)
{
    std::string clean;
    char *cleanName = nullptr, *charset = nullptr, *decoded = nullptr;
    int decodedLen = 0;
    if (n.named) {
        if (n.from2231) {
            unmimeGetCleanFname(n.name.c_str(), &cleanName, nullptr, nullptr, 0);
            std::string cs = safeCharset(n.charset);
            if (!cs.empty()) {
                charset = strdup(cs.c_str());
                decoded = static_cast<char *>(malloc(n.name.size() + 1));
                if (decoded)
                    memcpy(decoded, n.name.c_str(), n.name.size() + 1);
                decodedLen = static_cast<int>(n.name.size());
            }
        } else {
            unmimeGetCleanFname(n.name.c_str(), &cleanName, &charset, &decoded, 0);
            if (decoded)
                decodedLen = static_cast<int>(strlen(decoded));
        }
        clean = cleanName ? cleanName : "";
        free(cleanName);
    }
    unMimeResult r = addPart(msg, h.encoding);
    if (r != eOkay) {
        free(charset);
        free(decoded);
        return r;
    }
    mimePartStruct_T *part = curPart(msg);
    if (n.named) {
        std::string cs = charset ? safeCharset(charset) : "";
        free(charset);
        bool ok = setString(part->origName, n.name.c_str());
        if (decoded && !cs.empty()) {
            ok = ok && setString(part->nameCharset, cs.c_str());
            part->decodedName = decoded;
            part->decodedNameLen = decodedLen;
        } else {
            free(decoded);
        }
        if (!ok)
            return eErrorRetry;
    }
    if (msg->fKillAttachments && !(msg->numParts == 1 && h.type == "text/plain")) {
        part->partAction = EReplaceAll;
        return eRemoveAll;
    }
    if (!setString(part->contentType, h.type.c_str()))
        return eErrorRetry;
    unMimeResult err = eOkay;
    FILE *f = createPartFile(msg, n.named ? clean.c_str() : defaultName(h.type.c_str()), &err);
    if (!f) {
        ignoreMessage(msg);
        return err;
    }
    Sink s(f, msg->maxAttachmentSize, h.encoding != ENC_BASE64);
    if (h.encoding == ENC_BASE64)
        decodeBase64(msg, s);
    else if (h.encoding == ENC_QUOTED_PRINTABLE)
        decodeQP(msg, s);
    else
        decodeCopy(msg, s);
    if (s.over) {
        part->partAction = EReplaceSize;
        ignoreMessage(msg);
    }
    unsigned char digest[16];
    s.finish(digest);
    if (s.failed) {
        fclose(f);
        return os_perror(part->fileName);
    }
    if (fclose(f) != 0)
        return os_perror(part->fileName);
    part->partSize = msg->readPos - part->bodyOffset;
    hookChat("%s (%s)", part->fileName, part->contentType);
    if (s.over) {
        unlink(part->fileName);
        return eOkay;
    }
    if (h.hasMd5) {
        if (h.md5.compare(0, 24, md5Base64(digest)) != 0)
            hookWarn("%s was corrupted in transit", part->fileName);
    }
    return eOkay;
}

/* handleMultipart - open the level, skip the preamble, handle each part. */
unMimeResult handleMultipart(mimeMsgStruct_T *msg, const Header &h)
{
    std::string boundary;
    if (!findParam(h.params, "boundary", boundary)) {
        hookWarn("multipart message has no boundary parameter");
        boundary.clear();
    }
    const char *inner = strcasecmp(h.type.c_str(), "multipart/digest") == 0 ? "message/rfc822" : "text/plain";
    bool none = msg->boundarySeen >= msg->boundaryCount;
    part_addboundary(msg, boundary);
    // The body is read as if a line feed preceded it, so that a delimiter
    // on its first line is found; the header's own last line feed stands
    // for it in the offsets.
    if (none) {
        fill(msg, 1);
        if (msg->cnt > 0 || !msg->atEof)
            part_ungets(msg, "\n");
    }
    ignoreMessage(msg);
    while (part_readboundary(msg) == 0) {
        unMimeResult r = handleMessage(msg, inner);
        if (r != eOkay)
            return r;
    }
    ignoreMessage(msg);
    return eOkay;
}

/* handleEntity - one entity, its header block already at the read
 * position; eOkay with *again when a plain body hands a header line back. */
unMimeResult handleEntity(mimeMsgStruct_T *msg, const char *defaultType, bool *again)
{
    *again = false;
    Header h;
    unMimeResult r = parseHeader(msg, defaultType, h);
    if (r != eOkay)
        return r;
    Naming n = partNaming(h);
    if (matchName(msg, n.candidates)) {
        r = addPart(msg, h.encoding);
        if (r != eOkay)
            return r;
        mimePartStruct_T *part = curPart(msg);
        part->partAction = EReplaceName;
        ignoreMessage(msg);
        part->boundaryLevel = msg->boundarySeen;
        part->bodyOffset = msg->readPos;
        const std::string &name = n.hasNameParam ? n.nameParam : n.name;
        if ((n.hasNameParam || n.named) && !setString(part->origName, name.c_str()))
            return eErrorRetry;
        return eOkay;
    }
    const char *type = h.type.c_str();
    if (strcasecmp(type, "message/rfc822") == 0) {
        if (h.encoding == ENC_BASE64 || h.encoding == ENC_QUOTED_PRINTABLE)
            hookWarn("ignoring invalid content encoding on message/rfc822");
        return handleMessage(msg, "text/plain");
    }
    if (strcasecmp(type, "message/partial") == 0) {
        if (h.encoding == ENC_BASE64 || h.encoding == ENC_QUOTED_PRINTABLE)
            hookWarn("ignoring invalid content encoding on message/partial");
        return eRefusePartial;
    }
    if (strncasecmp(type, "message/", 8) == 0) {
        ignoreMessage(msg);
        return eOkay;
    }
    if (strncasecmp(type, "multipart/", 10) == 0) {
        if (h.encoding == ENC_BASE64 || h.encoding == ENC_QUOTED_PRINTABLE)
            hookWarn("ignoring invalid content encoding on multipart");
        return handleMultipart(msg, h);
    }
    if (h.encoding == ENC_NONE || h.encoding == ENC_UUENCODE) {
        std::string subject = h.subject;
        return handleUuencode(msg, h.hasSubject ? subject.data() : nullptr, again);
    }
    return saveToFile(msg, h, n);
}

/* release - free a record and everything it holds, removing its files. */
void release(mimeMsgStruct_T *msg)
{
    for (int i = 0; i < msg->numParts; i++) {
        mimePartStruct_T &p = msg->parts[i];
        if (p.fileName && unlink(p.fileName) != 0 && errno != ENOENT && ErrorMode)
            RVSendLog(EVNT_SVC_INFO, "%s unable to remove temp file %s: %s", "unmimeClose():", p.fileName,
                      strerror(errno));
        for (char *s : {p.fileName, p.origName, p.nameSuffix, p.nameCharset, p.decodedName, p.contentType,
                        p.vName, p.newFile})
            free(s);
        p = mimePartStruct_T{};
    }
    if (!msg->destDir.empty() && rmdir(msg->destDir.c_str()) != 0 && ErrorMode)
        RVSendLog(EVNT_SVC_INFO, "%s unable to remove temp dir %s: %s",
                  "unmimeClose():", msg->destDir.c_str(), strerror(errno));
    delete msg;
}

}  // namespace

/* hookWarn - format a warning for the warning hook. */
void hookWarn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    callHook(warnHook, format, args);
    va_end(args);
}

/* hookChat - format a note for the note hook. */
void hookChat(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    callHook(chatHook, format, args);
    va_end(args);
}

/* unmimeSetHooks - connect the warning and note hooks (null: silent). */
void unmimeSetHooks(unmimeHook warn, unmimeHook chat)
{
    warnHook = warn;
    chatHook = chat;
}

/* part_getc_slow - part_getc when the buffer is empty or a line feed is
 * next: the end of the file, or a line feed that starts an open
 * boundary's delimiter, end the part. */
int part_getc_slow(mimeMsgStruct_T *msg)
{
    for (;;) {
        if (msg->cnt > 0 && msg->buf[msg->ptr] != '\n') {
            int c = msg->buf[msg->ptr];
            consume(msg, 1);
            return c;
        }
        if (msg->boundarySeen < msg->boundaryCount)
            return PART_EOF;
        if (msg->cnt == 0) {
            fill(msg, 1);
            if (msg->cnt == 0) {
                msg->boundarySeen = 0;
                return PART_EOF;
            }
            continue;
        }
        if (msg->boundaryCount > 0) {
            const unsigned char *p = msg->buf.data() + msg->ptr;
            if (msg->cnt < 3 || (msg->cnt < DelimiterLookahead && p[1] == '-' && p[2] == '-')) {
                fill(msg, DelimiterLookahead);
                p = msg->buf.data() + msg->ptr;
            }
            if (msg->cnt >= 3 && p[1] == '-' && p[2] == '-') {
                for (int i = 0; i < msg->boundaryCount; i++) {
                    const std::string &b = msg->boundaries[i];
                    if (msg->cnt - 3 >= b.size() && memcmp(p + 3, b.data(), b.size()) == 0) {
                        msg->boundarySeen = i;
                        msg->lastBoundaryOffset = msg->readPos;
                        return PART_EOF;
                    }
                }
            }
        }
        consume(msg, 1);
        return '\n';
    }
}

/* part_gets - one line (with its line feed) of at most size - 1 bytes. */
bool part_gets(mimeMsgStruct_T *msg, std::string &out, size_t size)
{
    out.clear();
    while (out.size() + 1 < size) {
        int c = part_getc(msg);
        if (c == PART_EOF)
            break;
        out += static_cast<char>(c);
        if (c == '\n')
            break;
    }
    return !out.empty();
}

/* part_ungets - put text back in front of the unread bytes. */
void part_ungets(mimeMsgStruct_T *msg, const std::string &text)
{
    size_t n = text.size();
    if (n == 0)
        return;
    if (msg->ptr < n + 1) {
        std::vector<unsigned char> grown(std::max(msg->buf.size(), n + 1 + msg->cnt + DelimiterLookahead));
        memcpy(grown.data() + n + 1, msg->buf.data() + msg->ptr, msg->cnt);
        msg->buf.swap(grown);
        msg->ptr = n + 1;
    }
    msg->ptr -= n;
    memcpy(msg->buf.data() + msg->ptr, text.data(), n);
    msg->cnt += n;
    msg->readPos -= static_cast<long>(n);
}

/* ignoreMessage - read up to the end of the current part. */
void ignoreMessage(mimeMsgStruct_T *msg)
{
    while (part_getc(msg) != PART_EOF) {
    }
}

/* curPart - the last part recorded. */
mimePartStruct_T *curPart(mimeMsgStruct_T *msg)
{
    return msg->numParts > 0 ? &msg->parts[msg->numParts - 1] : nullptr;
}

/* addPart - a new part record at the read position. */
unMimeResult addPart(mimeMsgStruct_T *msg, int encoding)
{
    if (msg->numParts >= msg->maxAttachmentCount)
        return eTooManyAttachments;
    mimePartStruct_T &p = msg->parts[msg->numParts++];
    p.myBoundaryOffset = msg->lastBoundaryOffset;
    p.bodyOffset = msg->readPos;
    p.encoding = encoding;
    p.boundaryLevel = msg->boundaryCount;
    return eOkay;
}

/* setString - replace an owned string by a copy. */
bool setString(char *&field, const char *s)
{
    free(field);
    field = nullptr;
    if (!s)
        return true;
    field = strdup(s);
    return field != nullptr;
}

/* os_perror - map errno: shortage of memory or space may pass (retry),
 * anything else will not. */
unMimeResult os_perror(const char *name)
{
    int e = errno;
    if (name && ErrorMode)
        RVSendLog(EVNT_SVC_INFO, "libdududid Error: %s: %s", name, strerror(e));
    switch (e) {
    case ENOMEM:
    case EBUSY:
    case ENFILE:
    case ENOSPC:
    case EDEADLK:
    case ENOLCK:
    case ENOSR:
    case EUSERS:
    case ENOBUFS:
    case EDQUOT:
        return eErrorRetry;
    default:
        return eErrorNoRetry;
    }
}

/* createPartFile - create the current part's file, never over an
 * existing one; the suffix keeps its last characters when long. */
FILE *createPartFile(mimeMsgStruct_T *msg, const char *suffix, unMimeResult *err)
{
    mimePartStruct_T *part = curPart(msg);
    std::string path = msg->partPrefix + "-part" + std::to_string(msg->numParts) + "-";
    std::string sfx = suffix ? suffix : "";
    if (path.size() + sfx.size() > MaxPartPath)
        sfx = path.size() < MaxPartPath ? sfx.substr(sfx.size() - (MaxPartPath - path.size())) : "";
    path += sfx;
    if (!setString(part->fileName, path.c_str()) || !setString(part->nameSuffix, sfx.c_str())) {
        *err = eErrorRetry;
        return nullptr;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!f) {
        *err = os_perror(path.c_str());
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    return f;
}

/* nameForms - the name as written and decoded from encoded words. */
void nameForms(const std::string &name, std::vector<std::string> &out)
{
    out.push_back(name);
    CRFC2047 dec;
    char *cs = nullptr;
    if (dec.Decode(name.c_str(), &cs, static_cast<int>(name.size())))
        out.emplace_back(dec.GetResultPt(), dec.GetResultSize());
    free(cs);
}

/* matchName - whether a name is on the denied endings or names. */
bool matchName(const mimeMsgStruct_T *msg, const std::vector<std::string> &names)
{
    if (const cfgrec *ext = msg->deniedAttachExts) {
        for (int i = 0; i < ext->argc && ext->argv; i++) {
            const char *arg = ext->argv[i];
            if (!arg)
                continue;
            size_t n = strlen(arg);
            if (n == 0)
                return true;
            for (const std::string &name : names)
                if (name.size() >= n && strncasecmp(name.c_str() + name.size() - n, arg, n) == 0)
                    return true;
        }
    }
    if (const cfgrec *den = msg->deniedAttachNames) {
        for (int i = 0; i < den->argc && den->argv; i++) {
            const char *arg = den->argv[i];
            if (!arg)
                continue;
            for (const std::string &name : names)
                if (!name.empty() && name.size() == strlen(arg) &&
                    strncasecmp(name.c_str(), arg, name.size()) == 0)
                    return true;
        }
    }
    return false;
}

/* handleMessage - the entity at the read position, nested no deeper than
 * MaxNestingDepth; a plain body that hands a header line back is carried
 * on as a new entity of the same level. */
unMimeResult handleMessage(mimeMsgStruct_T *msg, const char *defaultType)
{
    if (msg->depth >= MaxNestingDepth)
        return eErrorNoRetry;
    msg->depth++;
    bool again = false;
    unMimeResult r;
    do {
        r = handleEntity(msg, defaultType, &again);
        defaultType = "text/plain";
    } while (r == eOkay && again);
    msg->depth--;
    return r;
}

/* md5Base64 - a digest in its Content-MD5 form. */
std::string md5Base64(const unsigned char digest[16])
{
    return base64Encode(digest, 16);
}

/* base64Encode - RFC 2045 base64, "=" filling the last group. */
std::string base64Encode(const unsigned char *data, size_t n)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = data[i] << 16;
        if (i + 1 < n)
            v |= data[i + 1] << 8;
        if (i + 2 < n)
            v |= data[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += i + 1 < n ? alphabet[v >> 6 & 63] : '=';
        out += i + 2 < n ? alphabet[v & 63] : '=';
    }
    return out;
}

/* unmimeFromStream - decompose the message in `in`. */
unMimeResult unmimeFromStream(FILE *in, unMimeCmd *cmd, mimeMsg *out)
{
    if (out)
        *out = nullptr;
    if (!in || !cmd || !cmd->destDir || !*cmd->destDir || !out)
        return eErrorNoRetry;
    std::unique_ptr<mimeMsgStruct_T> msg;
    try {
        msg = std::make_unique<mimeMsgStruct_T>();
        msg->inFile = in;
        msg->destDir = cmd->destDir;
        msg->fKillAttachments = cmd->fKillAttachments;
        msg->useAlternative = cmd->useAlternative;
        msg->maxAttachmentSize = cmd->maxAttachmentSize;
        msg->deniedAttachNames = cmd->deniedAttachNames;
        msg->deniedAttachExts = cmd->deniedAttachExts;
        msg->maxAttachmentCount =
            cmd->maxAttachmentCount ? static_cast<int>(std::min<uint32_t>(cmd->maxAttachmentCount, 1u << 20))
                                    : 250;
        msg->parts.assign(msg->maxAttachmentCount, mimePartStruct_T{});
        msg->buf.assign(ReadBufferSize, 0);
        msg->readPos = ftell(in);
        if (msg->readPos < 0)
            msg->readPos = 0;
    } catch (const std::bad_alloc &) {
        return eErrorRetry;
    }
    if (!makePrefix(msg.get()))
        return eErrorRetry;
    unMimeResult r;
    try {
        r = handleMessage(msg.get(), "text/plain");
    } catch (const std::bad_alloc &) {
        r = eErrorRetry;
    }
    if (r == eRemoveAll) {
        *out = msg.release();
        return r;
    }
    if (r != eOkay) {
        release(msg.release());
        return r;
    }
    if (msg->numParts == 0) {
        *out = msg.release();
        return eNoAttachments;
    }
    r = eOkay;
    for (int i = 0; i < msg->numParts && r == eOkay; i++) {
        switch (msg->parts[i].partAction) {
        case EReplaceSize:
            r = eBigAttachment;
            break;
        case EReplaceName:
            r = eRemoveNamed;
            break;
        case EReplaceAll:
            r = eRemoveAll;
            break;
        default:
            break;
        }
    }
    *out = msg.release();
    return r;
}

/* unmimeClose - release a record and its files. */
void unmimeClose(mimeMsg *msg)
{
    if (!msg || !*msg)
        return;
    release(*msg);
    *msg = nullptr;
}

/* unmimeGetCleanFname - the safe tail of a (decoded) name. */
int unmimeGetCleanFname(const char *name, char **clean, char **charset, char **decoded, int reserve)
{
    if (clean)
        *clean = nullptr;
    if (charset)
        *charset = nullptr;
    if (decoded)
        *decoded = nullptr;
    int limit = 1022 - reserve;
    if (limit < 1 || !name || !*name)
        return 0;
    std::string text = name;
    if (charset && decoded) {
        CRFC2047 dec;
        char *cs = nullptr;
        if (dec.Decode(name, &cs, static_cast<int>(strlen(name)))) {
            text.assign(dec.GetResultPt(), dec.GetResultSize());
            *charset = cs;
            *decoded = static_cast<char *>(malloc(text.size() + 1));
            if (!*decoded) {
                free(cs);
                *charset = nullptr;
                return 0;
            }
            memcpy(*decoded, text.data(), text.size());
            (*decoded)[text.size()] = 0;
        } else {
            free(cs);
        }
    }
    size_t start = text.size();
    while (start > 0) {
        unsigned char c = static_cast<unsigned char>(text[start - 1]);
        if (!(isalnum(c) || c == '_' || c == '-' || c == '.'))
            break;
        start--;
    }
    std::string tail = text.substr(start);
    if (tail.size() > static_cast<size_t>(limit))
        tail = tail.substr(tail.size() - limit);
    if (clean) {
        *clean = strdup(tail.c_str());
        if (!*clean)
            return 0;
    }
    return static_cast<int>(tail.size());
}

/* getPartName - a copy of the first part's name suffix. */
char *getPartName(mimeMsgStruct_T *msg)
{
    const char *s = msg && msg->numParts > 0 && msg->parts[0].nameSuffix ? msg->parts[0].nameSuffix : "";
    return strdup(s);
}

}  // namespace dududid
