/* FileName, DateTime - spool names and time stamps (see email/FileName.h).
 *
 * Up() on a name with a leaf cuts the leaf (keeping the "/" before it); on
 * a directory name it drops the last component: /var/spool/vrex/ gives
 * /var/spool/, /abc/ gives /, abc/ gives the empty path. */
#include "email/FileName.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "fwall/assert.h"

namespace Email {

const FileName FileName::empty;

/* assign - take a copy of length bytes of text; leafOffset < 0: no leaf. */
void FileName::assign(const char *text, unsigned length, long leafOffset)
{
    // The new copy is made before the old one is freed, so text may point into the current
    // pathname.
    char *fresh = static_cast<char *>(std::malloc(length + 1));
    MAIL_ASSERT(fresh != nullptr);
    std::memcpy(fresh, text, length);
    fresh[length] = '\0';
    std::free(pathname);
    pathname = fresh;
    pathlength = length;
    // leafname always points into pathname, so every copy must recompute it from an offset rather
    // than copy the pointer.
    leafname = leafOffset >= 0 ? pathname + leafOffset : nullptr;
}

FileName::FileName(bool TempName)
{
    if (!TempName) {
        // The empty name gets leaf offset 0, so its leafname is set but empty.
        assign("", 0, 0);
        return;
    }
    // mkstemp makes the file itself, so nobody can take the name first.
    char name[] = "/tmp/msXXXXXX";
    int fd = mkstemp(name);
    MAIL_ASSERT(fd >= 0);
    close(fd);
    unsigned length = static_cast<unsigned>(std::strlen(name));
    MAIL_ASSERT(length > 0 && length < L_tmpnam);
    // The leaf starts after the last "/", offset 5 for "/tmp/"; the file mkstemp created is left
    // on disk, empty.
    assign(name, length, static_cast<long>(std::strrchr(name, '/') - name) + 1);
}

FileName::FileName(const char *path)
{
    MAIL_ASSERT(path != nullptr);
    unsigned length = static_cast<unsigned>(std::strlen(path));
    const char *slash = std::strrchr(path, delimiter);
    // A path with no delimiter is treated as all leaf, e.g. "abc" has leaf "abc" and an empty
    // directory.
    long leaf = slash ? static_cast<long>(slash - path) + 1 : 0;
    // A trailing delimiter means a directory name: "/var/spool/deferred/" and "/" have no leaf.
    if (slash && slash[1] == '\0')
        leaf = -1;
    assign(path, length, leaf);
}

FileName::FileName(const char *directory, const char *file)
{
    MAIL_ASSERT(file != nullptr);
    MAIL_ASSERT(directory != nullptr);
    const char *slash = std::strrchr(file, delimiter);
    // Only the leaf of file is used; any directory part in it is dropped.
    const char *leaf = slash ? slash + 1 : file;
    size_t dirLength = std::strlen(directory);
    // A delimiter is added unless the directory already ends in one; for example,
    // "/var/spool/vrex/" plus "abc" gives "/var/spool/vrex/abc" with its leaf at offset 16, while
    // an empty directory gives "/" plus the leaf.
    bool needSlash = !(dirLength > 0 && directory[dirLength - 1] == delimiter);
    std::string path(directory);
    if (needSlash)
        path += delimiter;
    size_t leafOffset = path.size();
    path += leaf;
    assign(path.c_str(), static_cast<unsigned>(path.size()), *leaf ? static_cast<long>(leafOffset) : -1);
}

FileName::FileName(const FileName &directory, const FileName &file, const char *suffix)
{
    MAIL_ASSERT(directory.pathname != nullptr);
    std::string path(directory.pathname, directory.pathlength);
    // A directory name that has a leaf is taken whole as a directory, so a delimiter is added
    // after its leaf.
    if (directory.leafname)
        path += delimiter;
    size_t leafOffset = path.size();
    if (file.leafname)
        path += file.leafname;
    if (suffix)
        path += suffix;
    // The suffix becomes part of the leaf, e.g. "/var/spool/deferred/" with leaf "abc" and ".rcp"
    // gives "/var/spool/deferred/abc.rcp" with leaf at offset 20; with no leaf and no suffix the
    // result is a directory name.
    bool hasLeaf = path.size() > leafOffset;
    assign(path.c_str(), static_cast<unsigned>(path.size()), hasLeaf ? static_cast<long>(leafOffset) : -1);
    MAIL_ASSERT(!leafname || leafname <= pathname + pathlength);
}

FileName::FileName(const FileName &base, const char *suffix)
{
    std::string path(base.pathname, base.pathlength);
    if (suffix)
        path += suffix;
    // The suffix is appended to the end and the leaf offset is kept, so a base without a leaf
    // still has none afterwards.
    assign(path.c_str(), static_cast<unsigned>(path.size()),
           base.leafname ? static_cast<long>(base.leafname - base.pathname) : -1);
}

FileName::FileName(const FileName &other)
{
    assign(other.pathname, other.pathlength,
           other.leafname ? static_cast<long>(other.leafname - other.pathname) : -1);
}

FileName &FileName::operator=(const FileName &other)
{
    if (this != &other)
        assign(other.pathname, other.pathlength,
               other.leafname ? static_cast<long>(other.leafname - other.pathname) : -1);
    return *this;
}

FileName::~FileName()
{
    std::free(pathname);
}

FileName &FileName::Up()
{
    // Up shortens the string in place without reallocating, and the result never has a leaf.
    if (leafname) {
        unsigned cut = static_cast<unsigned>(leafname - pathname);
        pathname[cut] = '\0';
        pathlength = cut;
        leafname = nullptr;
        return *this;
    }
    // The empty path has no parent and is left as it is.
    if (pathlength == 0)
        return *this;
    // Dropping the trailing delimiter first makes strrchr find the one before the last component.
    pathname[--pathlength] = '\0';
    char *slash = std::strrchr(pathname, delimiter);
    unsigned keep = slash ? static_cast<unsigned>(slash - pathname) + 1 : 0;
    pathname[keep] = '\0';
    pathlength = keep;
    return *this;
}

// For a name without a leaf the whole path is the directory.
unsigned FileName::DirLength() const
{
    return leafname ? static_cast<unsigned>(leafname - pathname) : pathlength;
}

unsigned FileName::LeafLength() const
{
    return leafname ? pathlength - DirLength() : 0;
}

namespace {

/* copy_out - length bytes of text into buffer when they fit with the terminator. */
bool copy_out(char *buffer, unsigned room, const char *text, unsigned length)
{
    // room must exceed length to leave space for the terminator; on failure the buffer is not
    // touched.
    if (room <= length)
        return false;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return true;
}

}  // namespace

bool FileName::Pathname(char *buffer, unsigned length) const
{
    return copy_out(buffer, length, pathname, pathlength);
}

bool FileName::Directory(char *buffer, unsigned length) const
{
    return copy_out(buffer, length, pathname, DirLength());
}

bool FileName::Leafname(char *buffer, unsigned length) const
{
    return copy_out(buffer, length, leafname ? leafname : "", LeafLength());
}

bool FileName::open(std::fstream &stream, std::ios_base::openmode mode, int prot) const
{
    // The pre-open with O_CREAT applies prot only when the file does not exist yet, and it neither
    // truncates nor keeps the file open; mode then decides how fstream opens it.
    if (mode & std::ios_base::out) {
        // Create with the caller's permissions, never through a symbolic link.
        int fd = ::open(pathname, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, prot);
        if (fd < 0)
            return false;
        close(fd);
    }
    stream.open(pathname, mode);
    return !stream.fail() && !stream.bad();
}

bool FileName::Delete() const
{
    return unlink(pathname) == 0;
}

bool FileName::MoveTo(const FileName &newname) const
{
    if (rename(pathname, newname.pathname) == 0)
        return true;
    // Only a rename across file systems falls back to copying; any other failure leaves both names
    // as they were.
    if (errno != EXDEV)
        return false;
    if (CopyFile(pathname, newname.pathname) != 0)
        return false;
    // The source is removed only after the copy has been fully written and synced.
    unlink(pathname);
    return true;
}

// Returns 0 on success, 1 when either file cannot be opened, and 2 when reading, writing, syncing
// or closing the output fails; the output is created with mode 0600 and truncated.
int CopyFile(const char *fileIn, const char *fileOut)
{
    int in = ::open(fileIn, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return 1;
    int out = ::open(fileOut, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return 1;
    }
    char block[1024];
    int result = 0;
    for (;;) {
        ssize_t n = read(in, block, sizeof block);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result = 2;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, block + done, static_cast<size_t>(n - done));
            // A write interrupted by a signal is retried; a zero-byte write counts as failure so
            // the loop cannot spin.
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                result = 2;
                break;
            }
            done += w;
        }
        if (result)
            break;
    }
    close(in);
    // fsync before close makes a reported success mean the data reached the disk, not just the
    // page cache.
    if (fsync(out) != 0 || close(out) != 0)
        result = 2;
    if (result)
        unlink(fileOut);  // a partial copy is never left as if it were whole
    return result;
}

