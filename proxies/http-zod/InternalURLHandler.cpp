/* InternalURLHandler - serving the internal URL space (see the header). */
#include "InternalURLHandler.h"

#include <cstring>
#include <memory>

#include "AuthConn.h"
#include "FWExceptions.h"
#include "HTTPCommon.h"
#include "HTTPConnContext.h"
#include "TCPStream.h"

using zod::AUTH_DENIED;
using zod::AUTH_OK;
using zod::AUTHCODE;
using zod::AuthConn;
using zod::ConnConfig;
using zod::SendAllData;
using zod::TCPStream;
using zod::ZOD_ResourceException;

namespace httpzod {

/* FindInternalFile - exact, case-sensitive look-up. */
const intern_file *FindInternalFile(const std::string &name)
{
    // The loop stops at the first row whose name is null, which closes the table; the first row
    // with an equal name is returned.
    for (const intern_file *f = internal_files; f->name; ++f)
        if (name == f->name)
            return f;
    return nullptr;
}

/* InternalURLHandler::SendURLToClient - head by extension, then bytes. */
int InternalURLHandler::SendURLToClient(ConnConfig *cfg, const std::string &srcIP, const std::string &path)
{
    size_t slash = path.rfind('/');
    // Only the text after the last "/" is looked up, so "/-http-zod-internal-/logo.gif" gives the
    // file name "logo.gif".
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    if (file.empty())
        throw ZOD_ResourceException("Error finding internal URL filename.");
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot + 1 == path.size())
        throw ZOD_ResourceException("Error  finding internal URL extension.");
    std::string ext = path.substr(dot + 1);
    std::string head = "HTTP/1.0 200 OK\r\nContent-type: ";
    // Any extension other than exactly "gif" or "jpg" is sent as text/html, so "png" or "GIF"
    // would be labelled text/html.
    head += ext == "gif" ? "image/gif" : ext == "jpg" ? "image/jpeg" : "text/html";
    head += "\r\n";

    // Setting "abstimeout" to "now" ends the client's session: an OK reply containing "now" serves
    // the cancelled page, any other OK reply the no-session page. If allocation fails or the code
    // is not AUTH_OK, "cancelsession.html" itself is looked up.
    if (file == "cancelsession.html") {
        std::unique_ptr<AuthConn> sso(new (std::nothrow) AuthConn(cfg, srcIP, true));
        if (sso) {
            AUTHCODE code = AUTH_DENIED;
            std::string reply;
            sso->Connect();
            sso->SetAttribute("abstimeout", "now", &code, reply);
            if (code == AUTH_OK)
                file = reply.find("now") != std::string::npos ? "sessioncanc.html" : "nosession.html";
        }
    }

    const intern_file *row = FindInternalFile(file);
    // An unknown name returns -1 before any header is written, so the caller can still answer the
    // client.
    if (!row)
        return -1;
    // The length comes from the table row, the same count the body send below uses.
    head += "Content-Length: " + std::to_string(*row->size) + "\r\n\r\n";
    TCPStream *client = connContext ? connContext->conn.clientStream : nullptr;
    if (SendAllData(client, head.data(), static_cast<unsigned>(head.size())) != 0)
        throw "Error sending data to client";
    if (SendAllData(client, reinterpret_cast<const char *>(row->data), static_cast<unsigned>(*row->size)) !=
        0)
        throw "Error sending image data to client";
    return 0;
}

}  // namespace httpzod
