// The SMTP daemon's decision matrix, the subject prefix in text and in a
// spool file, and the cut of the configured subject prefix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cvrex.h"
#include "disposition.h"

using namespace cvrex;

TEST(Disposition, DecisionMatrixAndFallbacks)
{
    const char *ret = "<>";
    struct {
        const char *returnSender;
        int scan, content, action;
    } cases[] = {
        {ret, 0, 0, 0},
        {ret, 253, 0, 254},
        {ret, 252, 0, 252},
        {ret, 253, 555, 254},
        {ret, 252, 555, 555},
        {ret, 252, 251, 251},
        {ret, 253, 253, 254},
        {nullptr, 253, 0, 253},
        {nullptr, 253, 555, 555},
        {nullptr, 252, 251, 251},
        {nullptr, 0, 253, 253},
        {nullptr, 253, 251, 251},
        // Pairs outside the matrix: refusals and system problems first.
        {nullptr, 0, 452, 452},
        {nullptr, 554, 253, 554},
        {ret, 253, 452, 452},
        {nullptr, 252, 554, 554},
    };
    for (const auto &c : cases)
        EXPECT_EQ(finalAction(c.returnSender, c.scan, c.content), c.action)
            << (c.returnSender ? "return " : "") << c.scan << "," << c.content;
}

TEST(Disposition, SubjectPrefixInText)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"From: a\nSubject: hi\n\nbody\n", "From: a\nSubject:[X] hi\n\nbody\n"},
        {"From: a\r\nSUBJECT: hi\r\n\r\n", "From: a\r\nSUBJECT:[X] hi\r\n\r\n"},
        // No subject in the headers (one in the body does not count): a new
        // first line with the text's own line end, never "\r\r\n".
        {"From: a\n\nSubject: body\n", "Subject:[X]\nFrom: a\n\nSubject: body\n"},
        {"From: a\r\n\r\nbody\r\n", "Subject:[X]\r\nFrom: a\r\n\r\nbody\r\n"},
    };
    for (auto &c : cases) {
        std::string text = c.in;
        setSubject(text, "[X]");
        EXPECT_EQ(text, c.out);
    }
}

TEST(Disposition, SubjectPrefixInFileKeepsSizeWithoutSubject)
{
    char path[] = "/tmp/cvrex_subjXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    auto roundTrip = [&](const std::string &in) {
        std::ofstream(path, std::ios::binary) << in;
        setSubjectInFile(path, " PRE");
        std::stringstream s;
        s << std::ifstream(path, std::ios::binary).rdbuf();
        return s.str();
    };
    EXPECT_EQ(roundTrip("Received: x\nSubject: old\n\nbody\n"), "Received: x\nSubject: PRE old\n\nbody\n");
    // The first line is not a header of the message (it is ours).
    EXPECT_EQ(roundTrip("Subject: first\nFrom: a\n\nSubject: body\n"),
              "Subject: first\nFrom: a\n\nSubject: body\n");
    unlink(path);
}

TEST(Disposition, BounceSubjectIsCutToFit)
{
    std::snprintf(bounceSubject, sizeof bounceSubject, "%s", getText(1));
    SetBounceSubject(std::string(127, 'V').c_str());
    EXPECT_EQ(bounceSubject[0], ' ');
    EXPECT_EQ(std::strlen(bounceSubject), sizeof bounceSubject - 1);
    EXPECT_EQ(std::string(bounceSubject + 1), std::string(98, 'V'));
    SetBounceSubject("short");
    EXPECT_STREQ(bounceSubject, " short");
}
