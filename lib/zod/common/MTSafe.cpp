/* MTSafe - thread-safe wrappers of the non-reentrant C library calls.
 *
 * Each wrapper holds the lock of its family only for the library call and
 * the copy.  Service and protocol look-ups share one static result per
 * family in the C library, so every service call takes GetServByLock and
 * every protocol call GetProtoByLock; host calls take GetHostByLock and the
 * dotted-address conversions InetNtoaLock. */
#include "MTSafe.h"

#include "CoreEvents.h"
#include "LibCopies.h"
#include "PthreadAPI.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

unsigned int MTSafeKey = 0;

std::mutex InetNtoaLock, InetNtoa_RLock, StrtokLock, Strtok_RLock, GetHostByLock, GetServByNameLock,
    GetServByPortLock, GetServByLock, GetProtoByNameLock, GetProtoByNumberLock, GetProtoByLock, GetPwNamLock,
    GetGrNamLock;

namespace {

std::once_flag key_once;

/* dotted - an IPv4 address of a look-up argument as text, for events. */
std::string dotted(const char *addr, int len, int type)
{
    char buf[INET6_ADDRSTRLEN] = "";
    if (addr && ((type == AF_INET && len == 4) || (type == AF_INET6 && len == 16)))
        inet_ntop(type, addr, buf, sizeof buf);
    return buf;
}

/* lookup_event - the look-up failure event of the wrappers: the call's
 * name, then the look-up's own properties. */
void lookup_event(const char *call, const char *where, std::initializer_list<EventProp> more)
{
    if (!ErrorMode)
        return;
    try {
        std::vector<EventProp> props{{EPROP_ATTRIBUTE, call}};
        props.insert(props.end(), more);
        RaiseMgmtEvent(EVENT_SVC_LOOKUP_ERROR, GW_WARNING, AUD_MAINT, Reason_Unknown, where, props);
    } catch (...) {
        /* No memory for the properties: the look-up's answer still stands. */
    }
}

/* name_event - the unknown user or group event. */
void name_event(const char *where, const char *name)
{
    if (ErrorMode)
        RaiseMgmtEvent(EVENT_CONFIG_BADCONFIG, GW_WARNING, AUD_MAINT, Reason_BadValue, where,
                       {{EPROP_ATTRIBUTE, "User name"}, {EPROP_IDENTITY, name}});
}

/* HolderOwner - frees a holder made for a thread that had none. */
thread_local std::unique_ptr<MTSafe> fallback_holder;

}  // namespace

/* EnsureMTSafeKey - create the key once for the process. */
unsigned int EnsureMTSafeKey()
{
    std::call_once(key_once, [] { PthreadKeyCreate(&MTSafeKey); });
    return MTSafeKey;
}

MTSafe::MTSafe()
    : InetNtoaData(nullptr), StrtokLastPtr(nullptr), GetHostByAddrStruct(nullptr),
      GetHostByNameStruct(nullptr), GetServByNameStruct(nullptr), GetServByPortStruct(nullptr),
      GetProtoByNameStruct(nullptr), GetProtoByNumberStruct(nullptr), GetPwNamStruct(nullptr),
      GetGrNamStruct(nullptr), safeActiveLogContext(nullptr)
{}

MTSafe::~MTSafe()
{
    free(InetNtoaData);
    FreePasswdStruct(GetPwNamStruct);
    FreeGroupStruct(GetGrNamStruct);
    FreeHostEnt(GetHostByAddrStruct);
    FreeHostEnt(GetHostByNameStruct);
    FreeServEnt(GetServByNameStruct);
    FreeServEnt(GetServByPortStruct);
    FreeProtoEnt(GetProtoByNameStruct);
    FreeProtoEnt(GetProtoByNumberStruct);
}

/* MTSafe::Bound - the holder bound to the calling thread, or null. */
MTSafe *MTSafe::Bound()
{
    return static_cast<MTSafe *>(PthreadGetSpecific(EnsureMTSafeKey()));
}

/* MTSafe::Current - the bound holder, or one made for this thread alone. */
MTSafe *MTSafe::Current()
{
    if (MTSafe *m = Bound())
        return m;
    fallback_holder = std::make_unique<MTSafe>();
    PthreadSetSpecific(MTSafeKey, fallback_holder.get());
    return fallback_holder.get();
}

/* MTSafe::SAFE_inet_ntoa - this thread's copy of the dotted address. */
char *MTSafe::SAFE_inet_ntoa(struct in_addr in)
{
    std::lock_guard g(InetNtoaLock);
    free(InetNtoaData);
    InetNtoaData = strdup(inet_ntoa(in));
    return InetNtoaData;
}

/* MTSafe::SAFE_inet_ntoa_r - the dotted address in the caller's buffer. */
char *MTSafe::SAFE_inet_ntoa_r(struct in_addr in, char *buf, int len)
{
    if (!buf || len <= 0)
        return nullptr;
    std::lock_guard g(InetNtoaLock);
    const char *text = inet_ntoa(in);
    if (!text)
        return nullptr;
    strncpy(buf, text, static_cast<size_t>(len));
    buf[len - 1] = '\0';
    return buf;
}

