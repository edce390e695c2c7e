/* ReportingModes - the process-wide reporting mode flags.
 *
 * Kept apart from Reporter so that code which only reads the flags does not
 * need the program's makeInstance.  All start at 0 (off).  They are atomic:
 * a configuration update writes them under its lock while worker threads
 * read them without one. */
#include "Reporter.h"

namespace evrep {

std::atomic<int> ErrorMode{0};
std::atomic<int> DetectionMode{0};
std::atomic<int> TraceMode{0};
std::atomic<int> StatsMode{0};
std::atomic<int> DetailMode{0};
std::atomic<int> DebugMode{0};
std::atomic<int> ReportingMode{0};
std::atomic<int> ReportingIsOk{0};

}  // namespace evrep
