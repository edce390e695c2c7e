/* uudecode - uuencoded content inside plain bodies: the scanner that finds
 * begin lines and split-posting markers, the collector that gathers a
 * block's lines into piece files of a collection directory, the decoder
 * of those pieces, and the Subject parser that spots split postings.
 *
 * Promises: the collection directory lies inside the destination
 * directory under a name filtered of every path and shell character; a
 * name made only of dots (which would climb out) is never used, the
 * default name stands for it.  Whatever the outcome, the directory and its
 * pieces are gone when the collector returns, so only part files remain.
 * A block's name is tested against the denied lists like any MIME name.
 *
 * Refuses: split postings (eRefusePartial); BinHex content is skipped. */
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "hooks.h"
#include "internal.h"

namespace dududid {

namespace {

constexpr size_t UuLine = 1024;     /* lines are read in pieces of up to 1023 bytes */
constexpr size_t MaxCandidate = 79; /* longest candidate file name */
constexpr size_t MaxDirPath = 4085; /* longest collection directory path */

// Case-insensitive prefix test; strncasecmp stops at the end of s, so a string shorter than the
// prefix never matches.
bool startsCase(const std::string &s, const char *p)
{
    return strncasecmp(s.c_str(), p, strlen(p)) == 0;
}
bool starts(const std::string &s, const char *p)
{
    return s.compare(0, strlen(p), p) == 0;
}

/* readNumber - a decimal number at s[i]; -1 when there is none. */
long readNumber(const std::string &s, size_t &i)
{
    // Returns -1 without moving i when no digit is there; otherwise i ends after the whole digit
    // run. Example: "12x" read from 0 gives 12 with i at 2.
    if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i])))
        return -1;
    long v = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
        // Once the value reaches 100000000, further digits are consumed but ignored, so a long
        // digit run cannot overflow long.
        if (v < 100000000)
            v = v * 10 + (s[i] - '0');
        i++;
    }
    return v;
}

/* wordAt - the text from i up to the next blank or line end. */
std::string wordAt(const std::string &s, size_t i)
{
    std::string w;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\n')
        w += s[i++];
    return w;
}

bool isEndLine(const std::string &line)
{
    // Only an exact lower-case "end" line ending in LF or CRLF counts; "END", or "end" with no
    // line feed at the end of input, does not.
    return line == "end\n" || line == "end\r\n";
}

/* Marker - a split-posting marker: name, piece and total (0: none). */
struct Marker {
    std::string name;
    long piece = -1;
    // Stays 0 for "section N of file NAME"; the count is learned later from the piece that holds
    // the end line.
    long total = 0;
};

/* parseMarker - the marker forms; 1 a marker, 0 none, -1 a line that
 * begins like a marker but does not complete one. */
