/* EventDispatcher - plug-in discovery and loading, fan-out, fault handling. */
#include "EventDispatcher.h"

#include "DispatcherLog.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using evrep::GW_EVENT;
using evrep::GW_FILTER;
using enum evrep::ReportableEvent;

namespace dispatcher {

// Jump target set by setup once per plug-in; fallback_env_valid tells the handler whether the
// target still belongs to a live sigsetjmp frame.
sigjmp_buf fallback_env;
volatile sig_atomic_t fallback_env_valid = 0;
// 0 before setup, 1 while plug-ins load, 2 afterwards; the handler chooses its path by this value.
std::atomic<int> load_state{0};
// Points into the finder's directory entry, so it is valid only until the next findNext.
std::atomic<const char *> loading_name{nullptr};

namespace {

// 1-based position of the channel being called on this thread; 0 outside a fan-out, so a fault
// then is not blamed on a channel.
thread_local int t_currIndex = 0;
thread_local const JumpReportDispatcher *t_fanout = nullptr;
// The disposition replaced by install_segv_handler, restored so that a fault outside any channel
// ends the process the usual way.
struct sigaction orig_segv_handler;

/* known_error - strerror for the errors the messages name, else a fixed text. */
const char *known_error(int e, std::initializer_list<int> known)
{
    // Only the listed errno values get their strerror text; any other value gets the fixed text.
    for (int k : known)
        if (k == e)
            return std::strerror(e);
    return "reason unknown";
}

}  // namespace

/* ---- fan-out ---------------------------------------------------------- */

void JumpReportDispatcher::registerChannel(ChannelInterface &channel, const char *name)
{
    registerReporter(channel, name);
    // currentName reads m_vNames at the same position that t_currIndex gives for this vector, so
    // both must grow in the same order.
    m_vChannels.push_back(&channel);
}

void JumpReportDispatcher::report(const GW_EVENT &event)
{
    // Set before the first call, so a fault inside a channel can be named: a fault in the third
    // channel leaves index 3, and currentName reads m_vNames[2].
    t_fanout = this;
    t_currIndex = 1;
    for (ChannelInterface *channel : m_vChannels) {
        // The flush event reaches each channel's flush() through its ManageableIF base instead of
        // being reported.
        if (event.m_EventID == EVENT_LOG_FLUSH)
            static_cast<ManageableIF *>(channel)->flush();
        else
            channel->report(event);
        ++t_currIndex;
    }
    t_currIndex = 0;
}

int JumpReportDispatcher::current()
{
    return t_currIndex;
}

const char *JumpReportDispatcher::currentName() const
{
    int i = t_currIndex;
    // Index 0 or one beyond the names gives an empty name.
    if (i < 1 || static_cast<std::size_t>(i) > m_vNames.size())
        return "";
    return m_vNames[static_cast<std::size_t>(i - 1)].c_str();
}

/* ---- finder ----------------------------------------------------------- */

bool SelectChannel(const dirent *entry)
{
    // Only the first 7 characters are compared, so any name beginning with "Channel" is taken,
    // whatever follows.
    return entry && std::strncmp(entry->d_name, "Channel", 7) == 0;
}

ChannelFinder::~ChannelFinder()
{
    if (m_pDir)
        closedir(m_pDir);
}

const char *ChannelFinder::findFirst()
{
    const char *dir = std::getenv("BWLIBDIR");
    if (!dir || !*dir) {
        dlog(kAlert, "%s environment variable not set", "BWLIBDIR");
        return nullptr;
    }
    m_szDir = dir;
    // Cleared so the message reports opendir's own error.
    errno = 0;
    m_pDir = opendir(dir);
    if (!m_pDir) {
        dlog(kAlert, "Reporting channels not found: %s",
             known_error(errno, {ENOENT, EACCES, ENOTDIR, EMFILE, ENAMETOOLONG, ELOOP}));
        return nullptr;
    }
    return findNext();
}

const char *ChannelFinder::findNext()
{
    while (m_pDir) {
        // readdir returns null both at the end and on an error; only errno, cleared here, tells
        // the two apart.
        errno = 0;
        struct dirent *entry = readdir(m_pDir);
        if (entry) {
            if (SelectChannel(entry))
                return entry->d_name;
            // Every other entry, including "." and "..", is skipped.
            continue;
        }
        if (errno != 0)
            dlog(kAlert, "finding channels failed: %s", known_error(errno, {ENOENT, EBADF, EOVERFLOW}));
        // Closing at the end makes every later call return null; a name returned earlier is no
        // longer valid after this.
        closedir(m_pDir);
        m_pDir = nullptr;
    }
    return nullptr;
}

/* ---- loader ----------------------------------------------------------- */

ChannelFactory::~ChannelFactory()
{
    // Channels made from these libraries must not be used once the factory is destroyed.
    for (void *handle : m_vHandles)
        dlclose(handle);
}

GetInterfaceFn ChannelFactory::open(const std::string &dir, const char *name)
{
    // The full path: a library of the same name elsewhere on the loader's
    // search path must never run in the dispatcher instead.
    std::string path = dir + "/" + name;
    // RTLD_LOCAL keeps the plug-in's symbols from resolving other libraries' references; RTLD_LAZY
    // defers resolving its functions until they are first called.
    void *handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    void *entry = nullptr;
    if (handle) {
        // Kept even when getInterface is missing, so the library stays open until the destructor.
        m_vHandles.push_back(handle);
        entry = dlsym(handle, "getInterface");
    }
    if (!handle || !entry) {
        const char *why = dlerror();
        // Falls back to a fixed text when dlerror has none.
        dlog(kAlert, "Channel load error: %s on %s", why ? why : "no getInterface", name);
        return nullptr;
    }
    return reinterpret_cast<GetInterfaceFn>(entry);
}

ChannelInterface *ChannelFactory::make(const std::string &dir, const char *name)
{
    GetInterfaceFn getInterface = open(dir, name);
    return enter(getInterface);
}

ChannelInterface *ChannelFactory::enter(GetInterfaceFn getInterface)
{
    // A null function gives a null channel without any call.
    ChannelInterface *channel = getInterface ? getInterface() : nullptr;
    if (channel)
        ManageablesRegistry::registerItem(static_cast<ManageableIF *>(channel));
    return channel;
}

/* ---- dispatcher ------------------------------------------------------- */

EventDispatcher::EventDispatcher() : m_server(AF_INET, SOCK_STREAM, "tcp") {}

void EventDispatcher::setup()
{
    const char *name = m_finder.findFirst();
    // Wires the chain: server, completer, then fan-out; this happens even when no plug-in is
    // found.
    m_completer.setReporter(&m_fanout);
    m_server.setReporter(&m_completer);
    // Set before the first plug-in runs, so a fault from here on jumps back instead of ending the
    // process.
    load_state = 1;
    while (name) {
        loading_name = name;
        // Returns 0 on the first pass and 1 after the handler's siglongjmp, which skips this
        // plug-in; the 1 argument saves the signal mask so the jump restores it.
        if (sigsetjmp(fallback_env, 1) == 0) {
            fallback_env_valid = 1;
            try {
                // Opened first, entered after: nothing with a destructor is
                // alive in this frame while plug-in code runs, since a fault
                // there comes back here by a jump.
                GetInterfaceFn getInterface = m_loader.open(m_finder.directory(), name);
                ChannelInterface *channel = ChannelFactory::enter(getInterface);
                // A channel that is not ok is not registered, and its filter is not merged.
                if (channel && channel->ok()) {
                    m_fanout.registerChannel(*channel, name);
                    GW_FILTER filter = channel->getEventFilter();
                    m_completer.addFilter(filter);
                }
            } catch (...) {
                dlog(kAlert, "Caught exception during channel load %s", name);
            }
        }
        // Cleared on both paths, so a fault after this plug-in never jumps into a frame that has
        // already finished.
        fallback_env_valid = 0;
        name = m_finder.findNext();
    }
    loading_name = nullptr;
    // From here on, any fault is handled as one outside loading.
    load_state = 2;
}

/* ---- faults ----------------------------------------------------------- */

void segvHandler(int)
{
    if (load_state == 1) {
        const char *name = loading_name.load();
        syslog(kCrit, "segv, loading %s", name ? name : "");
        // Cleared before jumping, so a second fault before the next sigsetjmp exits instead.
        if (fallback_env_valid) {
            fallback_env_valid = 0;
            siglongjmp(fallback_env, 1);
        }
        // No live jump target: the default action is restored before exiting with 255.
        signal(SIGSEGV, SIG_DFL);
        _exit(255);
    }
    // t_currIndex is per thread, so a channel is named only when the fault happens on the thread
    // that is running the fan-out.
    if (t_currIndex != 0 && t_fanout) {
        syslog(kCrit, "segv, in channel %s, exiting", t_fanout->currentName());
        _exit(255);
    }
    // The last step markers set by the threads, each null until one is set.
    const char *t = tcontext.load(), *m = mcontext.load(), *b = bcontext.load();
    syslog(kCrit, "segv, not in channel, exiting; %s %s %s", t ? t : "", m ? m : "", b ? b : "");
    // Restores the original disposition and raises again, so the process ends as it would without
    // this handler.
    sigaction(SIGSEGV, &orig_segv_handler, nullptr);
    raise(SIGSEGV);  // delivered at once: the handler runs with SA_NODEFER
    // Reached only if the original disposition returns.
    syslog(kCrit, "segv handler force exit");
    _exit(255);
}

bool install_segv_handler()
{
    struct sigaction sa {};
    sa.sa_handler = segvHandler;
    sigemptyset(&sa.sa_mask);
    // Without SA_NODEFER, SIGSEGV would stay blocked while the handler runs, and the re-raise at
    // its end would not be delivered at once.
    sa.sa_flags = SA_NODEFER;
    // Keeps the previous disposition for the handler's re-raise; false if sigaction fails.
    return sigaction(SIGSEGV, &sa, &orig_segv_handler) == 0;
}

}  // namespace dispatcher
