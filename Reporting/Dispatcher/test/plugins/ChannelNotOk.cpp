/* ChannelNotOk - a test channel that is not ok(): it must get no events
 * and no filter merge, but its shutdown (recorded in $RECORDER_OUT as
 * "notok shutdown") must run. */
#include "ChannelInterface.h"

#include <cstdio>
#include <cstdlib>

using evrep::GW_EVENT;
using evrep::GW_FILTER;

namespace {

class NotOk : public managed::ChannelInterface {
public:
    void report(const GW_EVENT &) override { say("notok report\n"); }
    bool ok() override { return false; }
    std::string &getError() override { return m_error; }
    GW_FILTER getEventFilter() const override
    {
        GW_FILTER f;
        f.m_fSeverity = 0xFF;
        f.m_fAudience = 0xF;
        f.m_eventAlways = {99};
        return f;
    }
    void shutdown() override { say("notok shutdown\n"); }
    void flush() override { say("notok flush\n"); }

private:
    static void say(const char *text)
    {
        const char *path = std::getenv("RECORDER_OUT");
        if (FILE *f = path ? std::fopen(path, "a") : nullptr) {
            std::fputs(text, f);
            std::fclose(f);
        }
    }
    std::string m_error = "not configured";
};

}  // namespace

extern "C" __attribute__((visibility("default"))) managed::ChannelInterface *getInterface()
{
    static NotOk channel;
    return &channel;
}