int parseMarker(const std::string &line, Marker &m)
{
    // Accepted forms: "section 2/5 file a.uue", "section 3 of file a.uue", "POST V2 a.zip (Part
    // 1/3)", "File: a.zip -- part 1 of 3 -- ", "[Section: 1/3 File: a.zip" and "[a.zip - part 1 of
    // 3]". Only the "section ... of" form leaves total at 0.
    if (starts(line, "section ")) {
        size_t i = 8;
        long n = readNumber(line, i);
        if (n < 1)
            return -1;
        if (line.compare(i, 4, " of ") == 0) {
            size_t f = line.find(" of file ", i);
            if (f == std::string::npos)
                return -1;
            m = {wordAt(line, f + 9), n, 0};
            return m.name.empty() ? -1 : 1;
        }
        if (i < line.size() && line[i] == '/') {
            i++;
            long t = readNumber(line, i);
            // A total of 0 passes this test but then fails n > t, since n is at least 1.
            if (t < 0 || i >= line.size() || !isspace(static_cast<unsigned char>(line[i])))
                return -1;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                i++;
            // Trace "section 2/5 file a.uue": n is 2, t is 5, blanks are skipped, "file " matches,
            // and the marker is a.uue, piece 2 of 5.
            if (line.compare(i, 5, "file ") != 0 || n > t)
                return -1;
            m = {wordAt(line, i + 5), n, t};
            return m.name.empty() ? -1 : 1;
        }
        return -1;
    }
    if (starts(line, "POST V")) {
        size_t sp = line.find(' ', 6);
        if (sp == std::string::npos)
            return -1;
        std::string name = wordAt(line, sp + 1);
        size_t i = sp + 1 + name.size();
        if (name.empty() || line.compare(i, 7, " (Part ") != 0)
            return -1;
        i += 7;
        long n = readNumber(line, i);
        if (n < 1 || i >= line.size() || line[i] != '/')
            return -1;
        i++;
        long t = readNumber(line, i);
        if (t < n || i >= line.size() || line[i] != ')')
            return -1;
        m = {name, n, t};
        return 1;
    }
    if (starts(line, "File: ")) {
        std::string name = wordAt(line, 6);
        size_t i = 6 + name.size();
        if (name.empty() || line.compare(i, 9, " -- part ") != 0)
            return -1;
        i += 9;
        long n = readNumber(line, i);
        if (n < 1 || line.compare(i, 4, " of ") != 0)
            return -1;
        i += 4;
        long t = readNumber(line, i);
        if (t < n || line.compare(i, 4, " -- ") != 0)
            return -1;
        m = {name, n, t};
        return 1;
    }
    if (starts(line, "[Section: ")) {
        size_t i = 10;
        long n = readNumber(line, i);
        if (n < 1 || i >= line.size())
            return -1;
        // The character after the piece number is skipped unchecked, so "[Section: 1-3 File: x" is
        // accepted like "1/3".
        i++;
        long t = readNumber(line, i);
        if (t < n || i >= line.size() || !isspace(static_cast<unsigned char>(line[i])))
            return -1;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        if (line.compare(i, 6, "File: ") != 0)
            return -1;
        m = {wordAt(line, i + 6), n, t};
        return m.name.empty() ? -1 : 1;
    }
    if (starts(line, "[")) {
        std::string name = wordAt(line, 1);
        // The "- part " text may lie anywhere after the first word, so "[a.zip (big) - part 1 of
        // 2]" gives the name "a.zip".
        size_t p = line.find("- part ", 1 + name.size());
        if (name.empty() || p == std::string::npos)
            return -1;
        size_t i = p + 7;
        long n = readNumber(line, i);
        if (n < 1 || line.compare(i, 4, " of ") != 0)
            return -1;
        i += 4;
        long t = readNumber(line, i);
        if (t < n || i >= line.size() || line[i] != ']')
            return -1;
        m = {name, n, t};
        return 1;
    }
    return 0;
}

/* isBeginLine - "begin ", three digits and a space after the third or
 * fourth digit. */
bool isBeginLine(const std::string &l)
{
    // d(i) is a bounds-checked digit test, so a short line fails instead of reading past its end.
    auto d = [&](size_t i) { return i < l.size() && isdigit(static_cast<unsigned char>(l[i])); };
    if (!startsCase(l, "begin ") || !d(6) || !d(7) || !d(8))
        return false;
    // "begin 644 a.txt" has its space at 9 and "begin 0644 a.txt" at 10; "begin 64 a" and "begin
    // 64444 a" fail. "begin" may be in any case.
    return (l.size() > 9 && l[9] == ' ') || (d(9) && l.size() > 10 && l[10] == ' ');
}

/* Collection - a collection directory; removes itself and its pieces. */
class Collection {
public:
    // dir stays empty until os_idtodir succeeds, so an unused Collection removes nothing; copying
    // is deleted so the directory is removed only once.
    explicit Collection(mimeMsgStruct_T *m) : msg(m) {}
    ~Collection() { done(); }
    Collection(const Collection &) = delete;
    Collection &operator=(const Collection &) = delete;