/* MTSafe::Tokenize - strtok with the position kept in this holder. */
char *MTSafe::Tokenize(char *szStr, const char *szSeparators)
{
    char *p = szStr ? szStr : StrtokLastPtr;
    if (!p)
        return nullptr;
    p += strspn(p, szSeparators);
    if (*p == '\0') {
        StrtokLastPtr = nullptr;
        return nullptr;
    }
    char *token = p;
    p += strcspn(p, szSeparators);
    if (*p == '\0') {
        StrtokLastPtr = nullptr;
    } else {
        *p = '\0';
        StrtokLastPtr = p + 1;
    }
    return token;
}

/* MTSafe::SAFE_strtok - strtok whose position belongs to this thread. */
char *MTSafe::SAFE_strtok(char *szStr, const char *szSeparators)
{
    std::lock_guard g(StrtokLock);
    return Tokenize(szStr, szSeparators);
}

/* MTSafe::SAFE_strtok_r - the same, with the token also stored for the caller. */
char *MTSafe::SAFE_strtok_r(char *szStr, const char *szSeparators, char **szToken)
{
    std::lock_guard g(Strtok_RLock);
    char *token = Tokenize(szStr, szSeparators);
    if (szToken)
        *szToken = token;
    return token;
}

/* MTSafe::SAFE_gethostbyaddr - this thread's copy of a reverse look-up. */
struct hostent *MTSafe::SAFE_gethostbyaddr(const char *addr, int len, int type)
{
    int err = 0;
    {
        std::lock_guard g(GetHostByLock);
        FreeHostEnt(GetHostByAddrStruct);
        GetHostByAddrStruct = nullptr;
        struct hostent *h = addr ? gethostbyaddr(addr, static_cast<socklen_t>(len), type) : nullptr;
        if (h)
            GetHostByAddrStruct = CopyHostEnt(h);
        err = h_errno;
    }
    if (!GetHostByAddrStruct)
        lookup_event("gethostbyaddr", "MTSafe::SAFE_gethostbyaddr",
                     {{EPROP_HOST, dotted(addr, len, type)}, {EPROP_ERROR_CODE, err}});
    return GetHostByAddrStruct;
}

/* MTSafe::SAFE_gethostbyname - this thread's copy of a forward look-up. */
struct hostent *MTSafe::SAFE_gethostbyname(const char *name)
{
    int err = 0;
    {
        std::lock_guard g(GetHostByLock);
        FreeHostEnt(GetHostByNameStruct);
        GetHostByNameStruct = nullptr;
        struct hostent *h = name ? gethostbyname(name) : nullptr;
        if (h)
            GetHostByNameStruct = CopyHostEnt(h);
        err = h_errno;
    }
    if (!GetHostByNameStruct)
        lookup_event("gethostbyname", "MTSafe::SAFE_gethostbyname",
                     {{EPROP_HOST, name}, {EPROP_ERROR_CODE, err}});
    return GetHostByNameStruct;
}

/* MTSafe::SAFE_getservbyname - this thread's copy of a service by name. */
struct servent *MTSafe::SAFE_getservbyname(const char *name, const char *proto)
{
    {
        std::lock_guard g(GetServByLock);
        FreeServEnt(GetServByNameStruct);
        GetServByNameStruct = nullptr;
        struct servent *s = name ? getservbyname(name, proto) : nullptr;
        if (s)
            GetServByNameStruct = CopyServEnt(s);
    }
    if (!GetServByNameStruct)
        lookup_event("getservbyname", "MTSafe::SAFE_getservbyname",
                     {{EPROP_HOST, name}, {EPROP_NOPROPERTY, proto}});
    return GetServByNameStruct;
}

/* MTSafe::SAFE_getservbyport - this thread's copy of a service by port. */
struct servent *MTSafe::SAFE_getservbyport(int port, const char *proto)
{
    {
        std::lock_guard g(GetServByLock);
        FreeServEnt(GetServByPortStruct);
        GetServByPortStruct = nullptr;
        struct servent *s = getservbyport(port, proto);
        if (s)
            GetServByPortStruct = CopyServEnt(s);
    }
    if (!GetServByPortStruct)
        lookup_event("getservbyport", "MTSafe::SAFE_getservbyport",
                     {{EPROP_PORT, port}, {EPROP_NOPROPERTY, proto}});
    return GetServByPortStruct;
}

/* MTSafe::SAFE_getprotobyname - this thread's copy of a protocol by name. */
struct protoent *MTSafe::SAFE_getprotobyname(const char *name)
{
    {
        std::lock_guard g(GetProtoByLock);
        FreeProtoEnt(GetProtoByNameStruct);
        GetProtoByNameStruct = nullptr;
        struct protoent *p = name ? getprotobyname(name) : nullptr;
        if (p)
            GetProtoByNameStruct = CopyProtoEnt(p);
    }
    if (!GetProtoByNameStruct)
        lookup_event("getprotobyname", "MTSafe::SAFE_getprotobyname", {{EPROP_IDENTITY, name}});
    return GetProtoByNameStruct;
}

