/* daemon - start-up, standard settings and the listening daemon of the
 * mail-side programs.
 *
 * proxy_init works out the program's name, reads its section of the table
 * and the standard settings, opens logging under that name and, for
 * "-daemon <port>", becomes a listening daemon: a daemon process that keeps
 * "accept-count" listener processes on one TCP port, each forking a serving
 * child per connection (or serving in the listener with "child-limit" 1).
 * A serving process has the client on descriptors 0 and 1; descriptor 2 is
 * /dev/null, so diagnostics never reach the client.
 *
 * Promises: the daemon forks before it starts its own session; groups are
 * set before the group and user ids, each step checked; a reload keeps the
 * old settings when the new table is malformed; the pid file is refused
 * while it names a live daemon of the same program, and removed at the end;
 * a listener never outlives its daemon: when the daemon dies, even by
 * SIGKILL, each listener shuts down as on SIGHUP (one serving a connection
 * gives up the port at once and ends when the connection does).
 * Refuses: malformed standard settings at start-up (status 1, with the
 * setting, the value and the line). */
#ifndef FWALL_DAEMON_H
#define FWALL_DAEMON_H

#include <netinet/in.h>
#include <sys/stat.h>

#include <csignal>

#include "fwall/cfg.h"

namespace fwall {

constexpr int PROXY_PATH_MAX = 4095;
constexpr int TIME_IO_TIMEOUT = -33;
constexpr const char *PROXY_VERSION_TEXT =
    "Brackwell r620 Appliance (R) V2.5 / BW_5_5_HF_3_Linux_20020801_1410";

extern char proxy_name[PROXY_PATH_MAX];
extern cfgrec *proxy_confp;
extern cfgrec *policy_confp;
extern cfgrec *confp;
extern cfgrec *cfg;
extern char proxy_directory[PROXY_PATH_MAX];
extern char proxy_tmpdirectory[PROXY_PATH_MAX];
extern int proxy_rungid;
extern int proxy_runuid;
extern int proxy_timeout;
extern int proxy_child_limit;
extern int proxy_accept_count;
extern int proxy_listen_queue;
extern int proxy_child_nice;
extern struct sockaddr_in proxy_bind;
extern char proxy_hostname[65];
extern const char *gPortName;
extern struct stat lastStat;
extern int new_init_flag;
extern int listenSock;
extern volatile sig_atomic_t do_shutdown;
extern volatile sig_atomic_t proxy_child_count;
extern int patchlevel;

/* proxy_init - start-up; with "-daemon" returns in a serving process. */
int proxy_init(int &argc, char **&argv);
/* proxy_init_no_daemon - the same without entering daemon mode. */
int proxy_init_no_daemon(int &argc, char **&argv);
/* load_config - 0, or 1 when the section is empty or unreadable. */
int load_config();
/* proxy_check_reload - reload when the table file changed. */
void proxy_check_reload();
/* do_daemon - become the daemon; returns in a serving process. */
int do_daemon(const char *port);
/* daemon_again - next connection in child-limit-1 mode; 0 otherwise. */
int daemon_again(int listenSocket);
/* countDead - reap finished connection children. */
void countDead(int block);
/* daemonize - plain background start (fork, then a new session). */
int daemonize();
/* str_to_port - port number or TCP service name; unknown ends the program. */
int str_to_port(const char *text);
bool isalldigits(const char *text);
int mapgid(const char *text);
int mapuid(const char *text);
int do_chdir_gid_uid();
int do_chroot_gid_uid();
/* TimeRead, TimeWrite - one read or write within "timeout" seconds;
 * TIME_IO_TIMEOUT on time-out, -1 on failure. */
int TimeRead(int fd, void *buffer, int length);
int TimeWrite(int fd, const void *bytes, int length);
/* proxy_pid_path - the pid file of a port (below the installation directory). */
char *proxy_pid_path(int port);

}  // namespace fwall

#endif