    /* os_idtodir - make (or reuse) the directory for a name. */
    unMimeResult os_idtodir(const std::string &name)
    {
        std::string clean;
        // Only printable characters outside the listed path and shell characters are kept: "../a
        // b/c" becomes "..abc".
        for (unsigned char c : name)
            if (isprint(c) && !strchr("!$&*()|'\";<>[]{}?/`\\ \t", c))
                clean += static_cast<char>(c);
        // A name of dots alone would name the destination or its parent.
        if (clean.find_first_not_of('.') == std::string::npos)
            clean = "uudecoder-tmp-dir";
        // The empty name passed for plain blocks also maps to the default name, so every plain
        // block uses the same directory.
        std::string path = msg->destDir + "/" + clean;
        // Cut to 4084 characters, dropping the tail of the name.
        if (path.size() > MaxDirPath - 1)
            path.resize(MaxDirPath - 1);
        // An existing entry is reused only if lstat, which does not follow symbolic links, shows a
        // real directory; anything else, a link included, is reported as ENOTDIR.
        if (mkdir(path.c_str(), 0700) != 0) {
            struct stat st;
            if (errno != EEXIST)
                return os_perror(path.c_str());
            if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return os_perror(path.c_str());
            }
        }
        msg->uuDir = path + "/";
        dir = msg->uuDir;
        return eOkay;
    }
    // Pieces are named by decimal number: for the directory ".../a.zip/", piece 3 is
    // ".../a.zip/3".
    std::string piece(long n) const { return dir + std::to_string(n); }
    // Holds the total written by the piece that carried the end line, for later pieces that carry
    // no count.
    std::string countFile() const { return dir + "CT"; }
    /* os_donewithdir - remove the pieces, the count file and the directory. */
    void done()
    {
        if (dir.empty())
            return;
        std::string path0 = dir.substr(0, dir.size() - 1);
        if (DIR *d = opendir(path0.c_str())) {
            // Every entry except "." and ".." is unlinked, not only this call's piece, so that
            // rmdir can succeed.
            while (struct dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    unlinkat(dirfd(d), e->d_name, 0);
            closedir(d);
        }
        std::string path = dir.substr(0, dir.size() - 1);
        // The failure is reported through os_perror but not returned, since done also runs from
        // the destructor.
        if (rmdir(path.c_str()) != 0)
            os_perror(path.c_str());
        dir.clear();
    }

private:
    mimeMsgStruct_T *msg;
    std::string dir;
};

/* uudecodeline - decode one line into f; false on a write error. */
bool uudecodeline(const std::string &line, FILE *f)
{
    if (line.empty())
        return true;
    // The first character gives the byte count as (c - 32) & 63: 'M' means 45, '`' or a space
    // means 0.
    int count = (line[0] - 32) & 63;
    unsigned char out[3];
    // Each group of four characters carries three bytes, six bits per character; decoding stops
    // once count bytes are written or the line runs out.
    for (size_t i = 1; count > 0 && i < line.size(); i += 4) {
        int c[4];
        for (int k = 0; k < 4; k++)
            c[k] = i + k < line.size() ? (line[i + k] - 32) & 63 : 0;
        out[0] = static_cast<unsigned char>(c[0] << 2 | c[1] >> 4);
        out[1] = static_cast<unsigned char>(c[1] << 4 | c[2] >> 2);
        out[2] = static_cast<unsigned char>(c[2] << 6 | c[3]);
        // Only the bytes still owed are written: a count of 5 writes 3 bytes from the first group
        // and 2 from the second.
        int n = count < 3 ? count : 3;
        if (fwrite(out, 1, n, f) != static_cast<size_t>(n))
            return false;
        count -= n;
    }
    return true;
}