// Prints path, directory and leaf for the empty name, a root, directory and leaf names, copies and
// the three-argument constructor, with and without a suffix.
void FileName::test()
{
    auto show = [](const char *label, const FileName &f) {
        char path[100], dir[100], leaf[100];
        if (f.Pathname(path, sizeof path) && f.Directory(dir, sizeof dir) && f.Leafname(leaf, sizeof leaf))
            std::cout << label << " \"" << path << "\" \"" << dir << "\" \"" << leaf << "\"\n";
        else
            std::cout << label << " text extraction failed\n";
    };
    FileName blank;
    show("empty", blank);
    show("root", FileName("/"));
    show("pair of empties", FileName("", ""));
    FileName message("/var/spool/vrex/", "abc");
    show("message", message);
    FileName deferred("/var/spool/deferred/");
    show("deferred", deferred);
    FileName assigned;
    assigned = message;
    show("assigned", assigned);
    FileName copied(message);
    show("copied", copied);
    show("moved", FileName(deferred, message, nullptr));
    show("moved rcp", FileName(deferred, message, ".rcp"));
}

/* ---- DateTime ---- */

DateTime::DateTime() = default;

DateTime::DateTime(long ptime)
{
    // -1 stands for the current time.
    Time = ptime == -1 ? std::time(nullptr) : static_cast<time_t>(ptime);
    normalise();
}

