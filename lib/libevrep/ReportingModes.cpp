/* ReportingModes - the process-wide reporting mode flags.
 *
 * Kept apart from Reporter so that code which only reads the flags does not
 * need the program's makeInstance.  All start at 0 (off). */
#include "Reporter.h"

int ErrorMode = 0;
int DetectionMode = 0;
int TraceMode = 0;
int StatsMode = 0;
int DetailMode = 0;
int DebugMode = 0;
int ReportingMode = 0;
int ReportingIsOk = 0;