/* uudecodefiles - decode pieces 1 to total through one state machine. */
unMimeResult uudecodefiles(mimeMsgStruct_T *msg, Collection &col, long total)
{
    // Seek waits for a begin line; InData decodes; Data passes over lines until one looks like
    // data again; Short follows a shorter-than-usual line; Tail expects the end line.
    enum { Seek = 0, Data = 1, InData = 2, Short = 3, Tail = 4 };
    int state = Seek;
    bool firstAfterBegin = false;
    // Length, line feed included, of the first line after begin; a full line of 'M', 60 characters
    // and LF gives 62.
    size_t dataLen = 0;
    FILE *out = nullptr;
    mimePartStruct_T *part = curPart(msg);
    for (long n = 1; n <= total; n++) {
        // Pieces are read in order from 1 to total; a missing one ends decoding with the os_perror
        // result after the output is closed.
        FILE *in = fopen(col.piece(n).c_str(), "re");
        if (!in) {
            unMimeResult r = os_perror(col.piece(n).c_str());
            if (out)
                fclose(out);
            return r;
        }
        char buf[UuLine];
        bool finished = false;
        // fgets hands over at most 1023 bytes, so a longer line arrives as several lines, each
        // judged on its own.
        while (!finished && fgets(buf, sizeof buf, in)) {
            std::string line(buf);
            if (state == Seek) {
                // "begin " in any case starts output; the name comes from the part's origName, not
                // from this line.
                if (startsCase(line, "begin ")) {
                    // Without a current part, the rest of this piece is dropped and the next piece
                    // is searched from Seek.
                    if (!part)
                        break;
                    char *clean = nullptr;
                    unmimeGetCleanFname(part->origName, &clean, nullptr, nullptr, 0);
                    std::string name = clean && *clean ? clean : "default";
                    free(clean);
                    unMimeResult r = eOkay;
                    out = createPartFile(msg, name.c_str(), &r);
                    if (!out) {
                        fclose(in);
                        return r;
                    }
                    state = InData;
                    firstAfterBegin = true;
                }
                continue;
            }
            bool decode = false;
            if (state == Data) {
                // Decoding resumes on an 'M' line of exactly dataLen bytes, or after a "BEGIN"
                // line, which itself is not decoded.
                if (line[0] == 'M' && line.size() == dataLen) {
                    decode = true;
                    state = InData;
                } else if (starts(line, "BEGIN")) {
                    state = InData;
                }
            } else if (state == InData) {
                if (firstAfterBegin) {
                    dataLen = line.size();
                    firstAfterBegin = false;
                }
                if (line[0] == 'M' && line.size() == dataLen) {
                    decode = true;
                } else if (line.size() > dataLen) {
                    state = Data;
                } else {
                    // A shorter line, or one of equal length not starting with 'M', is decoded as
                    // the last data line; one starting with space or '`' holds no bytes, so the
                    // end line comes next.
                    decode = true;
                    state = (line[0] == ' ' || line[0] == '`') ? Tail : Short;
                }
            } else if (state == Short) {
                // The line after a short line is not decoded; if it is the zero-count line the end
                // line is expected, otherwise data is sought again.
                state = (line[0] == ' ' || line[0] == '`') ? Tail : Data;
            } else if (state == Tail) {
                // "end" in any case, alone or followed by whitespace, completes the file; any
                // other line returns to Data.
                if (startsCase(line, "end") &&
                    (line.size() == 3 || isspace(static_cast<unsigned char>(line[3]))))
                    finished = true;
                else
                    state = Data;
            }
            if (decode && out && !uudecodeline(line, out)) {
                fclose(in);
                fclose(out);
                errno = ENOSPC;
                return eErrorRetry;
            }
        }
        fclose(in);
        unlink(col.piece(n).c_str());
        // Pieces after the one holding the end line are not read; done removes them.
        if (finished)
            break;
        // A block in progress goes on in Data in the next piece, so that piece's leading text is
        // skipped until a full 'M' line or "BEGIN"; Seek stays Seek.
        if (state != Seek)
            state = Data;
    }
    if (out && fclose(out) != 0)
        return os_perror(part ? part->fileName : nullptr);
    return eOkay;
}

/* setUuSize - a block's size in the message: up to the line feed before
 * its end line, or everything collected when it has none. */
void setUuSize(mimeMsgStruct_T *msg, long endLineStart)
{
    if (mimePartStruct_T *p = curPart(msg)) {
        // The byte before the end line is the line feed ending the last data line. Example:
        // bodyOffset 100 and an end line at 500 give end 499 and size 399; -1 takes everything
        // read so far.
        long end = endLineStart >= 0 ? endLineStart - 1 : msg->readPos;
        p->partSize = end > p->bodyOffset ? end - p->bodyOffset : 0;
    }
}

/* skipBlock - read up to and through the block's end line. */
long skipBlock(mimeMsgStruct_T *msg)
{
    std::string line;
    // Reads until an exact end line and returns its start offset, or -1 when the entity ends
    // first.
    while (part_gets(msg, line, UuLine))
        if (isEndLine(line))
            return msg->readPos - static_cast<long>(line.size());
    return -1;
}

/* saveUuFile - collect a block (or piece of a split posting) and decode
 * it once every piece is there. */
