/* ProxyGlobals - defaults of the tuning globals. */
#include "ProxyGlobals.h"

namespace zod {

// A nonzero "max-connections" replaces this, capped at MAX_THREADS_LIMIT, and MaxPermThreads is
// then lowered so it never exceeds it.
int16_t MaxThreads = 32;
int16_t MaxFdsPerProcess = 920;
int16_t MaxFdsPerConnection = 2;
int16_t MaxPermThreads = 4;
// A "timeout" of 0 selects this value.
int32_t DefaultTimeout = 7200;
const char *ver_str = "Brackwell r310 Appliance proxy ";
int32_t patchlevel = 0;
int32_t MaxConnsPerWorkerThread = 1;
int32_t MaxIOThreads = 0;
int32_t CfgIOThreads = 0;
SERVICE_TYPE ServiceType = SVC_NONE;

}  // namespace zod
