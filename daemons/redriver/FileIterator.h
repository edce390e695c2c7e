/* FileIterator - walks the entries of one directory, each handed out as a
 * new FileIterator on the entry's full path (for a sub-directory, an
 * iterator over it).  Names made of dots only are skipped.
 *
 * Promises: a directory that cannot be opened yields nothing.  The stream
 * is closed at the end of the directory and by the destructor. */
#ifndef REDRIVER_FILEITERATOR_H
#define REDRIVER_FILEITERATOR_H

#include <dirent.h>
#include <sys/stat.h>

#include "email/FileName.h"

namespace redriver {

using Email::FileInfo;
using Email::FileName;
using Email::filetype;

class FileIterator : public FileName {
public:
    FileIterator();
    explicit FileIterator(const char *path);
    FileIterator(const char *directory, const char *file);
    FileIterator(const FileName &directory, const FileName &file, const char *suffix);
    FileIterator(const FileName &directory, const char *suffix);
    ~FileIterator() override;
    FileIterator(const FileIterator &) = delete;
    FileIterator &operator=(const FileIterator &rhs);

    /* Next - the next entry that passes filter, or null at the end; the
     * caller deletes it. */
    FileIterator *Next(FileInfo &fInfo);
    /* filter - false for names of dots only. */
    virtual bool filter(const char *name, filetype type);
    void Reset();
    void close();
    /* test - list "." recursively on standard output. */
    static void test();

private:
    void Initialise();
    static void testDir(FileIterator &dir, int depth);

    DIR *currentDir = nullptr;
};

/* entryType - the type of an entry from its own status. */
filetype entryType(const struct stat &st, bool statusRead);

}  // namespace redriver

#endif