void DateTime::SetNow()
{
    Time = std::time(nullptr);
    normalise();
}

void DateTime::normalise()
{
    // normalised always holds the UTC broken-down form of Time; each setter refreshes it.
    gmtime_r(&Time, &normalised);
}

// Compares the UTC fields from year down to second in order, so equal times give false.
bool DateTime::gm_gt(const DateTime &rhs) const
{
    const struct tm &a = normalised, &b = rhs.normalised;
    int left[] = {a.tm_year, a.tm_mon, a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec};
    int right[] = {b.tm_year, b.tm_mon, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec};
    for (int i = 0; i < 6; i++)
        if (left[i] != right[i])
            return left[i] > right[i];
    return false;
}

char *DateTime::Get(char *text) const
{
    // tm_mon is written zero-based, and Set stores it back in tm_mon unchanged, so a text from Get
    // given to Set yields the same Time.
    std::snprintf(text, 32, "%04d/%02d/%02d@%02d:%02d:%02d_GMT", normalised.tm_year + 1900, normalised.tm_mon,
                  normalised.tm_mday, normalised.tm_hour, normalised.tm_min, normalised.tm_sec);
    return text;
}

time_t DateTime::Set(const char *text)
{
    int f[6] = {0, 0, 0, 0, 0, 0};
    // Fields sscanf cannot match stay 0, and a null text is parsed as empty.
    std::sscanf(text ? text : "", "%d/%d/%d@%d:%d:%d_GMT", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
    std::memset(&normalised, 0, sizeof normalised);
    normalised.tm_year = f[0] - 1900;
    normalised.tm_mon = f[1];
    normalised.tm_mday = f[2];
    normalised.tm_hour = f[3];
    normalised.tm_min = f[4];
    normalised.tm_sec = f[5];
    // timegm may adjust the struct it is given, so it works on a copy and normalised keeps the
    // fields as parsed.
    struct tm copy = normalised;
    Time = timegm(&copy);
    return Time;
}

char *DateTime::TimeStamp(char *buffer) const
{
    // Time in lowercase hexadecimal, padded to at least 8 digits; buffer must hold 17 bytes.
    std::snprintf(buffer, 17, "%08lx", static_cast<unsigned long>(Time));
    return buffer;
}

char *DateTime::GetForMail(char *buffer) const
{
    struct tm local;
    localtime_r(&Time, &local);
    // Uses local time with the numeric offset and zone name; if the text does not fit in 64 bytes,
    // an empty string is returned.
    if (std::strftime(buffer, 64, "%a, %d %b %Y %H:%M:%S %z (%Z)", &local) == 0)
        buffer[0] = '\0';
    return buffer;
}

DateTime operator+(const DateTime &left, int seconds)
{
    return DateTime(static_cast<long>(left.Time + seconds));
}

long operator-(const DateTime &left, const DateTime &right)
{
    return static_cast<long>(left.Time - right.Time);
}

// Comparison uses Time directly, whereas gm_gt compares the broken-down UTC fields.
bool operator>(const DateTime &left, const DateTime &right)
{
    return left.Time > right.Time;
}

bool operator==(const DateTime &left, const DateTime &right)
{
    return left.Time == right.Time;
}

std::ostream &operator<<(std::ostream &out, const DateTime &time)
{
    char text[32];
    return out << time.Get(text);
}

}  // namespace Email
