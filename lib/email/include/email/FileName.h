/* FileName, DateTime - spool file names and time stamps.
 *
 * FileName is a path held as one text with the position of its last
 * component (the leaf); spool names are built from a directory, the leaf of
 * a message name and a suffix.  DateTime is a time in whole seconds with its
 * UTC breakdown; it writes and reads the ".rmd" time lines
 * ("%04d/%02d/%02d@%02d:%02d:%02d_GMT", month counted from 00), the mail
 * "Date:" value and the hexadecimal stamp of message ids.
 *
 * Promises: a temporary name is a file created by mkstemp, never a name
 * that someone else could take first; a move that has to copy removes the
 * source only after the copy was written whole.
 * Refuses: null names (assertion). */
#ifndef EMAIL_FILENAME_H
#define EMAIL_FILENAME_H

#include <ctime>
#include <fstream>
#include <ostream>

namespace Email {

class FileName {
public:
    static constexpr char delimiter = '/';
    static const FileName empty;

    /* FileName - the empty path, or with TempName a new temporary file. */
    explicit FileName(bool TempName = false);
    FileName(const char *path);
    FileName(const char *directory, const char *file);
    FileName(const FileName &directory, const FileName &file, const char *suffix);
    FileName(const FileName &base, const char *suffix);
    FileName(const FileName &other);
    virtual FileName &operator=(const FileName &other);
    virtual ~FileName();

    /* Up - to the parent directory (see the module comment of the .cpp). */
    virtual FileName &Up();
    virtual const char *operator()() const { return pathname; }

    unsigned Length() const { return pathlength; }
    unsigned DirLength() const;
    unsigned LeafLength() const;
    bool HasLeaf() const { return leafname != nullptr; }
    const char *Leaf() const { return leafname ? leafname : ""; }

    /* Pathname, Directory, Leafname - copy out; false when it does not fit. */
    bool Pathname(char *buffer, unsigned length) const;
    bool Directory(char *buffer, unsigned length) const;
    bool Leafname(char *buffer, unsigned length) const;

    /* open - open stream on the path; a file created gets permissions prot. */
    bool open(std::fstream &stream, std::ios_base::openmode mode, int prot) const;
    bool Delete() const;
    /* MoveTo - rename, or copy and remove across file systems. */
    bool MoveTo(const FileName &newname) const;

    /* test - print a series of example names to standard output. */
    static void test();

private:
    void assign(const char *text, unsigned length, long leafOffset);

    char *pathname = nullptr;
    unsigned pathlength = 0;
    char *leafname = nullptr;
};

/* CopyFile - 0 copied, 1 a file cannot be opened, 2 a read or write failed. */
int CopyFile(const char *fileIn, const char *fileOut);

class DateTime {
public:
    DateTime();
    explicit DateTime(long ptime);

    void SetNow();
    void normalise();
    /* gm_gt - the broken-down fields of this one are later than rhs's. */
    bool gm_gt(const DateTime &rhs) const;
    /* Get - the record text; text needs 32 bytes. */
    char *Get(char *text) const;
    /* Set - read a record text; the time. */
    time_t Set(const char *text);
    /* TimeStamp - "%08lx" of the time; buffer needs 17 bytes. */
    char *TimeStamp(char *buffer) const;
    /* GetForMail - the local "Date:" value; buffer needs 64 bytes. */
    char *GetForMail(char *buffer) const;

    time_t Time = 0;
    struct tm normalised {};
};

DateTime operator+(const DateTime &left, int seconds);
long operator-(const DateTime &left, const DateTime &right);
bool operator>(const DateTime &left, const DateTime &right);
bool operator==(const DateTime &left, const DateTime &right);
std::ostream &operator<<(std::ostream &out, const DateTime &time);

enum filetype { nofile = 0, directory = 1000, textfile = 1001, binaryfile = 1002, unknownfile = 1003 };

struct FileInfo {
    filetype ft = nofile;
    DateTime created;
    DateTime accessed;
};

}  // namespace Email

#endif
