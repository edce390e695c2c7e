/* WebrelayRunner - the proxy process around the sessions.
 *
 * Promises: start-up failures (bad options, a configuration error, no
 * listening socket) end with a message on standard error and status 1
 * before the process detaches; without "-debug" the process detaches
 * (fork, setsid, descriptors 0-2 on /dev/null); SIGTERM and SIGINT end the
 * accept loop through a self-pipe; waits use poll.  A session that throws
 * is ended alone; the process keeps serving. */
#include "WebrelayRunner.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Connection.h"
#include "FWExceptions.h"
#include "ProxyCommon.h"
#include "ServiceLoop.h"
#include "TCPStream.h"

namespace {

int stopPipe[2] = {-1, -1};

/* on_stop - SIGTERM/SIGINT: wake the accept loop. */
void on_stop(int)
{
    char c = 1;
    ssize_t n = write(stopPipe[1], &c, 1);
    (void)n;
}

/* open_listener - a listening socket on one binding; -1 on failure. */
int open_listener(const sockaddr_in &addr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* serve - one accepted socket through a session of its own. */
void serve(int fd, int listener)
{
    Connection *conn = nullptr;
    try {
        conn = CreateNewConnection(SVC_TCP);
    } catch (...) {
        conn = nullptr;
    }
    if (!conn) {
        close(fd);
        return;
    }
    auto *stream = new TCPStream(fd);
    stream->SetConnection(conn);
    conn->SetSrcStream(stream);
    sockaddr_in name{};
    socklen_t len = sizeof name;
    if (getsockname(listener, reinterpret_cast<sockaddr *>(&name), &len) == 0)
        conn->SetSockName(name);
    conn->SetTopLevel(true);
    std::thread([conn] {
        try {
            if (conn->Start() != 0)
                delete conn;
        } catch (ZOD_FWException &e) {
            e.LogException();
            delete conn;
        } catch (...) {
            delete conn;
        }
    }).detach();
}

}  // namespace

/* RunWebrelay - start up, detach, accept until told to stop. */
int RunWebrelay(ProxyCommon &proxy, int argc, char **argv)
{
    bool foreground = false;
    for (int i = 0; i < argc; ++i) {
        proxy.ProxyArgs.emplace_back(argv[i]);
        if (i > 0 && strcmp(argv[i], "-debug") == 0)
            foreground = true;
    }
    if (proxy.ProcessArgs() != 0) {
        fprintf(stderr, "%s: bad command line\n", argv[0]);
        return 1;
    }
    if (proxy.ConfigureProxy() != 0) {
        fprintf(stderr, "%s: configuration failed; see the log for the setting\n", argv[0]);
        return 1;
    }
    try {
        proxy.LoadSvcBindings();
    } catch (ZOD_FWException &e) {
        e.LogException();
        fprintf(stderr, "%s: bad service binding\n", argv[0]);
        return 1;
    }
    std::vector<int> listeners;
    for (sockaddr_in *b : *ProxyCommon::GetSvcBindings()) {
        int fd = open_listener(*b);
        if (fd < 0) {
            fprintf(stderr, "%s: cannot listen on port %d: %s\n", argv[0], ntohs(b->sin_port), strerror(errno));
            return 1;
        }
        listeners.push_back(fd);
    }
    if (listeners.empty()) {
        fprintf(stderr, "%s: no port to listen on (bind-port or -port)\n", argv[0]);
        return 1;
    }
    if (!foreground) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 1;
        }
        if (pid > 0)
            _exit(0);
        setsid();
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2)
                close(null);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(stopPipe, O_CLOEXEC) != 0)
        return 1;
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    ProxyCommon::CreateLogObject();

    std::vector<pollfd> fds;
    for (int fd : listeners)
        fds.push_back({fd, POLLIN, 0});
    fds.push_back({stopPipe[0], POLLIN, 0});
    for (;;) {
        int n = poll(fds.data(), fds.size(), -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (fds.back().revents & POLLIN))
            break;
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                serve(c, fds[i].fd);
        }
    }
    for (int fd : listeners)
        close(fd);
    return 0;
}
