/* sources - where the bytes of a scanned object come from.
 *
 * IoSource serves an object that the caller holds itself: every operation is
 * an AV_IOREQUEST through the caller's callback, and the caller's answers are
 * checked (a read that claims more bytes than asked for is an I/O failure).
 * The size request is where the caller may first pull its content in; an
 * answer other than 0 there means the caller stopped the scan.
 *
 * FdSource reads a file.  Files are opened without following a final
 * symbolic link, must be regular, and are repaired through a second
 * descriptor only when it still names the same file. */
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine_internal.h"

namespace quenda {
namespace {

// Largest slice asked of the caller in one AVIORQ_READ. A 3 MiB read becomes three requests of 1
// MiB each, so each nbytes stays within this bound before the cast to AV_DWORD.
constexpr size_t kReadChunk = 1u << 20;
// Nesting at which scan_tree stops descending: a call at depth 16 still scans its files, but
// counts each subdirectory as permission denied instead of opening it.
constexpr int kMaxDepth = 16;

// Source whose bytes come only through the caller's callback. open() must succeed before size() or
// read_at() mean anything. pos_ mirrors the caller's position so that consecutive reads skip the
// seek request.
class IoSource final : public Source {
public:
    explicit IoSource(Scan &scan) : scan_(scan) {}
    IoSource(const IoSource &) = delete;
    IoSource &operator=(const IoSource &) = delete;
    // The close goes out whenever open() reached AVIORQ_OPENREAD, including when the caller then
    // stopped the scan at the size request.
    ~IoSource() override
    {
        if (open_)
            request(AVIORQ_CLOSE);
    }

    /* open - learn the name and size of the object; AVE_SUCCESS or why not. */
    AV_ERROR open(std::string &name)
    {
        char buf[AV_NAMEBUFSIZE] = {};  // zeros: an unterminated answer still ends
        AV_IOREQUEST r = blank(AVIORQ_FILENAME);
        r.io_datapacket.filename = buf;
        scan_.say(AVM_DEFERREDIO, reinterpret_cast<uintptr_t>(&r));
        // Covers an answer that filled every byte of the buffer, which the zero fill alone would
        // leave unterminated.
        buf[sizeof buf - 1] = '\0';
        name.assign(buf);
        AV_IOREQUEST o = request(AVIORQ_OPENREAD);
        (void)o;
        // Set before the size request, so a scan the caller stops at the size still closes the
        // object in the destructor.
        open_ = true;
        AV_IOREQUEST s = blank(AVIORQ_SIZE);
        AV_LIBRET stop = scan_.say(AVM_DEFERREDIO, reinterpret_cast<uintptr_t>(&s));
        // A non-zero answer to the size request, or a stop already recorded on the scan, ends the
        // open. stopped is set so the rest of the scan sees the stop as well.
        if (stop != 0 || scan_.stopped) {
            scan_.stopped = true;
            return AVE_USERTERMINATED;
        }
        // size_ bounds every read_at: reads at or past it return 0 without asking the caller
        // anything.
        size_ = s.io_datapacket.value;
        return AVE_SUCCESS;
    }

    uint64_t size() const override { return size_; }

    // Clamps the request to what remains before size_, seeks only when needed, then reads in
    // chunks. For example, with size_ 100, offset 90 and n 50, n becomes 10 and one request asks
    // for 10 bytes. The return is the byte count read, which is short if the caller answers 0, or
    // -1 on a failed seek or an over-long answer.
    ssize_t read_at(void *buffer, size_t n, uint64_t offset) override
    {
        if (offset >= size_)
            return 0;
        n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
        if (!seek(offset))
            return -1;
        size_t done = 0;
        while (done < n) {
            AV_DWORD want = static_cast<AV_DWORD>(std::min(n - done, kReadChunk));
            AV_IOREQUEST r = blank(AVIORQ_READ);
            r.io_datapacket.rw.nbytes = want;
            r.io_datapacket.rw.buffer = static_cast<char *>(buffer) + done;
            scan_.say(AVM_DEFERREDIO, reinterpret_cast<uintptr_t>(&r));
            AV_DWORD got = r.io_datapacket.rw.nbytes;
            // An answer larger than the request means the caller's position no longer matches
            // pos_. Invalidating pos_ forces the next read to seek first.
            if (got > want) {
                pos_ = kUnknown;
                return -1;
            }
            // Zero means the caller has nothing more, so the bytes gathered so far are returned as
            // a short read.
            if (got == 0)
                break;
            done += got;
            pos_ += got;
        }
        return static_cast<ssize_t>(done);
    }

