/* EmailAddr - recipient addresses, their syntax check and normalisation
 * (see email/EmailAddr.h), and the recipient's routing facts. */
#include "email/EmailAddr.h"

#include <strings.h>

#include <array>
#include <cctype>
#include <cstring>

#include "email/Routing.h"
#include "email/settings.h"

namespace Email {

namespace {

/* make_categories - the class of every byte value. */
constexpr std::array<charCategory, 256> make_categories()
{
    // Tests run in order, so each byte gets the first class that fits; bytes matching none, such
    // as '!', '%' or '~', stay UNQUOTED.
    std::array<charCategory, 256> t{};
    for (int c = 0; c < 256; c++) {
        charCategory k = UNQUOTED;
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        auto in = [c](const char *set) {
            for (; *set; set++)
                if (*set == c)
                    return true;
            return false;
        };
        // Control bytes other than tab, NUL included, and DEL are ILLEGAL; tab falls through to
        // QUOTED.
        if (c <= 8 || (c >= 10 && c <= 31) || c == 127)
            k = ILLEGAL;
        else if (alnum || c == '-' || c == '.')
            k = DOMAIN;
        else if (in(",@[]"))
            k = DOMAINLT;
        else if (in("#$&+=_"))
            k = SIMPLE;
        else if (c == '\t' || c == ' ' || in("():;<>") || c >= 128)
            k = QUOTED;
        else if (c == '"')
            k = DOUBLEQ;
        else if (c == '\\')
            k = ESCAPEC;
        t[static_cast<size_t>(c)] = k;
    }
    return t;
}

}  // namespace

// Built once, during static initialisation.
const std::array<charCategory, 256> charCategories = make_categories();

namespace {

charCategory cat(char c)
{
    return charCategories[static_cast<unsigned char>(c)];
}

/* simpleLocalPart - a letter or digit, then DOMAIN or SIMPLE characters. */
bool simpleLocalPart(const char *from, const char *to)
{
    // Example: "john.doe+x" passes; "-x" and an empty range fail.
    if (from >= to || !std::isalnum(static_cast<unsigned char>(*from)))
        return false;
    for (const char *p = from + 1; p < to; p++)
        if (cat(*p) != DOMAIN && cat(*p) != SIMPLE)
            return false;
    return true;
}

/* localPart - quoted or unquoted local part. */
bool localPart(const char *from, const char *to)
{
    if (from >= to)
        return false;
    bool quoted = false;
    // The quoted form needs both quote marks; they are dropped and the content is checked by the
    // quoted rules.
    if (*from == '"') {
        if (to - from < 2 || to[-1] != '"')
            return false;
        quoted = true;
        from++;
        to--;
    }
    for (const char *p = from; p < to; p++) {
        switch (cat(*p)) {
        case ILLEGAL:
        case DOUBLEQ:
            return false;
        // ",@[]", blanks and "():;<>" are allowed only inside quotes: a b fails unquoted, "a b"
        // passes.
        case DOMAINLT:
        case QUOTED:
            if (!quoted)
                return false;
            break;
        case ESCAPEC:
            // A backslash must be followed by a non-ILLEGAL character, which then passes whatever
            // its class, an inner quote included.
            if (p + 1 >= to || cat(p[1]) == ILLEGAL)
                return false;
            p++;
            break;
        default:
            break;
        }
    }
    return true;
}

/* RFC821route - "@" then DOMAIN or DOMAINLT characters. */
bool RFC821route(const char *from, const char *to)
{
    // "@a,@b" passes, since ',' and '@' are DOMAINLT.
    if (from >= to || *from != '@')
        return false;
    for (const char *p = from + 1; p < to; p++)
        if (cat(*p) != DOMAIN && cat(*p) != DOMAINLT)
            return false;
    return true;
}

/* domainOkay - an address literal or a domain name. */
bool domainOkay(const char *from, const char *to)
{
    if (from >= to || to - from > DOMAIN_MAX)
        return false;
    if (*from == '[') {
        if (to - from <= 8 || to[-1] != ']')
            return false;
        for (const char *p = from + 1; p < to - 1; p++)
            if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '.')
                return false;
        return true;
    }
    if (!std::isalnum(static_cast<unsigned char>(*from)))
        return false;
    // When allow_nonrfc_domain starts with "yes" in any case, any domain starting with a letter or
    // digit passes.
    if (strncasecmp(mailscanGlobals::allow_nonrfc_domain, "yes", 3) == 0)
        return true;
    for (const char *p = from + 1; p < to; p++)
        if (cat(*p) != DOMAIN)
            return false;
    return true;
}

/* fits_path - the result fits an SMTP path. */
char *fits_path(char *result)
{
    size_t length = std::strlen(result);
    if (result[0] != '<')
        length += 2;
    return length <= static_cast<size_t>(SMTP_PATH_MAX) ? result : nullptr;
}

}  // namespace

EmailAddr::EmailAddr(const char *text, EmailAddr *nextOne, SMTPcode code) : reason(code), next(nextOne)
{
    setAddr(address, text ? text : "");
}

EmailAddr *EmailAddr::copy(const EmailAddr *e)
{
    // tail points at the link to fill next, so the copy keeps the list order; each node takes e's
    // address text and reason.
    EmailAddr *head = nullptr;
    EmailAddr **tail = &head;
    for (; e; e = e->next) {
        EmailAddr *c = new EmailAddr("", nullptr, e->reason);
        std::memcpy(c->address, e->address, sizeof c->address);
        *tail = c;
        tail = &c->next;
    }
    return head;
}

