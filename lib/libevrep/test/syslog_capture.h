// syslog_capture - what the event library writes to the system log, for
// the tests that check its complaints.  LOG_PERROR copies every syslog line
// to standard error, where the test reads it; nothing reaches a log file.
#ifndef EVREP_TEST_SYSLOG_CAPTURE_H
#define EVREP_TEST_SYSLOG_CAPTURE_H

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstddef>
#include <string>

// Logged - what the library writes to the system log during one call.
template <typename F>
std::string Logged(F &&call)
{
    openlog("evrep-test", LOG_PERROR, LOG_DAEMON);
    ::testing::internal::CaptureStderr();
    call();
    std::string out = ::testing::internal::GetCapturedStderr();
    closelog();
    return out;
}

// Count - how often what stands in text (overlapping matches count).
inline size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

#endif