unMimeResult saveUuFile(mimeMsgStruct_T *msg, const std::string &name, long piece, long total,
                        const std::string *firstLine)
{
    // 0 means no limit; otherwise it is maxAttachmentSize times 1.35, so 1000 gives 1350 bytes.
    uint64_t limit = msg->maxAttachmentSize ? static_cast<uint64_t>(msg->maxAttachmentSize * 1.35) : 0;
    // The destructor of col removes the directory and every piece on each return below, decoded or
    // not.
    Collection col(msg);
    unMimeResult r = col.os_idtodir(name);
    if (r != eOkay)
        return r;
    std::string path = col.piece(piece);
    // O_NOFOLLOW refuses a symbolic link at the piece path; O_TRUNC replaces an earlier piece of
    // the same number.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!f) {
        r = os_perror(path.c_str());
        if (fd >= 0)
            close(fd);
        return r;
    }
    uint64_t count = 0;
    bool copied = false;
    long endLine = -1;
    auto over = [&] { return limit && count > limit; };
    if (firstLine) {
        fputs(firstLine->c_str(), f);
        count += firstLine->size();
    }
    std::string line;
    // With a known total the whole rest of the entity goes into the piece; with total 0 copying
    // stops after the end line.
    while (!over() && part_gets(msg, line, UuLine)) {
        count += line.size();
        // The line that crosses the limit is counted but not written.
        if (over())
            break;
        if (fputs(line.c_str(), f) == EOF)
            break;
        copied = true;
        if (total == 0 && isEndLine(line)) {
            endLine = msg->readPos - static_cast<long>(line.size());
            break;
        }
    }
    if (over()) {
        // Not decoded: the block is passed over to its end line, and its
        // size covers it all so that a rebuild replaces every line of it.
        if (mimePartStruct_T *p = curPart(msg))
            p->partAction = EReplaceSize;
        // If the last line read was the end line its start is known; otherwise skipBlock reads
        // through the rest of the block.
        long end = isEndLine(line) ? msg->readPos - static_cast<long>(line.size()) : skipBlock(msg);
        setUuSize(msg, end);
        fclose(f);
        return eOkay;
    }
    // ferror catches failures of the earlier fputs calls, which were not checked one by one.
    if (ferror(f) || fclose(f) != 0)
        return os_perror(path.c_str());
    if (total == 0) {
        if (endLine >= 0) {
            setUuSize(msg, endLine);
            // The piece carrying the end line is the last, so its number is the total: "section 3
            // of file a.zip" with an end line writes 3 to the count file.
            total = piece;
            FILE *ct = fopen(col.countFile().c_str(), "we");
            if (!ct || fprintf(ct, "%ld\n", total) < 0 || fclose(ct) != 0)
                return eErrorRetry;
        } else {
            setUuSize(msg, -1);
            // Without an end line here, a count left by the last piece is used when readable and
            // positive.
            if (FILE *ct = fopen(col.countFile().c_str(), "re")) {
                long t = 0;
                if (fscanf(ct, "%ld", &t) == 1 && t > 0)
                    total = t;
                fclose(ct);
            }
            if (total == 0) {
                // Only the first line reached the file and no count is known, so nothing is
                // decoded.
                if (!copied)
                    return eOkay;
                total = 1;
            }
        }
    } else {
        setUuSize(msg, -1);
    }
    // Every piece from total down to 1 must exist; a missing one gives eErrorNoRetry, and what was
    // collected is removed with the directory.
    for (long n = total; n >= 1; n--) {
        if (access(col.piece(n).c_str(), F_OK) != 0)
            return eErrorNoRetry;
    }
    return uudecodefiles(msg, col, total);
}

/* startUuPart - record a uuencoded block named name whose first line
 * starts at lineStart: eOkay to collect
 * it, or the result that ends the scan.  *skip is set when the block is
 * refused for its name and has been passed over. */
unMimeResult startUuPart(mimeMsgStruct_T *msg, const std::string &name, long lineStart, bool *skip)
{
    *skip = false;
    // addPart makes a new uuencode part, which curPart returns from here on.
    unMimeResult r = addPart(msg, ENC_UUENCODE);
    if (r != eOkay)
        return r;
    mimePartStruct_T *p = curPart(msg);
    // The block starts at its own first line: the entity's delimiter and
    // header lines, and text lines before it, stay in the message when the
    // block is replaced.
    p->myBoundaryOffset = lineStart;
    if (!setString(p->origName, name.c_str()) || !setString(p->contentType, ""))
        return eErrorRetry;
    std::vector<std::string> forms;
    // Every form of the name is tested against the denied lists; a match takes precedence over
    // fKillAttachments.
    nameForms(name, forms);
    if (matchName(msg, forms)) {
        p->partAction = EReplaceName;
        // The block is read through its end line so the scan resumes after it, and its size covers
        // the lines to replace.
        setUuSize(msg, skipBlock(msg));
        *skip = true;
        return eOkay;
    }
    if (msg->fKillAttachments) {
        // The part is marked for replacement with the "alert" suffix, and eRemoveAll ends the
        // scan.
        p->partAction = EReplaceAll;
        if (!setString(p->nameSuffix, "alert"))
            return eErrorRetry;
        return eRemoveAll;
    }
    return eOkay;
}