bool EmailAddr::GetDomain(char domain[256]) const
{
    const char *at = std::strrchr(address, '@');
    if (!at)
        return false;
    size_t length = std::strlen(at + 1);
    while (length > 0 && at[length] == '>')
        length--;
    if (length >= 256)
        return false;
    std::memcpy(domain, at + 1, length);
    domain[length] = '\0';
    return true;
}

void EmailAddr::setAddr(char *output, const char *input)
{
    const char *from = input;
    // Takes the text after the last '<' up to the next '>', or the whole input when there is no
    // '<'.
    const char *lt = std::strrchr(input, '<');
    if (lt)
        from = lt + 1;
    const char *gt = std::strchr(from, '>');
    size_t length = gt ? static_cast<size_t>(gt - from) : std::strlen(from);
    // Cut to ADDRESS_TEXT_MAX characters, so output needs room for that many plus two brackets and
    // the NUL.
    if (length > static_cast<size_t>(ADDRESS_TEXT_MAX))
        length = ADDRESS_TEXT_MAX;
    output[0] = '<';
    std::memcpy(output + 1, from, length);
    size_t end = 1 + length;
    const char *domain = mailscanGlobals::defaultDomain ? mailscanGlobals::defaultDomain : "";
    bool hasDot = std::memchr(from, '.', length) != nullptr;
    size_t extra = 1 + std::strlen(domain);
    // Text without a dot gets "." and defaultDomain appended when they fit: "bob" with "corp.test"
    // becomes "<bob.corp.test>"; empty text gives "<>".
    if (length > 0 && !hasDot && *domain && length + extra <= static_cast<size_t>(ADDRESS_TEXT_MAX)) {
        output[end++] = '.';
        std::memcpy(output + end, domain, extra - 1);
        end += extra - 1;
    }
    output[end++] = '>';
    output[end] = '\0';
}

char *EmailAddr::addrOkay(char *address, bool nullAllowed)
{
    if (!address)
        return nullptr;
    // The address is edited in place; the result points into it, or is null when refused.
    if (address[0] == '<') {
        char *gt = std::strrchr(address, '>');
        if (!gt)
            return nullptr;
        // Anything after the last '>' is cut off.
        gt[1] = '\0';
        char *at = nullptr;
        for (char *p = address + 1; p < gt; p++)
            if (*p == '@')
                at = p;
        if (!at)
            return (nullAllowed && gt == address + 1) ? address : nullptr;
        // A source route "<@a,@b:user@dom>" is checked, then its ':' is overwritten with '<', so
        // the result is "<user@dom>".
        if (address[1] == '@') {
            char *colon = std::strchr(address + 1, ':');
            if (!colon || colon > at)
                return nullptr;
            if (!RFC821route(address + 1, colon) || !localPart(colon + 1, at) || !domainOkay(at + 1, gt))
                return nullptr;
            *colon = '<';
            return fits_path(colon);
        }
        if (!localPart(address + 1, at) || !domainOkay(at + 1, gt))
            return nullptr;
        return fits_path(address);
    }
    char *at = std::strchr(address, '@');
    if (!at)
        return nullptr;
    if (!simpleLocalPart(address, at) || !domainOkay(at + 1, at + 1 + std::strlen(at + 1)))
        return nullptr;
    return fits_path(address);
}

bool EmailAddr::CheckForDirectSend() const
{
    const char **list = mailscanGlobals::direct_send_internal_domain;
    // Never true with a null internal domain list or when mail goes out on port 25; the domain
    // must match an entry exactly.
    if (!list || mailscanGlobals::mailSendPort == 25)
        return false;
    char domain[256];
    if (!GetDomain(domain))
        return false;
    for (; *list; list++)
        if (std::strcmp(*list, domain) == 0)
            return true;
    return false;
}

int EmailAddr::GetMXhosts(IPaddressList &list, int maximum)
{
    // The lookup runs at most once per address; doneMX is set first, so a failed attempt is not
    // retried.
    if (!doneMX) {
        doneMX = true;
        char domain[256];
        if (!GetDomain(domain))
            return -1;
        MXlookup mx;
        int n = mx.getGoodAddr(domain, MXhosts, static_cast<int>(mailscanGlobals::max_addr_to_try));
        if (n < 1) {
            // A negative result is kept and returned again by later calls while no host is stored.
            mxResult = n;
            return n;
        }
    } else if (MXhosts.size() == 0 && mxResult < 0) {
        // A later call gets the same answer: a domain that does not exist
        // must not turn into a temporary failure because it was asked before.
        return mxResult;
    }
    // The returned count is list's size after the cached hosts are added, entries it held before
    // included.
    list.Add(MXhosts, maximum);
    return list.size();
}

bool EmailAddr::suitableHost(IPaddress server)
{
    // The loopback server fits only a recipient eligible for direct send.
    if (server == IPaddress::loopback)
        return CheckForDirectSend();
    char domain[256];
    if (!GetDomain(domain))
        return false;
    IPaddressList relays;
    int n = DomainRelay::stdRelays.getGoodAddr(domain, relays, IPaddressList::capacity);
    if (n >= 1 && relays.InList(server))
        return true;
    // MX hosts are looked up only when no relay answered.
    if (n < 1 && !doneMX) {
        IPaddressList ignored;
        GetMXhosts(ignored, IPaddressList::capacity);
    }
    if (MXhosts.size() > 0)
        return MXhosts.InList(server);
    // Fallback relays are consulted only after the MX lookup found no host and the relay lookup
    // returned exactly 0.
    if (doneMX && n == 0) {
        IPaddressList fallback;
        eventId ev;
        if (DomainRelay::fallbackRelays.getAddresses(domain, fallback, IPaddressList::capacity, ev) > 0)
            return fallback.InList(server);
    }
    return false;
}

}  // namespace Email