    // Reopens the object for writing and succeeds only if the caller reports exactly n bytes
    // written. Whatever the outcome, it closes and reopens for reading, so later read_at calls
    // keep working.
    bool write_at(uint64_t offset, const void *data, size_t n) override
    {
        request(AVIORQ_OPENWRITE);
        // The reopen may have moved the caller's position, so a stale pos_ equal to offset must
        // not let seek skip its request.
        pos_ = kUnknown;
        bool ok = seek(offset);
        if (ok) {
            AV_IOREQUEST r = blank(AVIORQ_WRITE);
            r.io_datapacket.rw.nbytes = static_cast<AV_DWORD>(n);
            r.io_datapacket.rw.buffer = const_cast<void *>(data);
            scan_.say(AVM_DEFERREDIO, reinterpret_cast<uintptr_t>(&r));
            ok = r.io_datapacket.rw.nbytes == n;
        }
        request(AVIORQ_CLOSE);
        request(AVIORQ_OPENREAD);
        // Reading resumes from an unknown position, so the next read_at always seeks.
        pos_ = kUnknown;
        return ok;
    }

private:
    // No offset that seek accepts can equal this value, so comparing against it always sends a
    // seek request.
    static constexpr uint64_t kUnknown = ~0ull;

    // Zeroed request carrying its own size, its type and the scan's handle; every request this
    // class sends starts here.
    AV_IOREQUEST blank(AV_WORD type) const
    {
        AV_IOREQUEST r{};
        r.structure_size = sizeof r;
        r.io_request = type;
        r.io_handle = scan_.request.ioHandle;
        return r;
    }
    // For requests whose only payload is value. The answered record is returned so callers can
    // read the caller's reply from the same field.
    AV_IOREQUEST request(AV_WORD type, AV_DWORD value = 0)
    {
        AV_IOREQUEST r = blank(type);
        r.io_datapacket.value = value;
        scan_.say(AVM_DEFERREDIO, reinterpret_cast<uintptr_t>(&r));
        return r;
    }
    // Skips the request when pos_ already equals offset. Otherwise it treats a reply value of 1 as
    // success and any other reply as an unknown position.
    bool seek(uint64_t offset)
    {
        if (offset == pos_)
            return true;
        // Offsets that do not fit in 32 bits are refused without asking the caller, and read_at
        // then returns -1.
        if (offset > 0xffffffffull)
            return false;
        AV_IOREQUEST r = request(AVIORQ_SEEKSTART, static_cast<AV_DWORD>(offset));
        if (r.io_datapacket.value != 1) {
            pos_ = kUnknown;
            return false;
        }
        pos_ = offset;
        return true;
    }

