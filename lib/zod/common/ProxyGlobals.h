/* ProxyGlobals - the framework's tuning globals.
 *
 * A protocol program may overwrite them in main before it constructs its
 * proxy object; the standard configuration adjusts some from the table.
 * They are set on the main thread before any other thread exists and only
 * read afterwards. */
#ifndef ZOD_PROXYGLOBALS_H
#define ZOD_PROXYGLOBALS_H

#include <cstdint>

namespace zod {

/* SERVICE_TYPE - the kind of service a proxy offers. */
enum SERVICE_TYPE : int32_t {
    SVC_NONE = 0,
    SVC_TCP = 1,
    SVC_UDP = 2,
    SVC_DPF = 3,
    SVC_TCP_DPF = 4,
    SVC_UDP_DPF = 5
};

extern int16_t MaxThreads;                   /* worker threads per service child (32, at most 200) */
extern int16_t MaxFdsPerProcess;             /* descriptor budget of one process (920) */
extern int16_t MaxFdsPerConnection;          /* descriptors one connection uses (2) */
extern int16_t MaxPermThreads;               /* permanent worker threads (4) */
extern int32_t DefaultTimeout;               /* "timeout" when absent or 0 (7200 s) */
constexpr int32_t DefaultHeaderTimeout = 30; /* "header-timeout" when absent */
constexpr int32_t MaxHeaderTimeout = 3600;   /* its largest value */
extern const char *ver_str;                  /* the program's version banner */
extern int32_t patchlevel;                   /* printed after the banner (0) */
extern int32_t MaxConnsPerWorkerThread;      /* connections per worker thread (1) */
extern int32_t MaxIOThreads;                 /* bound of asynchronous-I/O threads (0) */
extern int32_t CfgIOThreads;                 /* asked for by "iothread-count" (0) */
extern SERVICE_TYPE ServiceType;             /* set by main; SVC_NONE until then */

/* MAX_THREADS_LIMIT - the cap of "max-connections". */
constexpr int16_t MAX_THREADS_LIMIT = 200;

/* IsUDPService - whether port names are looked up as UDP services. */
inline bool IsUDPService()
{
    return ServiceType == SVC_UDP || ServiceType == SVC_UDP_DPF;
}

}  // namespace zod

#endif
