/* Reporter - the one door through which a program raises events.
 *
 * Every reporting program defines Reporter::makeInstance(), which builds its
 * own AbstractReporter; the library never defines it.  Reporter makes that
 * instance once (on startup() or on the first event), refuses ids outside 1 to
 * EVENT_LAST, stamps the program's subsystem name and version into each event
 * and passes it on under the process-wide instanceLock, so the events of a
 * process reach its reporter one at a time.
 *
 * Also here: the process-wide reporting mode flags that tell a program which
 * kinds of events are wanted at all (0 off, anything else on).
 *
 * Refuses: events after shutdown() (one syslog line each), ids out of range
 * (silently). */
#ifndef EVREP_REPORTER_H
#define EVREP_REPORTER_H

#include <atomic>
#include <mutex>

#include "GWEvent.h"

namespace evrep {

/* AbstractReporter - consumer of events. */
class AbstractReporter {
public:
    virtual void report(const GW_EVENT &event) = 0;
    virtual ~AbstractReporter() = default;
};

/* Reporter - static front end; an object of the class is never made. */
class Reporter {
public:
    enum State { STATE_NONE = 0, STATE_ON_DEMAND = 1, STATE_STARTED = 2, STATE_SHUT_DOWN = 3 };

    Reporter() = delete;
    Reporter(const Reporter &) = delete;
    Reporter &operator=(const Reporter &) = delete;

    /* makeInstance - defined by each program: build and start its reporter.
     * Called under instanceLock; null means "none yet". */
    static AbstractReporter *makeInstance();
    /* startup - make the instance now when there is none. */
    static void startup();
    /* shutdown - delete the instance; later events are dropped. */
    static void shutdown();
    /* reportEvent - stamp and pass the event to the instance. */
    static void reportEvent(GW_EVENT &context);
    /* createEvent - build an event of the given kind from a few values;
     * location (the reporting function) goes into EPROP_CODE_LOCATION,
     * virusName becomes the scan rule of a scan event. */
    static GW_EVENT createEvent(GW_EVENT::GW_UNION_DISCRIMINANT context, unsigned int severity,
                                unsigned int audience, ReportableEvent eventId, Reason reason,
                                const char *location, const char *virusName);
    /* InitLock - nothing to do: the lock is ready before any code runs. */
    static void InitLock() {}
    /* state - the reporting state. */
    static State state() { return c_State.load(); }

    static char c_szSubSystemName[128];
    static char c_szSubSystemVersion[128];

private:
    static std::atomic<AbstractReporter *> c_pInstance;
    static std::mutex instanceLock;
    static int lockInit;
    static std::atomic<State> c_State;
};

/* Reporting mode flags: process-wide, all start at 0.  Written by the
 * thread that (re)reads the configuration while worker threads test them,
 * so each is atomic. */
extern std::atomic<int> ErrorMode;
extern std::atomic<int> DetectionMode;
extern std::atomic<int> TraceMode;
extern std::atomic<int> StatsMode;
extern std::atomic<int> DetailMode;
extern std::atomic<int> DebugMode;
extern std::atomic<int> ReportingMode;
extern std::atomic<int> ReportingIsOk;

}  // namespace evrep

#endif
