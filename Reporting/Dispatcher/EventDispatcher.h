/* EventDispatcher - the dispatcher's parts wired together: the server
 * receives frames, the completer stamps each event, the fan-out hands it to
 * every channel in load order.  Channels are the plug-ins whose file names
 * begin with "Channel" in $BWLIBDIR, opened by their full path (never by a
 * bare name that the loader's search path could resolve elsewhere).
 *
 * A fault while a plug-in loads skips that plug-in; a fault anywhere else
 * ends the process, naming the channel being called or the last marked
 * steps of the threads. */
#ifndef DISPATCHER_EVENTDISPATCHER_H
#define DISPATCHER_EVENTDISPATCHER_H

#include "EventCompleter.h"
#include "IPCServer.h"
#include "ReporterChain.h"

#include <dirent.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <string>
#include <vector>

namespace dispatcher {

/* JumpReportDispatcher - the fan-out to the channels.  The index of the
 * channel being called is kept per thread (the idle flush runs on the main
 * thread while events run on the dispatcher thread). */
class JumpReportDispatcher : public evrep::ReportDispatcher {
public:
    /* registerChannel - append a channel under its name. */
    void registerChannel(ChannelInterface &channel, const char *name);
    /* report - every channel's report(), or flush() for event 16509. */
    void report(const evrep::GW_EVENT &event) override;
    /* current / currentName - the calling thread's channel being called. */
    static int current();
    const char *currentName() const;
    std::size_t count() const { return m_vChannels.size(); }

private:
    std::vector<ChannelInterface *> m_vChannels;
};

/* ChannelFinder - the plug-in entries of the channel directory. */
class ChannelFinder {
public:
    ChannelFinder() = default;
    ~ChannelFinder();
    ChannelFinder(const ChannelFinder &) = delete;
    ChannelFinder &operator=(const ChannelFinder &) = delete;

    const char *findFirst();
    const char *findNext();
    const std::string &directory() const { return m_szDir; }

private:
    DIR *m_pDir = nullptr;
    std::string m_szDir;
};

/* SelectChannel - whether a directory entry's name begins with "Channel". */
bool SelectChannel(const dirent *entry);

/* ChannelFactory - the opened plug-in libraries, closed at the end. */
class ChannelFactory {
public:
    ChannelFactory() = default;
    ~ChannelFactory();
    ChannelFactory(const ChannelFactory &) = delete;
    ChannelFactory &operator=(const ChannelFactory &) = delete;

    /* open - open dir/name (kept open) and find getInterface; null on failure. */
    GetInterfaceFn open(const std::string &dir, const char *name);
    /* enter - call getInterface and register the channel it returns. */
    static ChannelInterface *enter(GetInterfaceFn getInterface);
    /* make - open and enter: the plug-in's channel, or null. */
    ChannelInterface *make(const std::string &dir, const char *name);

private:
    std::vector<void *> m_vHandles;
};

class EventDispatcher : public evrep::AbstractReporter {
public:
    EventDispatcher();
    ~EventDispatcher() override = default;
    EventDispatcher(const EventDispatcher &) = delete;
    EventDispatcher &operator=(const EventDispatcher &) = delete;

    void report(const evrep::GW_EVENT &event) override { m_completer.report(event); }
    JumpReportDispatcher &getDispatcher() { return m_fanout; }
    EventCompleter &completer() { return m_completer; }
    CIPCServer &server() { return m_server; }

    /* setup - wire the parts and load the plug-ins. */
    void setup();
    /* run - serve until shutdown. */
    int run() { return m_server.Run(); }

private:
    JumpReportDispatcher m_fanout;
    EventCompleter m_completer;
    ChannelFactory m_loader;
    ChannelFinder m_finder;
    CIPCServer m_server;
};

/* Process-wide state of plug-in loading, read by the fault handler. */
extern sigjmp_buf fallback_env;
extern volatile sig_atomic_t fallback_env_valid;
extern std::atomic<int> load_state;
extern std::atomic<const char *> loading_name;

/* segvHandler - the SIGSEGV handler (see the module comment). */
void segvHandler(int);
/* install_segv_handler - install it, keeping the previous disposition. */
bool install_segv_handler();

}  // namespace dispatcher

#endif
