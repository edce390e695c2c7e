/* FileIterator - directory walking of the retry daemon (see FileIterator.h). */
#include "FileIterator.h"

#include <sys/stat.h>

#include <cstring>
#include <iostream>
#include <string>

namespace redriver {

// Each constructor builds the path through FileName and then opens it as a directory, so an
// iterator on a path that is not a directory yields no entries.
FileIterator::FileIterator() : FileName()
{
    Initialise();
}

FileIterator::FileIterator(const char *path) : FileName(path)
{
    Initialise();
}

FileIterator::FileIterator(const char *directory, const char *file) : FileName(directory, file)
{
    Initialise();
}

FileIterator::FileIterator(const FileName &directory, const FileName &file, const char *suffix)
    : FileName(directory, file, suffix)
{
    Initialise();
}

FileIterator::FileIterator(const FileName &directory, const char *suffix) : FileName(directory, suffix)
{
    Initialise();
}

FileIterator::~FileIterator()
{
    close();
}

// Takes the other's path and reopens it, so this iterator starts again at the first entry instead
// of sharing the other's directory stream.
FileIterator &FileIterator::operator=(const FileIterator &rhs)
{
    if (this != &rhs) {
        FileName::operator=(rhs);
        Reset();
    }
    return *this;
}

void FileIterator::Initialise()
{
    const char *path = (*this)();
    // An empty path or an opendir failure leaves currentDir null, and Next then returns null at
    // once.
    currentDir = *path ? opendir(path) : nullptr;
}

void FileIterator::close()
{
    // Resetting to null makes a second close, including the one in the destructor after Next has
    // reached the end, do nothing.
    if (currentDir) {
        closedir(currentDir);
        currentDir = nullptr;
    }
}

void FileIterator::Reset()
{
    close();
    Initialise();
}

filetype entryType(const struct stat &st, bool statusRead)
{
    // The entry's status comes from lstat in Next, so a link is typed by itself and not by its
    // target. The mode bits are tested in order and the first one set decides; with no status the
    // entry is unknownfile.
    if (!statusRead)
        return Email::unknownfile;
    if (st.st_mode & 0x4000)
        return Email::directory;
    if (st.st_mode & 0x2000)
        return Email::textfile;
    if (st.st_mode & 0x8000)
        return Email::binaryfile;
    return Email::unknownfile;
}

bool FileIterator::filter(const char *name, filetype)
{
    // strspn skips the leading dots. The name passes only when some other character follows, so
    // "..x" passes while ".", ".." and "..." do not.
    return name[std::strspn(name, ".")] != '\0';
}

FileIterator *FileIterator::Next(FileInfo &fInfo)
{
    if (!currentDir)
        return nullptr;
    while (struct dirent *entry = readdir(currentDir)) {
        std::string dir((*this)());
        std::string full = dir;
        // A slash is added only when the path lacks one, so "dir/" and "dir" both give "dir/name".
        if (!full.empty() && full.back() != '/')
            full += '/';
        full += entry->d_name;
        struct stat st {};
        // A failed lstat does not skip the entry: it is still handed out as unknownfile with both
        // times set to zero.
        bool statusRead = lstat(full.c_str(), &st) == 0;
        filetype type = entryType(st, statusRead);
        if (!filter(entry->d_name, type))
            continue;
        fInfo.ft = type;
        fInfo.created = Email::DateTime(statusRead ? static_cast<long>(st.st_ctime) : 0L);
        fInfo.accessed = Email::DateTime(statusRead ? static_cast<long>(st.st_atime) : 0L);
        // The caller owns the new iterator. Its constructor opens the entry as a directory, so
        // Next on it walks a sub-directory and yields nothing for a file.
        return new FileIterator(dir.c_str(), entry->d_name);
    }
    // Closing at the end makes later calls return null without reading again.
    close();
    return nullptr;
}

void FileIterator::testDir(FileIterator &dir, int depth)
{
    FileInfo info;
    // Each sub-directory is walked depth-first before its iterator is deleted, and every level
    // indents its names by two more spaces.
    while (FileIterator *entry = dir.Next(info)) {
        std::cout << std::string(static_cast<size_t>(depth) * 2, ' ') << (*entry)() << '\n';
        if (info.ft == Email::directory)
            testDir(*entry, depth + 1);
        delete entry;
    }
}

void FileIterator::test()
{
    FileIterator here(".");
    testDir(here, 0);
}

}  // namespace redriver
