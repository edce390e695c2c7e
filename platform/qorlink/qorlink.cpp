/* qorlink - our console agent: ForwardJOXMessage appends each message to
 * the outbox file below the installation directory.
 *
 * Promises: an entry is written whole or not at all (appenders of all
 * processes take an exclusive lock on the file, and a short write is cut
 * off again); the outbox and its directory are made on first use, private
 * to the appliance's user.
 * Refuses: null records (answer 1), and an outbox that is a symbolic link
 * or cannot be written (answer 2, logged). */
#include "qorlink.h"

#include "getlocation.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

namespace qorlink {
namespace {

/* make_parents - create every missing directory above path. */
void make_parents(const std::string &path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST)
            return;
    }
}

/* open_outbox - the outbox for appending, made when missing; -1 on failure. */
int open_outbox(const std::string &path)
{
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path.c_str(), flags, 0640);
    if (fd < 0 && errno == ENOENT) {
        make_parents(path);
        fd = open(path.c_str(), flags, 0640);
    }
    return fd;
}

/* append_entry - write the entry whole under the file lock; false on failure. */
bool append_entry(int fd, iovec *parts, int count, std::size_t total)
{
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    struct stat st {};
    bool done = false;
    if (fstat(fd, &st) == 0) {
        ssize_t n = writev(fd, parts, count);
        done = n >= 0 && static_cast<std::size_t>(n) == total;
        if (!done && n > 0 && ftruncate(fd, st.st_size) != 0)
            syslog(LOG_DAEMON | LOG_ERR, "qorlink: cannot cut off a partial entry: %s", std::strerror(errno));
    }
    flock(fd, LOCK_UN);
    return done;
}

}  // namespace
}  // namespace qorlink

/* ForwardJOXMessage - append the message to the outbox; 0 when it is written. */
extern "C" __attribute__((visibility("default"))) int ForwardJOXMessage(tagJOXAPPID appId, int consoleEventId,
                                                                        tagJOXSTANDARDMIB *standard,
                                                                        tagZELSTANDARDMIB *suite,
                                                                        tagAPPSTANDARDMIB *application)
{
    if (!standard || !suite || !application)
        return 1;
    int32_t head[2] = {static_cast<int32_t>(appId), static_cast<int32_t>(consoleEventId)};
    iovec parts[4] = {{head, sizeof head},
                      {standard, sizeof *standard},
                      {suite, sizeof *suite},
                      {application, sizeof *application}};
    const std::size_t total = sizeof head + sizeof *standard + sizeof *suite + sizeof *application;
    std::string path = logclient::location(QORLINK_OUTBOX);
    int fd = qorlink::open_outbox(path);
    if (fd < 0) {
        syslog(LOG_DAEMON | LOG_ERR, "qorlink: cannot open %s: %s", path.c_str(), std::strerror(errno));
        return 2;
    }
    bool written = qorlink::append_entry(fd, parts, 4, total);
    int saved = errno;
    close(fd);
    if (!written) {
        syslog(LOG_DAEMON | LOG_ERR, "qorlink: cannot append to %s: %s", path.c_str(), std::strerror(saved));
        return 2;
    }
    return 0;
}
