/* BufStream - the content of one scanned object, in memory up to a limit
 * and in a private spill file beyond it.
 *
 * Content byte i lives in the memory cache when i < memAlloc and at offset
 * i - memAlloc of the spill file otherwise.  The first open fixes memAlloc
 * from the maximum size; the cache's memory is taken as content reaches it
 * (growing at least twofold, or to the expected size at once) and kept
 * until destruction, so a small object never costs a cache of the maximum
 * size; a cache of up to a few MiB is then left to the next BufStream of
 * the same thread, zeroed as it is taken; the spill file is created on the
 * first byte past the cache, kept and reused for later contents, and closed
 * and removed by the destructor.  The buffer has separate read and write
 * positions, an optional expected size that caps writing, and an
 * end-of-content mark.
 *
 * Promises: the spill file is always a new file of our own (created with
 * O_EXCL|O_NOFOLLOW, mode 0600); when its name is taken, by a stale file or
 * a planted link, a new name is made instead and nothing existing is opened.
 * Failures set the fail state (fail()); nothing throws.  Only the stream's
 * error state of the fstream base is used; no I/O goes through it.
 *
 * Not thread-safe: one agent, one thread at a time. */
#ifndef ZOZU_BUFSTREAM_H
#define ZOZU_BUFSTREAM_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace zozu {

class BufStream : public std::fstream {
public:
    explicit BufStream(int unused = 0);
    ~BufStream() override;
    BufStream(const BufStream &) = delete;
    BufStream &operator=(const BufStream &) = delete;
    BufStream(BufStream &&) = delete;
    BufStream &operator=(BufStream &&) = delete;

    /* open - start a new content under name (allocating the cache once). */
    void open(const char *name, int mode, int prot);
    /* close - forget the name and the content's size and positions. */
    BufStream &close();

    /* write - append length bytes at the write position (capped by setSize). */
    BufStream &write(const unsigned char *data, int length);
    int pcount() const { return pCount; }
    /* read - up to length bytes from the read position. */
    BufStream &read(unsigned char *buffer, int length);
    int gcount() const { return gCount; }

    BufStream &seekp(long long position);
    BufStream &seekg(long long position);
    BufStream &seekp(long long offset, std::ios::seekdir dir);
    BufStream &seekg(long long offset, std::ios::seekdir dir);
    long long tellp() const { return pPos; }
    long long tellg() const { return gPos; }
    /* flush - clears the error state; there is nothing to flush. */
    BufStream &flush();

    /* setSize - the content is size bytes from now on, and writing stops there. */
    BufStream &setSize(long long size);
    long long getSize() const { return fileSize; }
    /* cutSize - the content ends at size (when it was longer); unlike
     * setSize, writing may go on past it, as when the content is rewritten. */
    BufStream &cutSize(long long size);
    /* setMaxSize - cache size from the next first open (at least 1024). */
    void setMaxSize(long long size);
    long long getMaxSize() const { return maxSize; }

    /* setName - replace the name; an open spill file keeps its own. */
    BufStream &setName(const char *name);
    /* getName - a malloc'd copy of the name (free it), or null. */
    char *getName() const;
    /* getName - the name into buffer, at most size - 1 bytes and a NUL;
     * null when there is no name or no room. */
    char *getName(char *buffer, size_t size) const;

    void FixSize() { fEOF = 1; }
    BufStream &SetEOF()
    {
        fEOF = 1;
        return *this;
    }
    int SizeFixed() const { return fEOF; }
    int GetEOF() const { return fEOF; }
    BufStream &ClearEOF()
    {
        fEOF = 0;
        return *this;
    }

private:
    /* openPhysical - create the spill file; 0 or -1. */
    int openPhysical();
    /* killPhysical - close and remove the spill file. */
    void killPhysical();
    /* seekPhysical - put the spill file's offset at offset; false on failure. */
    bool seekPhysical(off_t offset, const char *location, const char *text);
    BufStream &seekTo(long long &pos, long long offset, std::ios::seekdir dir);
    /* reserve - hold the cache's first end bytes (at most memAlloc); false
     * when memory runs out. */
    bool reserve(long long end);

    struct FreeDeleter {
        void operator()(unsigned char *p) const { std::free(p); }
    };
    static constexpr long long kFirstHold = 16 * 1024;
    const char *nameOrEmpty() const { return haveName ? fName.c_str() : ""; }

    long long maxSize = 512000;
    int32_t memAlloc = 0;
    long long fileSize = 0;
    long long expectedFileSize = 0;
    long long pPos = 0;
    long long gPos = 0;
    int gCount = 0;
    int pCount = 0;
    std::unique_ptr<unsigned char, FreeDeleter> pBuf;  // memCapacity bytes, from malloc
    long long memCapacity = 0;
    long long memHeld = 0;  // the cache's first bytes, written or zeroed
    int isOpen = 0;
    std::string fName;
    bool haveName = false;
    int openMode = 0;
    int openProt = 0;
    int fEOF = 0;
    int physicalFd = -1;
    std::string pPhysicalName;
    off_t physicalPos = 0;
    bool bHaveSetSize = false;
};

}  // namespace zozu

#endif
