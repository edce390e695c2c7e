/* MTSafe - per-thread copies of the results of non-reentrant library calls.
 *
 * Each framework thread owns one MTSafe holder, found through the
 * thread-specific key MTSafeKey.  A SAFE_ call takes the process-wide lock of
 * its kind, calls the library, deep-copies the result into the holder and
 * returns the copy, which stays valid until the same thread makes the same
 * kind of call again.  The _r family copies into the caller's buffer instead.
 * The C library shares one static result among all service look-ups and one
 * among all protocol look-ups, so each of those families is serialised as a
 * whole.  The holder also keeps the thread's active log context.  Nothing
 * here throws; a failed look-up or copy gives null. */
#ifndef ZOD_MTSAFE_H
#define ZOD_MTSAFE_H

#include <mutex>

#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>

namespace zod {

class Connection;

/* MTSafeKey - the process-wide key through which threads find their holder. */
extern unsigned int MTSafeKey;
/* EnsureMTSafeKey - create MTSafeKey once (any thread); returns it. */
unsigned int EnsureMTSafeKey();

/* Process-wide locks, one per kind of non-reentrant call. */
extern std::mutex InetNtoaLock, InetNtoa_RLock, StrtokLock, Strtok_RLock, GetHostByLock, GetServByNameLock,
    GetServByPortLock, GetServByLock, GetProtoByNameLock, GetProtoByNumberLock, GetProtoByLock, GetPwNamLock,
    GetGrNamLock;

class MTSafe {
public:
    MTSafe();
    ~MTSafe();
    MTSafe(const MTSafe &) = delete;
    MTSafe &operator=(const MTSafe &) = delete;

    /* Bound - the calling thread's holder, or null when it has none. */
    static MTSafe *Bound();
    /* Current - the calling thread's holder; a thread without one gets a
     * holder of its own that lives until the thread ends. */
    static MTSafe *Current();

    char *SAFE_inet_ntoa(struct in_addr in);
    char *SAFE_inet_ntoa_r(struct in_addr in, char *buf, int len);
    char *SAFE_strtok(char *szStr, const char *szSeparators);
    char *SAFE_strtok_r(char *szStr, const char *szSeparators, char **szToken);
    struct hostent *SAFE_gethostbyaddr(const char *addr, int len, int type);
    struct hostent *SAFE_gethostbyname(const char *name);
    struct servent *SAFE_getservbyname(const char *name, const char *proto);
    struct servent *SAFE_getservbyport(int port, const char *proto);
    struct protoent *SAFE_getprotobyname(const char *name);
    struct protoent *SAFE_getprotobynumber(int number);
    struct passwd *SAFE_getpwnam(const char *name);
    struct group *SAFE_getgrnam(const char *name);

    struct hostent *SAFE_gethostbyaddr_r(const char *addr, int len, int type, struct hostent *result,
                                         char *buf, int buflen, int *h_errnop);
    struct hostent *SAFE_gethostbyname_r(const char *name, struct hostent *result, char *buf, int buflen,
                                         int *h_errnop);
    struct servent *SAFE_getservbyname_r(const char *name, const char *proto, struct servent *result,
                                         char *buf, int buflen);
    struct servent *SAFE_getservbyport_r(int port, const char *proto, struct servent *result, char *buf,
                                         int buflen);
    struct protoent *SAFE_getprotobyname_r(const char *name, struct protoent *result, char *buf, int buflen);
    struct protoent *SAFE_getprotobynumber_r(int number, struct protoent *result, char *buf, int buflen);

    Connection *SAFE_getactivelogcontext() const { return safeActiveLogContext; }
    void SAFE_setactivelogcontext(Connection *conn) { safeActiveLogContext = conn; }

private:
    /* Tokenize - the strtok walk shared by both tokenisers. */
    char *Tokenize(char *szStr, const char *szSeparators);

    char *InetNtoaData;
    char *StrtokLastPtr;
    struct hostent *GetHostByAddrStruct;
    struct hostent *GetHostByNameStruct;
    struct servent *GetServByNameStruct;
    struct servent *GetServByPortStruct;
    struct protoent *GetProtoByNameStruct;
    struct protoent *GetProtoByNumberStruct;
    struct passwd *GetPwNamStruct;
    struct group *GetGrNamStruct;
    Connection *safeActiveLogContext;
};

}  // namespace zod

#endif
