/* CyberPatrolAuth - the URL-category check: asks the local URL-category
 * server (127.0.0.1 port 8999) whether a URL falls into a category that is
 * blocked at this time of day.
 *
 * The source's "cyber_masks" rule gives a category mask for working time
 * and one for leisure time, its "work_time" rules the weekly working-time
 * ranges.  The exchange: the mask in decimal, NUL, the URL, NUL (at most
 * 8192 bytes); the answer is 2 bytes, "0" NUL allowing the URL.
 * Promises: every failure is a non-zero result, which the session turns
 * into a refusal, so the check fails closed; the answer is read in full
 * even when it arrives in pieces.  One object per request, used by its
 * connection's thread; the server connection is owned and closed with it.
 * Not copied or moved. */
#ifndef HTTPZOD_CYBERPATROLAUTH_H
#define HTTPZOD_CYBERPATROLAUTH_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "ConnConfig.h"

namespace zod {
class TCPStream;
}  // namespace zod

namespace httpzod {

struct HTTPConnContext;

/* AuthRemote - base of remote checks: a server and a pure Authorize. */
class AuthRemote {
public:
    AuthRemote(HTTPConnContext *context, const std::string &srcIP);
    virtual ~AuthRemote();
    AuthRemote(const AuthRemote &) = delete;
    AuthRemote &operator=(const AuthRemote &) = delete;

    /* Init - connect to the server: 0; 1 no server configured; 2 the
     * connection failed. */
    virtual int Init();
    /* Authorize - 0 allowed, non-zero refused (see the subclass). */
    virtual int Authorize(const std::string &url) = 0;

protected:
    std::string authHost;
    int authPort = 0;
    std::string userName;
    std::string userPassword;
    std::string srcIPAddr;
    std::unique_ptr<zod::TCPStream> authStream;
    HTTPConnContext *connContext;
};

/* TimeRange - one weekly working-time range (day bit 0 is Sunday). */
struct TimeRange {
    uint16_t day;
    uint16_t start_hour;
    uint16_t start_min;
    uint16_t end_hour;
    uint16_t end_min;
};

enum CyberWorkLeisure : int { WORK = 1, LEISURE = 2 };

/* CyberClock - the local time now (the seam that tests replace). */
using CyberClock = std::function<std::tm()>;

class CyberPatrolAuth : public AuthRemote {
public:
    /* Results of Authorize. */
    enum { CP_ALLOWED = 0, CP_CONFIG = 1, CP_TOO_LONG = 2, CP_NOT_SENT = 3, CP_NO_ANSWER = 4, CP_DENIED = 5 };

    CyberPatrolAuth(HTTPConnContext *context, const std::string &srcIP, const zod::ConnConfig &config);
    /* CyberPatrolAuth - the same against another server and clock (tests). */
    CyberPatrolAuth(HTTPConnContext *context, const std::string &srcIP, const zod::ConnConfig &config,
                    const std::string &host, int port, CyberClock clock);
    ~CyberPatrolAuth() override;

    int Authorize(const std::string &url) override;

    /* WorkOrLeisureTime - WORK when now lies in a working-time range. */
    CyberWorkLeisure WorkOrLeisureTime();
    /* GetCyberConfig - the masks and ranges of the source; always 0. */
    int GetCyberConfig();

    uint16_t WorkMask() const { return cyberWorkMask; }
    uint16_t LeisureMask() const { return cyberLeisureMask; }
    const std::list<TimeRange> &BlockedTimes() const { return blockedTimes; }

private:
    uint16_t cyberWorkMask = 0;
    uint16_t cyberLeisureMask = 0;
    std::list<TimeRange> blockedTimes;
    zod::ConnConfig connConfig;
    CyberClock clock;
};

/* LocalTimeNow - the default clock. */
std::tm LocalTimeNow();

}  // namespace httpzod

#endif
