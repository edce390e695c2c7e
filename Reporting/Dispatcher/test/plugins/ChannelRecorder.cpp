/* ChannelRecorder - a test channel that appends one line per call to the
 * file named by $RECORDER_OUT: "report <id> <computer> <gmt>", "flush",
 * "shutdown"; event 666 makes it fault.  Its filter: severities detection
 * and critical, audience administrators, always 3 and 5, never 7. */
#include "ChannelInterface.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

using evrep::GW_EVENT;
using evrep::GW_FILTER;

namespace {

class Recorder : public managed::ChannelInterface {
public:
    void report(const GW_EVENT &e) override
    {
        if (e.m_EventID == 666)
            std::raise(SIGSEGV);  // a channel that faults while it works
        line("report %d %s %ld\n", static_cast<int>(e.m_EventID), e.m_CommonContext.getAnsiComputerName("-"),
             static_cast<long>(e.m_CommonContext.m_tmGMT));
    }
    bool ok() override { return true; }
    std::string &getError() override { return m_error; }
    GW_FILTER getEventFilter() const override
    {
        GW_FILTER f;
        f.m_fSeverity = 16 | 128;
        f.m_fAudience = 1;
        f.m_eventAlways = {5, 3};
        f.m_eventNever = {7};
        return f;
    }
    void shutdown() override { line("shutdown\n"); }
    void flush() override { line("flush\n"); }

private:
    template <typename... A>
    void line(const char *format, A... args)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        const char *path = std::getenv("RECORDER_OUT");
        if (!path)
            return;
        if (FILE *f = std::fopen(path, "a")) {
            std::fprintf(f, format, args...);
            std::fclose(f);
        }
    }
    std::mutex m_lock;
    std::string m_error;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) managed::ChannelInterface *getInterface()
{
    static Recorder recorder;
    return &recorder;
}
