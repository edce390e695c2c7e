/* InternalURLHandler - the proxy's own URL space under
 * "-http-zod-internal-": the icons of its FTP listings and Gopher menus,
 * the logo of its status pages, and the end of a single-sign-on session.
 *
 * The files are compiled into the program (internal_files); nothing is read
 * from disk, so no request can name a file outside the table.  Names and
 * extensions are compared exactly.  An answer is "HTTP/1.0 200 OK", the
 * content type by extension and a Content-Length equal to the bytes sent.
 * Refuses: paths without a file name or extension (ZOD_ResourceException),
 * unknown names (-1).  Used by one connection's thread; holds nothing. */
#ifndef HTTPZOD_INTERNALURLHANDLER_H
#define HTTPZOD_INTERNALURLHANDLER_H

#include <string>

namespace zod {
class ConnConfig;
}  // namespace zod

namespace httpzod {

struct HTTPConnContext;

/* intern_file - one compiled-in file. */
struct intern_file {
    const char *name;
    const unsigned char *data;
    const int *size;
};

/* internal_files - the table, closed by a row without a name. */
extern const intern_file internal_files[];

/* FindInternalFile - the row of name, or null. */
const intern_file *FindInternalFile(const std::string &name);

/* SessionCanceller - ends the client's single-sign-on session; the reply
 * code and text of the server (a seam for tests). */
class InternalURLHandler {
public:
    explicit InternalURLHandler(HTTPConnContext *context) : connContext(context) {}
    ~InternalURLHandler() = default;
    InternalURLHandler(const InternalURLHandler &) = delete;
    InternalURLHandler &operator=(const InternalURLHandler &) = delete;

    /* SendURLToClient - answer the internal URL path: 0 sent, -1 no such
     * file; throws on malformed paths and on send failures. */
    int SendURLToClient(zod::ConnConfig *cfg, const std::string &srcIP, const std::string &path);

private:
    HTTPConnContext *connContext;
};

}  // namespace httpzod

#endif
