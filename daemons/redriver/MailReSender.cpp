/* MailReSender - the retry daemon's pass (see MailReSender.h). */
#include "MailReSender.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "FileIterator.h"
#include "email/settings.h"

namespace redriver {

bool MailReSender::Send(const Email::FileName &fName)
{
    return ListSender::Send(fName, true, m_debug);
}

void MailReSender::RetryAll(int debug)
{
    m_debug = debug;
    FileIterator spool(Email::mailscanGlobals::deferred_mail_path, nullptr);
    Email::FileInfo info;
    while (FileIterator *entry = spool.Next(info)) {
        tryFile(entry);
        delete entry;
    }
}

void MailReSender::tryFile(Email::FileName *name)
{
    int pid = static_cast<int>(getpid());
    // The record's name has no fixed limit: a message whose path is long
    // must still be retried, or it would wait in the spool for ever.
    std::string record = std::string((*name)()) + ".rmd";
    if (m_debug)
        syslog(LOG_DAEMON | LOG_INFO, "%05d Attempting file '%s'", pid, record.c_str());
    int fd = ::open(record.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (m_debug)
            syslog(LOG_DAEMON | LOG_ERR, "%05d Unable to open '%s' error '%d'", pid, record.c_str(), errno);
        return;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;  // another run has it
    }
    // Records are replaced by renaming a new file into place: the lock
    // counts only if it is on the file that still stands under the name.
    struct stat held {
    }, current{};
    if (fstat(fd, &held) != 0 || stat(record.c_str(), &current) != 0 || held.st_dev != current.st_dev ||
        held.st_ino != current.st_ino) {
        flock(fd, LOCK_UN);
        ::close(fd);
        return;
    }
    if (m_debug)
        syslog(LOG_DAEMON | LOG_INFO, "%05d Exclusive on file '%s'", pid, record.c_str());
    Send(*name);
    if (m_debug)
        syslog(LOG_DAEMON | LOG_INFO, "%05d Exclusively finished file '%s'", pid, record.c_str());
    flock(fd, LOCK_UN);
    ::close(fd);
}

void usage(const char *program)
{
    std::printf("Usage: %s [ -as <name> ] [ -now ] [ -h | --help]\n", program);
    std::fflush(stdout);
}

Args parseArgs(int argc, char **argv)
{
    Args args;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcasecmp(a, "-as") == 0) {
            if (i + 1 >= argc) {
                std::printf("-as requires an argument\n");
                args.valid = false;
                return args;
            }
            args.config = argv[++i];
        } else if (strcasecmp(a, "-now") == 0) {
            args.now = true;
        } else if (strcasecmp(a, "-h") == 0 || strcasecmp(a, "--help") == 0) {
            args.valid = false;
            return args;
        } else if (strcasecmp(a, "-daemon") == 0 || strcasecmp(a, "-service") == 0) {
            if (i + 1 < argc)
                i++;
        } else {
            std::printf("unknown argument \"%s\"\n", a);
            args.valid = false;
            return args;
        }
    }
    return args;
}

}  // namespace redriver
