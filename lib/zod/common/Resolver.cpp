/* Resolver - GetHostByName and GetHostByAddr over gethostbyname_r and
 * gethostbyaddr_r; no lock is needed since the calls are reentrant.  A name
 * or address that does not resolve is reported as a look-up failure
 * (10503; 10504 when even the largest buffer was too small), not as an
 * authentication error: nobody's credentials were involved. */
#include "Resolver.h"

#include "CoreEvents.h"
#include "MTSafe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>

using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

/* GetHostByName - look up name; grow the buffer while the result is ERANGE. */
struct hostent *GetHostByName(const char *name, void **buffer)
{
    if (buffer)
        *buffer = nullptr;
    if (!name || !buffer)
        return nullptr;
    time_t started = time(nullptr);
    auto *entry = static_cast<struct hostent *>(calloc(1, sizeof(struct hostent)));
    size_t size = 1024;
    char *buf = static_cast<char *>(malloc(size));
    if (!entry || !buf) {
        free(entry);
        free(buf);
        return nullptr;
    }
    struct hostent *found = nullptr;
    int herr = 0;
    int rc = gethostbyname_r(name, entry, buf, size, &found, &herr);
    while (!found && rc == ERANGE && size < 16384) {
        char *bigger = static_cast<char *>(realloc(buf, size * 2));
        if (!bigger)
            break;
        buf = bigger;
        size *= 2;
        rc = gethostbyname_r(name, entry, buf, size, &found, &herr);
    }
    if (found) {
        *buffer = buf;
        return entry;
    }
    if (ErrorMode) {
        if (rc == ERANGE)
            RaiseMgmtEvent(EVENT_SVC_LOOKUP_ERROR, GW_WARNING, AUD_MAINT, Reason_BufferOverflow,
                           "GetHostByName", {{EPROP_HOST, name}});
        else
            RaiseMgmtEvent(EVENT_SVC_LOOKUP_FAILED, GW_WARNING, AUD_MAINT, Reason_NotFound, "GetHostByName",
                           {{EPROP_HOST, name},
                            {EPROP_ERROR_CODE, herr},
                            {EPROP_DELTA, static_cast<long>(time(nullptr) - started)}});
    }
    free(entry);
    free(buf);
    return nullptr;
}

/* GetHostByAddr - reverse look-up of an IPv4 address with a 1024-byte buffer. */
struct hostent *GetHostByAddr(const char *addr, void **buffer)
{
    if (buffer)
        *buffer = nullptr;
    if (!addr || !buffer)
        return nullptr;
    time_t started = time(nullptr);
    auto *entry = static_cast<struct hostent *>(calloc(1, sizeof(struct hostent)));
    char *buf = static_cast<char *>(malloc(1024));
    if (!entry || !buf) {
        free(entry);
        free(buf);
        return nullptr;
    }
    struct hostent *found = nullptr;
    int herr = 0;
    int rc = gethostbyaddr_r(addr, 4, AF_INET, entry, buf, 1024, &found, &herr);
    if (found) {
        *buffer = buf;
        return entry;
    }
    if (ErrorMode) {
        struct in_addr in;
        memcpy(&in, addr, 4);
        const char *text = MTSafe::Current()->SAFE_inet_ntoa(in);
        if (rc == ERANGE)
            RaiseMgmtEvent(EVENT_SVC_LOOKUP_ERROR, GW_WARNING, AUD_MAINT, Reason_BufferOverflow,
                           "GetHostByAddr", {{EPROP_HOST, text}, {EPROP_ERROR_CODE, rc}});
        else
            RaiseMgmtEvent(EVENT_SVC_LOOKUP_FAILED, GW_WARNING, AUD_MAINT, Reason_NotFound, "GetHostByAddr",
                           {{EPROP_HOST, text},
                            {EPROP_ERROR_CODE, herr},
                            {EPROP_DELTA, static_cast<long>(time(nullptr) - started)}});
    }
    free(entry);
    free(buf);
    return nullptr;
}

}  // namespace zod