/* numberAfter - the number that follows a prefix of n characters. */
long numberAfter(const std::string &line, size_t n)
{
    // Blanks and tabs after the prefix are skipped; -1 when no digit follows. Example: "X-Part:
    // 4" with n 8 gives 4.
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t'))
        n++;
    return readNumber(line, n);
}

}  // namespace

/* uudecodeFilename - the name on a begin line after its mode word. */
int uudecodeFilename(const char *beginLine, char **name)
{
    if (!beginLine || strncasecmp(beginLine, "begin ", 6) != 0)
        return eErrorNoRetry;
    const char *s = beginLine + 6;
    while (*s && *s != ' ' && *s != '\t' && *s != '\r' && *s != '\n')
        s++;
    while (*s == ' ' || *s == '\t')
        s++;
    // The name runs to CR or LF with inner blanks kept: "begin 644 my file.txt\r\n" gives "my
    // file.txt"; an empty name becomes "uu-noname". The caller frees *name.
    size_t n = strcspn(s, "\r\n");
    *name = n ? strndup(s, n) : strdup("uu-noname");
    return *name ? eOkay : eErrorRetry;
}

/* handleUuencode - scan a plain entity line by line for uuencoded blocks
 * and split-posting markers. */
unMimeResult handleUuencode(mimeMsgStruct_T *msg, const char *subjectIn, bool *reenter)
{
    *reenter = false;
    // piece and total change only through X-Part and X-Part-Total lines in the body; candidate
    // comes from the Subject or X-File-Name.
    std::string candidate;
    long piece = -1, total = 0;
    if (subjectIn) {
        std::string subject = subjectIn;
        char *fileName = nullptr;
        int sp = 0, st = 0;
        // A Subject naming one piece of a split posting refuses the whole entity; parseSubject
        // edits the copy in place and fileName points into it.
        if (parseSubject(subject.data(), &fileName, &sp, &st) == 0)
            return eRefusePartial;
        if (fileName)
            for (const char *s = fileName; *s && candidate.size() < MaxCandidate; s++) {
                if (!isalnum(static_cast<unsigned char>(*s)) && !strchr("-+&_.", *s))
                    break;
                candidate += *s;
            }
    }
    if (msg->lastBoundaryOffset == 0)
        msg->lastBoundaryOffset = msg->readPos;
    std::string line;
    while (part_gets(msg, line, UuLine)) {
        unMimeResult r;
        long lineStart = msg->readPos - static_cast<long>(line.size());
        if (isBeginLine(line)) {
            // After an X-Part line a begin line is collected under the candidate name as that
            // piece and the scan ends with its result; a refused name resumes scanning after the
            // skipped block.
            if (piece >= 1) {
                bool skip;
                r = startUuPart(msg, candidate, lineStart, &skip);
                if (r != eOkay || skip) {
                    if (r != eOkay)
                        return r;
                    continue;
                }
                return saveUuFile(msg, candidate, piece, total, &line);
            }
            char *name = nullptr;
            if (uudecodeFilename(line.c_str(), &name) != eOkay)
                return eErrorRetry;
            std::string n = name;
            free(name);
            bool skip;
            r = startUuPart(msg, n, lineStart, &skip);
            if (r != eOkay)
                return r;
            if (!skip) {
                // A plain block is stored as piece 1 with unknown total, so it decodes as soon as
                // its end line arrives, and the scan goes on.
                r = saveUuFile(msg, "", 1, 0, &line);
                if (r != eOkay)
                    return r;
            }
            msg->lastBoundaryOffset = msg->readPos;
            continue;
        }
        Marker m;
        int mk = parseMarker(line, m);
        if (mk == 1) {
            bool skip;
            r = startUuPart(msg, m.name, lineStart, &skip);
            // A complete marker starts collection and the scan ends either way; with a known total
            // the rest of the entity goes into that piece.
            if (r != eOkay || skip)
                return r;
            return saveUuFile(msg, m.name, m.piece, m.total, nullptr);
        }
        // A line that only begins like a marker is passed over without moving lastBoundaryOffset.
        if (mk < 0)
            continue;
        // With a candidate and 1 <= piece <= total, the first line that looks like data starts
        // collection: "BEGIN", "--- BEGIN --", or a full 62-byte line starting with 'M'.
        if (!candidate.empty() && piece >= 1 && piece <= total &&
            (starts(line, "BEGIN") || starts(line, "--- BEGIN --") ||
             (line[0] == 'M' && line.size() == 62))) {
            bool skip;
            r = startUuPart(msg, candidate, lineStart, &skip);
            if (r != eOkay || skip)
                return r;
            return saveUuFile(msg, candidate, piece, total, &line);
        }
        if (startsCase(line, "x-file-name: ")) {
            // Kept to 79 characters but not filtered here; os_idtodir filters it when it names a
            // directory.
            candidate = wordAt(line, 13).substr(0, MaxCandidate);
            continue;
        }
        if (startsCase(line, "x-part: ")) {
            long v = numberAfter(line, 8);
            if (v >= 1)
                piece = v;
            continue;
        }
        if (startsCase(line, "x-part-total: ")) {
            long v = numberAfter(line, 14);
            if (v >= 1)
                total = v;
            continue;
        }
        if (line == "(This file must be converted with BinHex 4.0)\n" ||
            line == "(This file must be converted with BinHex 4.0)\r\n") {
            ignoreMessage(msg);
            return eOkay;
        }
        // A header name is at least one printable, non-blank character other than ':' or DEL, then
        // ':': "Content-Type: text/plain" stops at the colon at 12, "Content-: x" fails.
        if (startsCase(line, "content-")) {
            size_t i = 8;
            while (i < line.size() && static_cast<unsigned char>(line[i]) > ' ' && line[i] != ':' &&
                   line[i] != 0x7f)
                i++;
            if (i > 8 && i < line.size() && line[i] == ':') {
                // The line is pushed back and *reenter set, so the caller reads it again as a
                // header.
                part_ungets(msg, line);
                *reenter = true;
                return eOkay;
            }
        }
        msg->lastBoundaryOffset = msg->readPos;
    }
    return eOkay;
}