    Scan &scan_;
    uint64_t size_ = 0;
    // Starts at 0 to match a freshly opened object, so a first read at offset 0 sends no seek.
    uint64_t pos_ = 0;
    bool open_ = false;
};

// Source over a file named by its entry relative to an open directory descriptor. st_ is filled
// once at open and serves both size() and the identity check before a repair write.
class FdSource final : public Source {
public:
    FdSource(int dirFd, std::string path, std::string entry)
        : dirFd_(dirFd), path_(std::move(path)), entry_(std::move(entry))
    {}
    FdSource(const FdSource &) = delete;
    FdSource &operator=(const FdSource &) = delete;
    ~FdSource() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    /* open - open a regular file; false when it is anything else. */
    bool open()
    {
        // O_NOFOLLOW makes a final symbolic link fail to open. O_NONBLOCK keeps the open of a FIFO
        // from blocking before fstat rejects it as not regular.
        fd_ = ::openat(dirFd_, entry_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        // On a failed fstat or a non-regular file, fd_ stays set and the destructor closes it.
        if (fd_ < 0 || fstat(fd_, &st_) != 0 || !S_ISREG(st_.st_mode))
            return false;
        return true;
    }

    uint64_t size() const override { return static_cast<uint64_t>(st_.st_size); }

    // pread leaves no shared file offset to track. The loop retries on EINTR and stops at end of
    // file, returning the shorter count; reading past the end returns 0.
    ssize_t read_at(void *buffer, size_t n, uint64_t offset) override
    {
        size_t done = 0;
        while (done < n) {
            ssize_t r =
                ::pread(fd_, static_cast<char *>(buffer) + done, n - done, static_cast<off_t>(offset + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return -1;
            if (r == 0)
                break;
            done += static_cast<size_t>(r);
        }
        return static_cast<ssize_t>(done);
    }

    bool write_at(uint64_t offset, const void *data, size_t n) override
    {
        // A separate write descriptor leaves the read descriptor untouched. Opening by name again
        // may reach a different file if the entry was replaced since open().
        int w = ::openat(dirFd_, entry_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (w < 0)
            return false;
        struct stat st {};
        // Short-circuit order: pwrite runs only when device and inode match the file that was
        // scanned. A partial write counts as failure.
        bool ok = fstat(w, &st) == 0 && st.st_dev == st_.st_dev && st.st_ino == st_.st_ino &&
                  ::pwrite(w, data, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
        ::close(w);
        return ok;
    }

private:
    int dirFd_;
    std::string path_, entry_;
    int fd_ = -1;
    struct stat st_ {};
};

/* scan_entry - scan one file below an open directory. */
AV_ERROR scan_entry(Scan &scan, int dirFd, const std::string &path, const std::string &entry)
{
    FdSource src(dirFd, path, entry);
    if (!src.open())
        return AVE_INVALIDSCANOBJECT;
    return scan_source(scan, src, path);
}

/* scan_tree - every regular file below a directory, depth first. */
AV_ERROR scan_tree(Scan &scan, int dirFd, const std::string &dirPath, const char *pattern, int depth)
{
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate keeps
    // dirFd open for the fstatat and openat calls below.
    int fd = ::dup(dirFd);
    if (fd < 0)
        return AVE_READERROR;
    DIR *d = fdopendir(fd);
    if (!d) {
        ::close(fd);
        return AVE_READERROR;
    }
    // Names are gathered and sorted before anything is scanned, so the visit order is byte-wise
    // whatever the directory's order. The stream is also closed before recursing.
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        // The pattern filters only the top level; recursive calls pass nullptr, so everything
        // inside a matching directory is scanned.
        if (pattern && fnmatch(pattern, e->d_name, 0) != 0)
            continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
        std::string path = dirPath + "/" + n;
        struct stat st {};
        // No-follow stat classifies a symbolic link as neither directory nor regular file, so it
        // is counted as not scanned. Entries gone since readdir are skipped without a count.
        if (fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        AV_ERROR rc = AVE_SUCCESS;
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // An unopenable directory and one at the depth limit are both counted as permission
            // denied, and the walk goes on.
            if (sub < 0 || depth >= kMaxDepth) {
                ++scan.result.nobjects_dpermissiondenied;
            } else {
                rc = scan_tree(scan, sub, path, nullptr, depth + 1);
            }
            if (sub >= 0)
                ::close(sub);
        } else if (S_ISREG(st.st_mode)) {
            rc = scan_entry(scan, dirFd, path, n);
            // A regular file that fails FdSource::open, for example through permissions, is
            // counted as permission denied instead of ending the walk.
            if (rc == AVE_INVALIDSCANOBJECT) {
                ++scan.result.nobjects_fpermissiondenied;
                rc = AVE_SUCCESS;
            }
        } else {
            ++scan.result.nobjects_notscanned;
        }
        // Any other error, such as a stopped scan, ends this level and propagates up through every
        // enclosing call.
        if (rc != AVE_SUCCESS)
            return rc;
    }
    return AVE_SUCCESS;
}

/* split_path - directory and last component of a path. */
void split_path(const std::string &path, std::string &dir, std::string &last)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        last = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        last = path.substr(slash + 1);
    }
}

}  // namespace

std::unique_ptr<Source> make_io_source(Scan &scan, std::string &objectName, AV_ERROR *error)
{
    auto src = std::make_unique<IoSource>(scan);
    AV_ERROR rc = src->open(objectName);
    if (rc != AVE_SUCCESS) {
        *error = rc;
        return nullptr;
    }
    return src;
}

AV_ERROR scan_path(Scan &scan, const std::string &path)
{
    std::string dir, last;
    split_path(path, dir, last);
    // A path ending in a slash has no entry to open.
    if (last.empty())
        return AVE_INVALIDSCANOBJECT;
    // Links in the directory part are followed; only the last component is opened without
    // following.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return AVE_INVALIDSCANOBJECT;
    AV_ERROR rc = scan_entry(scan, dirFd, path, last);
    ::close(dirFd);
    return rc;
}

AV_ERROR scan_wildcard(Scan &scan, const std::string &pattern)
{
    std::string dir, last;
    split_path(pattern, dir, last);
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return AVE_INVALIDSCANOBJECT;
    // A pattern ending in a slash scans every entry of that directory, as "*" would.
    AV_ERROR rc = scan_tree(scan, dirFd, dir, last.empty() ? "*" : last.c_str(), 0);
    ::close(dirFd);
    return rc;
}

}  // namespace quenda
