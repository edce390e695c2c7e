/* URL - the URL of a request line, split into scheme, user, password, host,
 * port and path.
 *
 * Parse reports how many leading characters form the scheme-and-authority
 * prefix, which the request parser strips before a request goes to an
 * origin server, and refuses URLs that carry configured forbidden
 * characters, that have no host, a port that is no TCP port, or (from an
 * explicit client) no scheme, unless they name the internal URL space
 * ("-http-zod-internal-").  ParseSSL reads the host and port of a CONNECT
 * target.  WithoutPassword gives the URL text to report.  A URL belongs to
 * one request header and one thread.
 * Refusals return -1 and leave the fields filled as far as parsing got. */
#ifndef HTTPZOD_URL_H
#define HTTPZOD_URL_H

#include <cstdint>
#include <string>

namespace httpzod {

class URL {
public:
    URL() = default;

    /* Parse - split a request line's URL; 0, or -1 when refused. */
    int Parse(const std::string &urlText, const std::string &badChars, int &prefixLen, bool transparent);
    /* ParseSSL - host[:port] of a CONNECT request; 0, or -1. */
    int ParseSSL(const std::string &target);
    /* SchemeToPort - default port of a scheme (case ignored). */
    static uint16_t SchemeToPort(const std::string &scheme);
    /* Unesc - %-unescaping; "%00" and a "%" without two hex digits stay. */
    static std::string Unesc(const std::string &text);
    /* Unhex - value of the two hex digits after the "%" at p. */
    static bool Unhex(const char *p, int &value);
    /* WithoutPassword - a request line's URL text as written, less the
     * password of its user part (the user stays): the form for log
     * records, events and pages, which must not carry the secret. */
    static std::string WithoutPassword(const std::string &urlText);

    const std::string &GetHost() const { return Host; }
    uint16_t GetPort() const { return Port; }
    const std::string &GetUser() const { return User; }
    const std::string &GetPasswd() const { return Passwd; }
    const std::string &GetPath() const { return Path; }
    const std::string &GetScheme() const { return Scheme; }
    bool IsForURLTrans() const { return URLTrans; }
    bool IsZODBackend() const { return ZODBackend; }
    void SetZODBackend(bool on) { ZODBackend = on; }

private:
    /* refuse - report a refused URL (ErrorMode) and answer -1. */
    int refuse(const char *attribute, const std::string &text, int badChar);
    /* setPort - port text to Port; false for a text that is no TCP port. */
    bool setPort(const std::string &text);

    std::string Scheme = "http";
    std::string Host;
    uint16_t Port = 80;
    std::string User;
    std::string Passwd;
    std::string Path;
    bool ZODBackend = false;
    bool URLTrans = false;
};

}  // namespace httpzod

#endif