/* parseSubject - whether a Subject names one piece of a split posting. */
int parseSubject(char *subject, char **fileName, int *part, int *total)
{
    // Returns 0 with *part and *total set for a split posting, 1 otherwise; a null Subject is not
    // one. The text is edited in place.
    if (!subject)
        return 1;
    auto isWord = [](unsigned char c) {
        return isalnum(c) || c == '-' || c == '+' || c == '&' || c == '_' || c == '.';
    };
    auto endOfLine = [](char c) { return c == 0 || c == '\r' || c == '\n'; };
    char *s = subject;
    // Leading blanks and dashes go, then a "Repost" prefix in any case with the blanks, colons and
    // dashes after it.
    while (*s == ' ' || *s == '\t' || *s == '-')
        s++;
    if (strncasecmp(s, "repost", 6) == 0) {
        s += 6;
        while (*s == ' ' || *s == '\t' || *s == ':' || *s == '-')
            s++;
    }
    char *word;
    size_t wlen;
    for (;;) {
        while (*s && !endOfLine(*s) && isprint(static_cast<unsigned char>(*s)) &&
               !isalnum(static_cast<unsigned char>(*s)) && *s != '_')
            s++;
        if (endOfLine(*s))
            return 1;
        word = s;
        while (*s && !endOfLine(*s)) {
            unsigned char c = static_cast<unsigned char>(*s);
            // Non-printable bytes inside the word are overwritten with 'a' and kept in it.
            if (!isprint(c))
                *s = 'a';
            else if (!isWord(c))
                break;
            s++;
        }
        wlen = static_cast<size_t>(s - word);
        // A word like "v2" followed by ':' is a version tag: "v2: a.zip (1/3)" moves on to
        // "a.zip".
        if (word[0] == 'v' && wlen > 1 && isdigit(static_cast<unsigned char>(word[1])) && *s == ':') {
            s++;
            continue;
        }
        break;
    }
    if (fileName)
        *fileName = word;
    char *scan = word + wlen;
    // Without a dot in the first word, the first later word with a dot not between two digits is
    // used ("1.5" does not count, "a.zip" does); it is cut off in place with a NUL. If none is
    // found, no numbers are sought and 1 is returned.
    if (!memchr(word, '.', wlen)) {
        char *p = scan;
        bool found = false;
        while (*p) {
            while (*p && !isWord(static_cast<unsigned char>(*p)))
                p++;
            char *w = p;
            while (*p && isWord(static_cast<unsigned char>(*p)))
                p++;
            for (char *d = w; d < p; d++) {
                if (*d == '.' && !(d > w && d + 1 < p && isdigit(static_cast<unsigned char>(d[-1])) &&
                                   isdigit(static_cast<unsigned char>(d[1])))) {
                    found = true;
                    break;
                }
            }
            if (found) {
                if (fileName)
                    *fileName = w;
                bool atEnd = *p == 0;
                *p = 0;
                scan = atEnd ? p : p + 1;
                break;
            }
        }
        if (!found)
            scan = subject + strlen(subject);
    }
    long piece = -1, tot = 0;
    auto nextNumber = [](char *&q) -> long {
        while (*q && *q != '\n' && !isdigit(static_cast<unsigned char>(*q)))
            q++;
        if (!isdigit(static_cast<unsigned char>(*q)))
            return -1;
        long v = 0;
        while (isdigit(static_cast<unsigned char>(*q))) {
            if (v < 100000000)
                v = v * 10 + (*q - '0');
            q++;
        }
        return v;
    };
    for (char *q = scan; *q && *q != '\n';) {
        // "v" followed by digits, such as "v3", is passed over so a version is not read as a
        // piece.
        if (*q == 'v' && isdigit(static_cast<unsigned char>(q[1]))) {
            q++;
            while (isdigit(static_cast<unsigned char>(*q)))
                q++;
            continue;
        }
        if (isdigit(static_cast<unsigned char>(*q))) {
            char *after = q + 1;
            bool slash = *after == '/' || strncmp(after, " /", 2) == 0;
            // A digit followed by "/", " /", " of", "-of", or 'o' and a digit marks piece and
            // total: for "(2/5)", b backs to the '2', piece is 2, and the total 5 is read after
            // the slash.
            bool pattern = slash || strncmp(after, " of", 3) == 0 || strncmp(after, "-of", 3) == 0 ||
                           (*after == 'o' && isdigit(static_cast<unsigned char>(after[1])));
            if (pattern) {
                char *b = q;
                while (b > scan && isdigit(static_cast<unsigned char>(b[-1])))
                    b--;
                piece = nextNumber(b);
                char *t = after;
                tot = nextNumber(t);
                if (tot < 0)
                    tot = 0;
                // A second slash right after the total, as in "1/2/3", clears both, so the Subject
                // is not taken as split.
                if (slash && (*t == '/' || strncmp(t, " /", 2) == 0))
                    piece = tot = 0;
                break;
            }
            q++;
            continue;
        }
        if (strncasecmp(q, "part", 4) == 0) {
            // "parts" takes the number just before it as the total: "3 parts" gives 3.
            if (tolower(static_cast<unsigned char>(q[4])) == 's') {
                char *b = q;
                while (b > scan && !isdigit(static_cast<unsigned char>(b[-1])))
                    b--;
                char *e = b;
                while (b > scan && isdigit(static_cast<unsigned char>(b[-1])))
                    b--;
                if (e > b)
                    tot = nextNumber(b);
                q += 5;
            } else {
                // The number after "part" becomes the piece and q moves to it, so the digit branch
                // can still read a following " of": "part 2 of 4" gives 2 of 4.
                q += 4;
                char *t = q;
                long v = nextNumber(t);
                if (v >= 0) {
                    piece = v;
                    while (*q && !isdigit(static_cast<unsigned char>(*q)))
                        q++;
                }
            }
            continue;
        }
        q++;
    }
    // Split only with a nonzero total and 0 <= piece <= total: "(0/5)" counts, "(6/5)" does not.
    if (tot != 0 && piece >= 0 && piece <= tot) {
        if (part)
            *part = static_cast<int>(piece);
        if (total)
            *total = static_cast<int>(tot);
        return 0;
    }
    return 1;
}

}  // namespace dududid