/* MTSafe::SAFE_getprotobynumber - this thread's copy of a protocol by number. */
struct protoent *MTSafe::SAFE_getprotobynumber(int number)
{
    {
        std::lock_guard g(GetProtoByLock);
        FreeProtoEnt(GetProtoByNumberStruct);
        GetProtoByNumberStruct = nullptr;
        struct protoent *p = getprotobynumber(number);
        if (p)
            GetProtoByNumberStruct = CopyProtoEnt(p);
    }
    if (!GetProtoByNumberStruct)
        lookup_event("getprotobynumber", "MTSafe::SAFE_getprotobynumber", {{EPROP_IDENTITY, number}});
    return GetProtoByNumberStruct;
}

/* MTSafe::SAFE_getpwnam - this thread's copy of a password entry. */
struct passwd *MTSafe::SAFE_getpwnam(const char *name)
{
    {
        std::lock_guard g(GetPwNamLock);
        FreePasswdStruct(GetPwNamStruct);
        GetPwNamStruct = nullptr;
        struct passwd *p = name ? getpwnam(name) : nullptr;
        if (p)
            GetPwNamStruct = CopyPasswdStruct(p);
    }
    if (!GetPwNamStruct)
        name_event("MTSafe::SAFE_getpwnam", name);
    return GetPwNamStruct;
}

/* MTSafe::SAFE_getgrnam - this thread's copy of a group entry. */
struct group *MTSafe::SAFE_getgrnam(const char *name)
{
    {
        std::lock_guard g(GetGrNamLock);
        FreeGroupStruct(GetGrNamStruct);
        GetGrNamStruct = nullptr;
        struct group *gr = name ? getgrnam(name) : nullptr;
        if (gr)
            GetGrNamStruct = CopyGroupStruct(gr);
    }
    if (!GetGrNamStruct)
        name_event("MTSafe::SAFE_getgrnam", name);
    return GetGrNamStruct;
}

/* MTSafe::SAFE_gethostbyaddr_r - a reverse look-up into the caller's buffer. */
struct hostent *MTSafe::SAFE_gethostbyaddr_r(const char *addr, int len, int type, struct hostent *result,
                                             char *buf, int buflen, int *h_errnop)
{
    std::lock_guard g(GetHostByLock);
    struct hostent *h = addr ? gethostbyaddr(addr, static_cast<socklen_t>(len), type) : nullptr;
    if (!h) {
        if (h_errnop)
            *h_errnop = h_errno;
        return nullptr;
    }
    return StoreHostentData(h, result, buf, buflen, h_errnop);
}

/* MTSafe::SAFE_gethostbyname_r - a forward look-up into the caller's buffer. */
struct hostent *MTSafe::SAFE_gethostbyname_r(const char *name, struct hostent *result, char *buf, int buflen,
                                             int *h_errnop)
{
    std::lock_guard g(GetHostByLock);
    struct hostent *h = name ? gethostbyname(name) : nullptr;
    if (!h) {
        if (h_errnop)
            *h_errnop = h_errno;
        return nullptr;
    }
    return StoreHostentData(h, result, buf, buflen, h_errnop);
}

/* MTSafe::SAFE_getservbyname_r - a service by name into the caller's buffer. */
struct servent *MTSafe::SAFE_getservbyname_r(const char *name, const char *proto, struct servent *result,
                                             char *buf, int buflen)
{
    std::lock_guard g(GetServByLock);
    struct servent *s = name ? getservbyname(name, proto) : nullptr;
    return s ? StoreServentData(s, result, buf, buflen) : nullptr;
}

/* MTSafe::SAFE_getservbyport_r - a service by port into the caller's buffer. */
struct servent *MTSafe::SAFE_getservbyport_r(int port, const char *proto, struct servent *result, char *buf,
                                             int buflen)
{
    std::lock_guard g(GetServByLock);
    struct servent *s = getservbyport(port, proto);
    return s ? StoreServentData(s, result, buf, buflen) : nullptr;
}

/* MTSafe::SAFE_getprotobyname_r - a protocol by name into the caller's buffer. */
struct protoent *MTSafe::SAFE_getprotobyname_r(const char *name, struct protoent *result, char *buf,
                                               int buflen)
{
    {
        std::lock_guard g(GetProtoByLock);
        struct protoent *p = name ? getprotobyname(name) : nullptr;
        if (p)
            return StoreProtoentData(p, result, buf, buflen);
    }
    lookup_event("getprotobyname", "MTSafe::SAFE_getprotobyname_r", {{EPROP_IDENTITY, name}});
    return nullptr;
}

/* MTSafe::SAFE_getprotobynumber_r - a protocol by number into the caller's buffer. */
struct protoent *MTSafe::SAFE_getprotobynumber_r(int number, struct protoent *result, char *buf, int buflen)
{
    {
        std::lock_guard g(GetProtoByLock);
        struct protoent *p = getprotobynumber(number);
        if (p)
            return StoreProtoentData(p, result, buf, buflen);
    }
    lookup_event("getprotobynumber", "MTSafe::SAFE_getprotobynumber_r", {{EPROP_IDENTITY, number}});
    return nullptr;
}

}  // namespace zod
