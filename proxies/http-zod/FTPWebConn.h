/* FTPWebConn - the proxy's FTP client for web clients: for an ftp:// URL
 * the proxy logs in with the URL's user name and password (anonymously
 * without), asks for the file or directory of the path over an active data
 * connection, and relays the answer as an HTTP/1.0 reply.  Files pass with
 * a MIME type chosen by their extension, are scanned like HTTP reply bodies
 * and, as HTML, pass the active-content filter; directories become HTML
 * pages with one link and one icon of the internal URL space per entry.
 *
 * Promises: a command whose percent-decoded text holds CR, LF or NUL is
 * never sent (no URL can add commands to the control connection); every
 * text of the server or the URL that enters a listing page is HTML-escaped;
 * no listing link carries the password; a data connection is taken only
 * from the FTP server's own address and only within the proxy's timeout;
 * a scanned file is scanned whole before its status line goes out.
 *
 * Ownership: FTPRequestHandler owns its listening socket, its data
 * connection and its reply buffer (from headerPool), never the control
 * connection, which the session owns.  FTPContentHandler owns nothing but
 * the base's buffers.  Used by one connection's thread; not copied. */
#ifndef HTTPZOD_FTPWEBCONN_H
#define HTTPZOD_FTPWEBCONN_H

#include <memory>
#include <string>

#include "ContentHandler.h"

namespace zod {
class DataBuffer;
class TCPStream;
}  // namespace zod

namespace httpzod {

struct HTTPConnContext;

enum SYSTEM_TYPE { SYS_UNIX = 0, SYS_VMS = 1, SYS_NT = 2, SYS_OTHER = 3 };

/* imageToMimeType - one row of the extension table. */
struct imageToMimeType {
    const char *extension; /* in capitals */
    int length;
    const char *mimeType;
    const char *imageName;
};

/* DEFAULT_MIME_TYPE, DIRECTORY_IMAGE - the rows for no match and for a
 * directory. */
extern const imageToMimeType DEFAULT_MIME_TYPE;
extern const imageToMimeType DIRECTORY_IMAGE;

/* MatchContentType - the row of a file or entry name (line end ignored). */
const imageToMimeType &MatchContentType(const std::string &fileName);

class FTPRequestHandler {
public:
    explicit FTPRequestHandler(HTTPConnContext *context);
    virtual ~FTPRequestHandler();
    FTPRequestHandler(const FTPRequestHandler &) = delete;
    FTPRequestHandler &operator=(const FTPRequestHandler &) = delete;

    /* LogIntoFTPServer - 0 logged in; a reply code or -1 otherwise. */
    int LogIntoFTPServer(const std::string &user, const std::string &pass);
    /* SendFTPRequest - 0 when the data connection of the file or the
     * listing is open; else a reply code, -1, or a stream error. */
    int SendFTPRequest(const std::string &pathString);

    zod::TCPStream *GetBoundDataStream() { return boundDataStream.get(); }
    zod::TCPStream *GetServerStream() { return serverStream.get(); }
    zod::TCPStream *GetServerControlStream() { return controlStream; }
    void SetServerControlStream(zod::TCPStream *s) { controlStream = s; }
    bool IsRequestDirectory() const { return requestIsDirectory; }
    const std::string &GetWelcomeMessage() const { return welcomeMessage; }
    const std::string &GetPath() const { return pathStr; }
    const std::string &GetUserName() const { return username; }
    const std::string &GetPasswd() const { return passwd; }
    SYSTEM_TYPE GetSys() const { return sys; }

    /* ParseControlResponseBuf - the code of the reply line held in buf
     * (-1 without one) and the line's text after the code left in buf. */
    static int ParseControlResponseBuf(zod::DataBuffer *buf);

private:
    /* SendFTPCommand - send one command, read its whole reply: the reply
     * code, -1, or a stream error. */
    int SendFTPCommand(const std::string &command);
    /* GetSystemType - SYST: 0, or the reply code. */
    int GetSystemType();
    /* InitPortActive - a new listening socket and its PORT command. */
    int InitPortActive();
    /* GetCurrentFTPDirectory - NLST, plain or "-LF": 0 or the code. */
    int GetCurrentFTPDirectory();
    /* GetFTPFile - RETR: 0 when the data connection is open, or the code. */
    int GetFTPFile(const std::string &path);
    /* acceptData - the server's data connection: 0, or -1. */
    int acceptData();
    /* MakeAnonPasswd - the anonymous login's e-mail-form password. */
    static std::string MakeAnonPasswd();
    /* readLine - one control line into content: 0, or GetLine's code. */
    int readLine();

    HTTPConnContext *context;
    std::unique_ptr<zod::TCPStream> boundDataStream;
    std::unique_ptr<zod::TCPStream> serverStream;
    zod::TCPStream *controlStream = nullptr;
    std::string welcomeMessage;
    std::string username;
    std::string passwd;
    bool requestIsDirectory = false;
    bool modeIsPASV = false;
    std::string portStr;
    std::string pathStr;
    zod::DataBuffer *content = nullptr;
    SYSTEM_TYPE sys = SYS_UNIX;
};

class FTPContentHandler : public ContentHandler {
public:
    FTPContentHandler(HTTPConnContext *context, FTPRequestHandler *request);
    ~FTPContentHandler() override;

    /* Init - the content buffer and the request's path and kind; throws
     * ZOD_ResourceException without them. */
    void Init();
    /* Init (with a header) - nothing: the reply has no HTTP header. */
    void Init(HTTPHeader *) override {}
    /* ProcessFTPContent - 0, or the failing step's code. */
    int ProcessFTPContent();
    int SendXtickCallback() override;
    /* HeaderSent - the reply's status line has gone to the client. */
    bool HeaderSent() const { return sentFirstHeaderLine; }
    /* ProcessDirectoryElement - the HTML of one listing line. */
    void ProcessDirectoryElement(const std::string &inBuf, std::string &outBuf);
    /* DirectoryHead - the start of a listing page. */
    std::string DirectoryHead() const;

private:
    /* ConstructAndSendHeaders - the reply header for the request. */
    int ConstructAndSendHeaders();
    int ConstructAndSendHeaders(const std::string &ftpContentType);
    /* ProcessDirectory - the listing page: 0, or a send error. */
    int ProcessDirectory();

    bool sentFirstHeaderLine = false;
    bool requestIsDirectory = false;
    FTPRequestHandler *req;
    std::string currentPath;
    const imageToMimeType *requestMimeType;
};

}  // namespace httpzod

#endif
