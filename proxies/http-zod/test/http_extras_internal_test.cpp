/* Tests of the internal URL space: the compiled-in files, the answers and
 * the refusals of malformed and unknown paths. */
#include <gtest/gtest.h>

#include <cstring>

#include "FWExceptions.h"
#include "HTTPConnContext.h"
#include "InternalURLHandler.h"
#include "http_msg_support.h"

using httpzod::FindInternalFile;
using httpzod::HTTPConnContext;
using httpzod::intern_file;
using httpzod::InternalURLHandler;

using httpzod::internal_files;
using zod::ZOD_ResourceException;

namespace {

// Each row gives a file name, its expected leading bytes and its size. Only strlen(magic) leading
// bytes are compared.
TEST(http_extras_internal, FilesHaveTheirKindsAndSizes)
{
    const struct {
        const char *name;
        const char *magic;
        int size;
    } rows[] = {{"audio.gif", "GIF89a", 983},  {"binary.gif", "GIF89a", 983},
                {"blank.gif", "GIF89a", 952},  {"gif.gif", "GIF89a", 989},
                {"html.gif", "GIF89a", 997},   {"image.gif", "GIF89a", 989},
                {"jpeg.gif", "GIF89a", 989},   {"link.gif", "GIF89a", 986},
                {"menu.gif", "GIF89a", 970},   {"search.gif", "GIF87a", 177},
                {"telnet.gif", "GIF87a", 938}, {"text.gif", "GIF89a", 985},
                {"video.gif", "GIF89a", 983},  {"brackwell.jpg", "\xff\xd8\xff", 8192}};
    int count = 0;
    // internal_files ends at an entry whose name is null. The count must equal the 14 rows below,
    // so adding a file means adding a row.
    for (const intern_file *f = internal_files; f->name; ++f)
        ++count;
    EXPECT_EQ(count, 14);
    for (const auto &r : rows) {
        const intern_file *f = FindInternalFile(r.name);
        ASSERT_NE(f, nullptr) << r.name;
        EXPECT_EQ(*f->size, r.size) << r.name;
        EXPECT_EQ(memcmp(f->data, r.magic, strlen(r.magic)), 0) << r.name;
    }
}

TEST(http_extras_internal, AnswersAndRefusals)
{
    // Drain returns what the handler has written to the client since the last drain.
    ClientPair client;
    HTTPConnContext ctx(client.stream());
    InternalURLHandler h(&ctx);

    // The answer is an HTTP/1.0 header whose Content-Length equals the file's size, followed by
    // exactly that many body bytes: 970 for menu.gif.
    ASSERT_EQ(h.SendURLToClient(nullptr, "10.1.1.2", "/-http-zod-internal-/menu.gif"), 0);
    std::string answer = client.Drain();
    const std::string head = "HTTP/1.0 200 OK\r\nContent-type: image/gif\r\nContent-Length: 970\r\n\r\n";
    ASSERT_EQ(answer.substr(0, head.size()), head);
    EXPECT_EQ(answer.size(), head.size() + 970);

    ASSERT_EQ(h.SendURLToClient(nullptr, "10.1.1.2", "/-http-zod-internal-/brackwell.jpg"), 0);
    EXPECT_NE(client.Drain().find("Content-type: image/jpeg\r\nContent-Length: 8192\r\n\r\n"),
              std::string::npos);

    // Names are matched exactly, so the upper-case name and the ".." path both get -1 and nothing
    // is sent to the client. A missing file name or extension throws ZOD_ResourceException instead
    // of returning -1, and the doubled space in the second message is matched as written.
    EXPECT_EQ(h.SendURLToClient(nullptr, "10.1.1.2", "/-http-zod-internal-/MENU.GIF"), -1);
    EXPECT_EQ(h.SendURLToClient(nullptr, "10.1.1.2", "/-http-zod-internal-/../../etc/passwd.gif"), -1);
    EXPECT_EQ(client.Drain(), "");

    try {
        h.SendURLToClient(nullptr, "10.1.1.2", "/-http-zod-internal-/");
        FAIL() << "no file name";
    } catch (const ZOD_ResourceException &e) {
        EXPECT_NE(e.msg.find("Error finding internal URL filename."), std::string::npos);
    }
    try {
        h.SendURLToClient(nullptr, "10.1.1.2", "/-http-zod-internal-/menu");
        FAIL() << "no extension";
    } catch (const ZOD_ResourceException &e) {
        EXPECT_NE(e.msg.find("Error  finding internal URL extension."), std::string::npos);
    }
}

}  // namespace
