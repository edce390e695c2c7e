/* pidfile - the pid file of a daemon (see pidfile.h). */
#include "pidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace logclient {

namespace {

/* comm - the program name of a process as /proc gives it, or "". */
std::string comm(const std::string &path)
{
    std::ifstream in(path);
    std::string name;
    std::getline(in, name);
    return name;
}

/* parse_pid - the whole text as a process id ("123" or "123\n"), or 0. */
pid_t parse_pid(const std::string &text)
{
    std::string digits = text;
    if (!digits.empty() && digits.back() == '\n')
        digits.pop_back();
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    long value = std::strtol(digits.c_str(), nullptr, 10);
    return value > 0 && value <= 0x7fffffffL ? static_cast<pid_t>(value) : 0;
}

/* read_fd - at most 64 bytes of an open file from its start. */
std::string read_fd(int fd)
{
    char buf[64];
    ssize_t n;
    do
        n = pread(fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

/* zombie - the process has ended and waits for its parent to collect it
 * (a parent that never does, as some container inits, keeps it there). */
bool zombie(pid_t pid)
{
    std::string stat = comm("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

bool same_program_alive(pid_t pid)
{
    if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM) || zombie(pid))
        return false;
    std::string theirs = comm("/proc/" + std::to_string(pid) + "/comm");
    return !theirs.empty() && theirs == comm("/proc/self/comm");
}

pid_t read_pid_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    pid_t pid = parse_pid(read_fd(fd));
    close(fd);
    return pid;
}

bool remove_pid_file(const std::string &path)
{
    return read_pid_file(path) == getpid() && unlink(path.c_str()) == 0;
}

PidFile::PidFile(std::string path) : path_(std::move(path)) {}

PidFile::~PidFile()
{
    release();
}

PidFile::Claim PidFile::claim()
{
    running_ = 0;
    error_ = 0;
    if (fd_ >= 0)
        return last_ = Claim::Claimed;
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error_ = errno;
        return last_ = Claim::Failed;
    }
    // The lock covers the time from this check to the writing of the pid,
    // so that two copies started together cannot both pass the check.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK)
            return last_ = Claim::Starting;
        error_ = err;
        return last_ = Claim::Failed;
    }
    // A file naming this very process is stale: its pid was reused.
    pid_t named = parse_pid(read_fd(fd));
    if (named != getpid() && same_program_alive(named)) {
        close(fd);
        running_ = named;
        return last_ = Claim::Running;
    }
    if (ftruncate(fd, 0) != 0) {
        error_ = errno;
        close(fd);
        return last_ = Claim::Failed;
    }
    fd_ = fd;
    return last_ = Claim::Claimed;
}

bool PidFile::write(pid_t pid)
{
    if (fd_ < 0)
        return false;
    std::string line = std::to_string(pid) + "\n";
    ssize_t n;
    do
        n = pwrite(fd_, line.data(), line.size(), 0);
    while (n < 0 && errno == EINTR);
    bool ok = n == static_cast<ssize_t>(line.size());
    if (!ok)
        error_ = n < 0 ? errno : EIO;
    close(fd_);
    fd_ = -1;
    return ok;
}

void PidFile::abandon()
{
    if (fd_ < 0)
        return;
    unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
}

void PidFile::release()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

std::string PidFile::refusal(const std::string &program) const
{
    switch (last_) {
    case Claim::Claimed:
        return "";
    case Claim::Running:
        return path_ + " names the running " + program + " (pid " + std::to_string(running_) +
               "); not starting";
    case Claim::Starting:
        return "another " + program + " is starting (" + path_ + " is locked); not starting";
    case Claim::Failed:
        break;
    }
    return "cannot write the pid file " + path_ + ": " + std::strerror(error_);
}

}  // namespace logclient
