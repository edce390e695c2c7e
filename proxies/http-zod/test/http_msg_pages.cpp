// http_msg_pages - send one client status page on descriptor 1, which the
// caller makes a socket: http_msg_pages <value> <version> [detail].
#include <cstdio>
#include <cstdlib>
#include <string>

#include "HTTPCommon.h"
#include "HTTPConnContext.h"
#include "Reporter.h"
#include "TCPStream.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using httpzod::ClientStatusMsg;
using httpzod::HTTPConnContext;
using httpzod::ProtoVersion;
using httpzod::SendClientStatusMsg;

using zod::TCPStream;

// Supplies the reporter factory for this program, which answers with no reporter object.
AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

int main(int argc, char **argv)
{
    // With fewer than two arguments, print the usage and exit with 2 before descriptor 1 is
    // touched.
    if (argc < 3) {
        std::fprintf(stderr, "usage: http_msg_pages <value> <version> [detail]\n");
        return 2;
    }
    // Descriptor 1 becomes the client stream, so the page goes to whatever the caller attached
    // there.
    TCPStream client(1);
    HTTPConnContext ctx(&client);
    // Fixed destination and inside-host values are set on the context before the page is sent.
    ctx.request.DestHost = "dest.example";
    ctx.request.DestPort = 8080;
    ctx.conn.InsideHostIPAddr = "127.0.0.1";
    ctx.conn.InsideHostPort = 3128;
    // Both numbers are cast straight to the enums by atoi with no range check, so a non-numeric
    // argument becomes 0; a missing detail is passed as an empty string.
    int rc = SendClientStatusMsg(&ctx, static_cast<ClientStatusMsg>(std::atoi(argv[1])),
                                 static_cast<ProtoVersion>(std::atoi(argv[2])), argc > 3 ? argv[3] : "");
    // Exit 0 only when SendClientStatusMsg returned 0; any other result exits 1.
    return rc == 0 ? 0 : 1;
}
