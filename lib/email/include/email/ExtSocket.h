/* ExtSocket - the socket wrapper, IPv4 address lists and local host
 * knowledge of the mail transport library.
 *
 * ExtSocketClass waits for every read and write with a time-out (poll, so
 * any descriptor number works), reads lines from a fixed receive buffer and
 * writes all bytes or stops when the session's alarm has expired.
 * HostList knows the local host's name and its own addresses (those of its
 * interfaces and the loopback address) and turns names and numeric
 * addresses into address lists.
 *
 * Promises: a line longer than the caller's buffer or than the receive
 * buffer is cut, and the rest of it up to its line end is skipped; nothing
 * is ever written past a buffer.  A numeric address is parsed whole and
 * never sent to the DNS.
 * Refuses: malformed numeric addresses. */
#ifndef EMAIL_EXTSOCKET_H
#define EMAIL_EXTSOCKET_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "email/eventId.h"

namespace Email {

/* Error codes of the wrapper itself. */
constexpr int SOCK_ERR_CLOSED = 9;
constexpr int SOCK_ERR_NOCONNECT = 99;
constexpr int SOCK_ERR_PEERCLOSED = 61;
constexpr int SOCK_ERR_TIMEOUT = 62;
constexpr int SOCK_ERR_NOHOST = 2;

/* IPaddress - an IPv4 address in network byte order. */
class IPaddress {
public:
    IPaddress() = default;
    explicit IPaddress(uint32_t networkOrder) : whole(networkOrder) {}
    /* format - dotted text; buffer needs 16 bytes. */
    char *format(char *buffer) const;
    bool operator==(const IPaddress &o) const { return whole == o.whole; }
    bool operator!=(const IPaddress &o) const { return whole != o.whole; }

    static const IPaddress loopback;
    static const IPaddress null;
    uint32_t whole = 0;
};

std::ostream &operator<<(std::ostream &out, const IPaddress &a);
std::ostream &operator<<(std::ostream &out, const struct sockaddr_in &a);

class BlackList;

/* IPaddressList - at most 100 addresses in order. */
class IPaddressList {
public:
    static constexpr int capacity = 100;
    IPaddressList() = default;
    virtual ~IPaddressList() = default;

    virtual bool Add(IPaddress a);
    /* Add - other's addresses in order until this list holds maximum. */
    int Add(const IPaddressList &other, int maximum);
    /* AddNot - the same, skipping the failed servers of bl. */
    int AddNot(const IPaddressList &other, int maximum, BlackList &bl);
    virtual bool InList(IPaddress a) const;
    IPaddress addr(int index) const;
    int size() const { return used; }
    void clear() { used = 0; }

protected:
    IPaddress addresses[capacity];
    int used = 0;
};

/* escstring - a text written with C escapes, for traces. */
struct escstring {
    explicit escstring(const char *t) : text(t) {}
    const char *text;
};
std::ostream &operator<<(std::ostream &out, const escstring &e);

/* ExtSocketClass - one TCP connection with its line buffer. */
class ExtSocketClass {
public:
    static constexpr unsigned bufferSize = 1028;
    /* connectTimeoutMs - the connect limit (30 seconds; tests shorten it). */
    static int connectTimeoutMs;

    ExtSocketClass() = default;
    virtual ~ExtSocketClass();
    ExtSocketClass(const ExtSocketClass &) = delete;
    ExtSocketClass &operator=(const ExtSocketClass &) = delete;

    bool Create(int &error) { return Create(AF_INET, SOCK_STREAM, 0, error); }
    bool Create(int domain, int type, int protocol, int &error);
    bool Connect(const struct sockaddr *address, socklen_t length, int &error);
    bool Connect(const char *host, int port, int &error, int unused);
    bool Bind(const struct sockaddr *address, socklen_t length, int &error);
    /* ReadLine - next line without its end; 0 with error set on failure. */
    int ReadLine(char *buffer, unsigned size, long timeoutMs, int &error);
    /* WriteN - every byte; the count written, judged by error. */
    int WriteN(const char *bytes, unsigned length, long timeoutMs, int &error);
    int ReadFrom(char *buffer, unsigned size, struct sockaddr *from, socklen_t *fromLength, long timeoutMs,
                 int &error);
    int WriteTo(const char *bytes, unsigned length, const struct sockaddr *to, socklen_t toLength,
                long timeoutMs, int &error);
    void Close();
    /* adopt - take a connected descriptor (the wrapper closes it). */
    void adopt(int fd) { theSocket = fd; }
    bool IsOpen() const { return theSocket >= 0; }
    int GetExErr() const { return lastError; }
    /* errorCode - lastError = errno, or def when errno is 0. */
    int errorCode(int def);

private:
    /* wait - poll for events within ms; true when ready. */
    bool wait(short events, long ms);
    /* takeLine - a complete line from readBuffer into buffer; -1 none yet. */
    int takeLine(char *buffer, unsigned size);
    /* consume - drop count bytes from the front of readBuffer. */
    void consume(unsigned count);

    int theSocket = -1;
    int lastError = 0;
    char readBuffer[bufferSize] = {};
    unsigned readBufferUsed = 0;
    bool lineEndPending = false;  // the last line's end is still at the front
    bool skipping = false;        // the rest of a cut line is being skipped
};

/* HostList - the local host's name and addresses; name look-ups. */
class HostList {
public:
    HostList() = default;
    virtual ~HostList() = default;
    /* getAddresses - candidate addresses of host; count, 0 none, -1 no such name. */
    virtual int getAddresses(const char *host, IPaddressList &list, int maximum, eventId &event) = 0;

    static const char *hostName();
    /* overrideHostName - set the local host name (tests; null: look it up again). */
    static void overrideHostName(const char *name);
    static void InitialiseLocals();
    static bool isLocal(IPaddress a);
    /* hostLookup - addresses of a host name or numeric address into list. */
    static int hostLookup(const char *host, IPaddressList &list, int maximum, bool excludeLocal);
    /* getGoodAddr - this object's candidates, without failed servers. */
    int getGoodAddr(const char *host, IPaddressList &list, int maximum);
    /* sameHost - whether name is the local host's name (whole name, any case). */
    static bool sameHost(const char *name);

    static BlackList BlackL;

private:
    static char privateHostName[255];
    static bool nameKnown;
    static std::vector<IPaddress> m_selfaddr;
};

/* parseLiteral - a numeric host ("[1.2.3.4]" or "1.2.3.4") as an address;
 * false when it is not one whole dotted IPv4 address. */
bool parseLiteral(const char *host, IPaddress &out);
/* isNumericHost - begins with "[" or a digit and holds only "[]0-9.". */
bool isNumericHost(const char *host);

}  // namespace Email

#endif
