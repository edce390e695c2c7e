/* EmailAddr - one recipient address: its text in angle brackets, its
 * delivery result, its cached MX addresses and the next recipient.
 *
 * Also the syntax check of MAIL FROM and RCPT TO arguments (addrOkay) and
 * the normalisation of every stored address (setAddr).
 *
 * Promises: an accepted address fits an SMTP path (RFC 5321: at most 256
 * characters with its brackets, a domain of at most 255), so every command
 * built from it fits a command line.
 * Refuses: addresses that fail the syntax or length checks (null result). */
#ifndef EMAIL_EMAILADDR_H
#define EMAIL_EMAILADDR_H

#include <array>

#include "email/ExtSocket.h"
#include "email/SMTPcode.h"

namespace Email {

enum charCategory {
    ILLEGAL = 0,
    DOMAIN = 1,
    DOMAINLT = 2,
    SIMPLE = 3,
    UNQUOTED = 4,
    QUOTED = 5,
    DOUBLEQ = 6,
    ESCAPEC = 7
};
extern const std::array<charCategory, 256> charCategories;

constexpr int ADDRESS_TEXT_MAX = 2046;  // characters kept between the brackets
constexpr int SMTP_PATH_MAX = 256;      // RFC 5321 path, brackets included
constexpr int DOMAIN_MAX = 255;

class EmailAddr {
public:
    EmailAddr(const char *address, EmailAddr *next, SMTPcode reason);
    virtual ~EmailAddr() = default;
    EmailAddr(const EmailAddr &) = delete;
    EmailAddr &operator=(const EmailAddr &) = delete;

    /* copy - deep copy of the chain from e (MX data not copied). */
    static EmailAddr *copy(const EmailAddr *e);
    const char *text() const { return address; }
    /* GetDomain - the domain, without trailing ">"; false without one. */
    bool GetDomain(char domain[256]) const;
    static void setAddr(char *output, const char *input);
    /* addrOkay - the checked address (changed in place), or null. */
    static char *addrOkay(char *address, bool nullAllowed);

    /* Routing facts (mail routing). */
    bool CheckForDirectSend() const;
    int GetMXhosts(IPaddressList &list, int maximum);
    bool suitableHost(IPaddress server);

    char address[ADDRESS_TEXT_MAX + 3];
    IPaddressList MXhosts;
    bool doneMX = false;
    int mxResult = 0;  // the look-up's own result when it found nothing (0 or -1)
    SMTPcode reason;
    EmailAddr *next;
};

}  // namespace Email

#endif
