/* pidfile - the pid file of a daemon, shared by every daemon of the system.
 *
 * A daemon claims its pid file before it takes any socket or port, so that
 * a second copy started by mistake refuses at once instead of taking the
 * first one's socket over.  Promises: a claim is refused while the file
 * names a live process of the same program (the same name in
 * /proc/PID/comm), or while another copy holds the file between its claim
 * and the writing of its pid; a stale file (a dead process, a process of
 * another program, no number) is replaced.  The file is opened without
 * following a symbolic link, and is removed at the end only while it still
 * names the process that removes it.
 * Refuses: nothing silently; every refusal says why (see refusal()). */
#ifndef LOGCLIENT_PIDFILE_H
#define LOGCLIENT_PIDFILE_H

#include <sys/types.h>

#include <string>

namespace logclient {

/* PidFile - one claim on a pid file.  States: unclaimed; claimed (the file
 * is open, locked and empty, held across fork); written or abandoned (the
 * descriptor is closed).  The lock goes with the last copy of the
 * descriptor, so a parent that forks and exits leaves it with the child. */
class PidFile {
public:
    enum class Claim {
        Claimed,   // open, locked, emptied: write the pid next
        Running,   // names a live process of this program: running()
        Starting,  // another process holds the claim right now
        Failed,    // cannot be opened or locked: error()
    };

    explicit PidFile(std::string path);
    ~PidFile();
    PidFile(const PidFile &) = delete;
    PidFile &operator=(const PidFile &) = delete;

    /* claim - check the file and, unless it is refused, take it. */
    Claim claim();
    /* write - the process id and a line feed; closes the descriptor. */
    bool write(pid_t pid);
    /* abandon - remove the claimed file (a start that failed) and close it. */
    void abandon();
    /* release - close this copy of the descriptor, leaving the file (the
     * child of a fork whose parent writes the pid). */
    void release();
    /* refusal - the message for a refused or failed claim by program. */
    std::string refusal(const std::string &program) const;

    const std::string &path() const { return path_; }
    pid_t running() const { return running_; }
    int error() const { return error_; }

private:
    std::string path_;
    int fd_ = -1;
    Claim last_ = Claim::Failed;
    pid_t running_ = 0;
    int error_ = 0;
};

/* same_program_alive - whether pid is a live process of this program. */
bool same_program_alive(pid_t pid);
/* read_pid_file - the process id a pid file names, or 0. */
pid_t read_pid_file(const std::string &path);
/* remove_pid_file - remove path when it names the calling process. */
bool remove_pid_file(const std::string &path);

}  // namespace logclient

#endif
