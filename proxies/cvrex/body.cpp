/* body - reading the message text of DATA, and the spool files that hold
 * a message.
 *
 * The text is read line by line up to the line ".", dot-stuffing undone,
 * counted against "maxbytes" and, in the headers, "max-hops"; it is kept in
 * memory up to the in-memory limit and otherwise moved into a spool file.
 *
 * Promises: a spool file is created by mkstemp in the spool directory
 * (mode 0600, never an existing file); every write is checked, and a file
 * error answers 421 and removes the file; a message over the size limit is
 * still read to its end so the client stays in step. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Reporter.h"
#include "cvrex.h"
#include "fwall/daemon.h"

using evrep::ErrorMode;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace cvrex {

long currentMsgSize = 0;
int numMsgs = 0;

std::string spoolDirectory()
{
    return *fwall::proxy_directory ? std::string(fwall::proxy_directory) : std::string(".");
}

FileReference::~FileReference()
{
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
    if (m_temp && m_name)
        unlink((*m_name)());
}

const Email::FileName &FileReference::operator()() const
{
    return m_name ? *m_name : Email::FileName::empty;
}

bool FileReference::open(const char *path, const char *mode)
{
    Close();
    m_file = std::fopen(path, mode);
    m_name = std::make_unique<Email::FileName>(path);
    m_mode = mode;
    if (!m_file) {
        reportWarning(EVENT_SVC_CONN_EXIT_ERROR, "open", Reason_OpenError, path);
        return false;
    }
    return true;
}

int FileReference::unique(const char *)
{
    // The prefix does not appear in the name, as before; the name is the
    // spool directory and a mkstemp leaf.
    std::string path = spoolDirectory() + "/vrexXXXXXX";
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    m_name = std::make_unique<Email::FileName>(path.c_str());
    return fd;
}

bool FileReference::open(const char *prefix)
{
    Close();
    m_name.reset();
    int fd = unique(prefix);
    if (fd >= 0)
        m_file = fdopen(fd, "w+");
    m_mode = "r+";
    if (!m_file) {
        std::string tried = spoolDirectory();
        if (fd >= 0) {
            close(fd);
            unlink(name());
        }
        m_name.reset();
        reportWarning(EVENT_SVC_CONN_EXIT_ERROR, "open", Reason_OpenError, tried.c_str());
        return false;
    }
    return true;
}

bool FileReference::reopen()
{
    Close();
    if (!m_name)
        return false;
    // "w+" would empty the file: a reopen keeps its content.
    const char *mode = m_mode.empty() || m_mode[0] == 'w' ? "r+" : m_mode.c_str();
    m_file = std::fopen(name(), mode);
    if (!m_file) {
        reportWarning(EVENT_SVC_CONN_EXIT_ERROR, "reopen", Reason_OpenError, name());
        return false;
    }
    return true;
}

bool FileReference::SetName(const char *prefix)
{
    Close();
    int fd = unique(prefix);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool FileReference::Close()
{
    if (!m_file)
        return true;
    int rc = std::fclose(m_file);
    m_file = nullptr;
    return rc == 0;
}

void FileReference::Remove()
{
    Close();
    if (m_name)
        unlink(name());
    m_name.reset();
    m_temp = false;
}

long filesize(int descriptor)
{
    struct stat st;
    return fstat(descriptor, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

namespace {

/* fileError - the warning of a spool write failure; -7. */
int fileError(const FileReference &spool)
{
    if (ErrorMode)
        reportWarning(EVENT_SYS_ERROR, "crunchbody", Reason_WriteError, spool.name());
    return -7;
}

/* putLine - the line and a line feed; false unless all of it was written. */
bool putLine(FILE *f, const char *line, int length)
{
    if (std::memchr(line, '\0', static_cast<size_t>(length)))
        return false;  // a NUL would cut the line short in the file
    return std::fwrite(line, 1, static_cast<size_t>(length), f) == static_cast<size_t>(length) &&
           std::fputc('\n', f) != EOF;
}

}  // namespace

int crunchbody(channel &input, std::string &text, FileReference &spool)
{
    bool tooBig = false;
    bool inMemory = true;
    bool inHeaders = true;
    int result = 0;
    int hops = 0;
    for (;;) {
        int length = 0;
        char *line = input.getLine(&length);
        if (!line)
            return 1;
        if (length == 1 && line[0] == '.')
            break;
        curbytes += length;
        if (tooBig)
            continue;
        if (maxbytes != 0 && curbytes > maxbytes) {
            if (ErrorMode)
                reportDetection(EVENT_DENIED_OP_POLICY, GW_ACTION_RETURN_TO_SENDER, "maxbytes", "size limit",
                                nullptr, pFrom);
            tooBig = true;
            continue;
        }
        if (length >= 2 && line[0] == '.' && line[1] == '.') {
            line++;
            length--;
            curbytes--;
        }
        if (!inMemory) {
            if (!putLine(spool.file(), line, length))
                return fileError(spool);
            continue;
        }
        if (MemCacheSize < 1 || curbytes < MemCacheSize) {
            if (inHeaders) {
                if (length == 0)
                    inHeaders = false;
                else if (strncasecmp(line, "Received:", 9) == 0 && ++hops > max_hops)
                    result = 2;
            }
            text.append(line, static_cast<size_t>(length));
            text.push_back('\n');
            continue;
        }
        if (!spool.open("spool")) {
            if (ErrorMode)
                reportWarning(EVENT_SYS_SYSCALL_FAIL, "crunchbody", Reason_CreateFailed, nullptr);
            return -7;
        }
        if (std::fwrite(text.data(), 1, text.size(), spool.file()) != text.size() ||
            !putLine(spool.file(), line, length))
            return fileError(spool);
        inMemory = false;
        text.clear();
    }
    if (!inMemory) {
        FILE *f = spool.file();
        if (std::fflush(f) != 0 || ftruncate(fileno(f), ftell(f)) != 0)
            return fileError(spool);
        currentMsgSize = filesize(fileno(f));
        if (!spool.Close())
            return fileError(spool);
    } else {
        currentMsgSize = static_cast<long>(text.size());
    }
    if (currentMsgSize > 0)
        totalMsgSize += static_cast<uint64_t>(currentMsgSize);
    numMsgs++;
    return tooBig ? -8 : result;
}

}  // namespace cvrex
