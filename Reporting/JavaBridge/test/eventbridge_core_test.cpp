// The bridge's events and handles without a JVM: what AddEvent builds,
// properties replaced, handles checked and removed once, and many threads
// at once.  The JNI side is driven from Java by tests/e2e.
#include "EventBridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using evrep::AbstractReporter;
using evrep::GW_EVENT;
using evrep::PropEnum;

using eventbridge::Bridge;

namespace {

std::string prop(const GW_EVENT &e, int id)
{
    char buf[256];
    if (!e.m_PropertyBag.Get(static_cast<PropEnum>(id), buf, sizeof buf, "<none>"))
        return "<none>";
    return buf;
}

// A sender that keeps property 9 of each reported event, so a test can count what SendEvent passed
// on; the lock guards seen against concurrent reports.
class Recorder : public AbstractReporter {
public:
    void report(const GW_EVENT &e) override
    {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back(prop(e, 9));
    }
    std::mutex lock;
    std::vector<std::string> seen;
};

}  // namespace

TEST(eventbridge, add_event_builds_a_management_event)
{
    // The bridge is one per process and shared by every test here; each test removes the events it
    // adds, so the table is empty again by the final handle count.
    Bridge &b = Bridge::instance();
    int32_t h = b.AddEvent(18100, 1, 16, 0);
    ASSERT_NE(h, 0);
    std::unique_ptr<GW_EVENT> e = b.RemoveEvent(h);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->m_iUnionDiscriminant, GW_EVENT::MANAGEMENT_CONTEXT);
    ASSERT_TRUE(e->getManagementContext());
    EXPECT_EQ(e->getManagementContext()->m_iReasonID, 0);
    EXPECT_EQ(e->m_EventID, 18100);
    EXPECT_EQ(e->m_intendedAudience, 1);
    EXPECT_EQ(e->m_EventContext.m_Severity, 16u);
    EXPECT_STREQ(e->m_EventContext.getAnsiSubSystemName(""), "UI");
    EXPECT_STREQ(e->m_EventContext.getAnsiSubSystemVersion(""), "1.0");
    // Fields that AddEvent does not set keep their defaults: the version, the time and the
    // computer name are left for the dispatcher to fill in.
    EXPECT_EQ(e->m_iStructVersion, 0);
    EXPECT_EQ(e->m_CommonContext.m_tmGMT, 0);
    EXPECT_STREQ(e->m_CommonContext.getAnsiComputerName(""), "");
}

TEST(eventbridge, handles_are_checked_and_removed_once)
{
    Bridge &b = Bridge::instance();
    int32_t h = b.AddEvent(500, 1, 8, 3);
    EXPECT_EQ(b.AddProperty(h, 9, "first"), 0);
    EXPECT_EQ(b.AddProperty(h, 9, "second"), 0);
    EXPECT_EQ(b.AddProperty(0, 9, "nothing"), 0);       // handle 0: nothing happens
    EXPECT_EQ(b.AddProperty(h + 1000, 9, "stray"), 1);  // never given out
    std::unique_ptr<GW_EVENT> e = b.RemoveEvent(h);
    ASSERT_TRUE(e);
    EXPECT_EQ(prop(*e, 9), "second");
    EXPECT_EQ(e->m_PropertyBag.Find(static_cast<PropEnum>(9)) != nullptr, true);
    // A stale handle finds nothing: no second send, no second free.
    EXPECT_FALSE(b.RemoveEvent(h));
    EXPECT_EQ(b.AddProperty(h, 9, "late"), 1);
    EXPECT_FALSE(b.RemoveEvent(0));
    // Handles are not reused while the count goes on.
    int32_t next = b.AddEvent(500, 1, 8, 3);
    // m_last only counts up, so the next handle differs from h until the count wraps past the
    // int32 maximum.
    EXPECT_NE(next, h);
    EXPECT_TRUE(b.RemoveEvent(next));
}

TEST(eventbridge, many_threads_each_send_their_events_once)
{
    Bridge &b = Bridge::instance();
    auto recorder = std::make_unique<Recorder>();
    Recorder *seen = recorder.get();
    // The recorder replaces whatever sender the bridge held; close at the end drops it again.
    b.open(std::move(recorder));
    const int threads = 8, each = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&b, t] {
            for (int i = 0; i < each; ++i) {
                int32_t h = b.AddEvent(18100, 1, 16, 0);
                std::string mine = std::to_string(t) + "/" + std::to_string(i);
                b.AddProperty(h, 9, mine.c_str());
                if (std::unique_ptr<GW_EVENT> e = b.RemoveEvent(h))
                    b.SendEvent(*e);
                b.RemoveEvent(h);  // a repeated report
            }
        });
    for (std::thread &w : workers)
        w.join();
    std::set<std::string> unique(seen->seen.begin(), seen->seen.end());
    // Each string t/i is distinct, so 8 × 300 = 2400 entries holding 2400 distinct values mean
    // every event was sent exactly once.
    EXPECT_EQ(seen->seen.size(), static_cast<std::size_t>(threads * each));
    EXPECT_EQ(unique.size(), seen->seen.size());
    // Every handle was taken out by its first RemoveEvent, so none is left behind in the table.
    EXPECT_EQ(b.handles().size(), 0u);
    b.close();
}
