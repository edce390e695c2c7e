/* FWExceptions - constructors and the logged form of the exception family.
 *
 * The logged line is built in an owned string sized for the message and the
 * fixed text, then handed to syslog as the argument of "%s". */
#include "FWExceptions.h"

#include <algorithm>
#include <cstdio>
#include <vector>
#include <syslog.h>
#include <utility>

namespace zod {

namespace {

/* hex_code - the error code as unsigned hexadecimal, at least width digits. */
std::string hex_code(int32_t code, int width)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*x", width, static_cast<unsigned>(static_cast<uint32_t>(code)));
    return buf;
}

/* line_no - the line number as signed decimal padded to five places. */
std::string line_no(int32_t line)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%05d", static_cast<int>(line));
    return buf;
}

/* syslog_sink - one line to syslog, the text passed as data. */
void syslog_sink(int priority, const char *line)
{
    syslog(priority, "%s", line);
}

/* write_notice - one notice line through the current sink. */
void write_notice(const std::string &line) noexcept
{
    FWExceptionLogSink(LOG_NOTICE, line.c_str());
}

}  // namespace

FWExceptionLogSinkFn FWExceptionLogSink = syslog_sink;

ZOD_FWException::ZOD_FWException() : ErrCode(-1) {}
ZOD_FWException::ZOD_FWException(int code, std::string message) : ErrCode(code), msg(std::move(message)) {}
ZOD_FWException::ZOD_FWException(std::string message) : ErrCode(-1), msg(std::move(message)) {}
ZOD_FWException::~ZOD_FWException() = default;

/* ZOD_FWException::FormatLine - "ErrCode: 0x%04x msg: %s" or "ErrCode: 0x%x". */
std::string ZOD_FWException::FormatLine() const
{
    if (msg.empty())
        return "ErrCode: " + hex_code(ErrCode, 1);
    return "ErrCode: " + hex_code(ErrCode, 4) + " msg: " + msg;
}

/* ZOD_FWException::LogException - write FormatLine to syslog; never throws. */
void ZOD_FWException::LogException()
{
    try {
        write_notice(FormatLine());
    } catch (...) {
        /* Out of memory while logging: nothing sensible is left to do. */
    }
}

ZOD_IOException::ZOD_IOException(int code, std::string message) : ZOD_FWException(code, std::move(message)) {}
ZOD_IOException::ZOD_IOException(std::string message) : ZOD_FWException(std::move(message)) {}

ZOD_SecurityException::ZOD_SecurityException(int code, std::string message)
    : ZOD_FWException(code, std::move(message))
{}
ZOD_SecurityException::ZOD_SecurityException(std::string message) : ZOD_FWException(std::move(message)) {}

ZOD_ResourceException::ZOD_ResourceException(int code, std::string message)
    : ZOD_FWException(code, std::move(message))
{}
ZOD_ResourceException::ZOD_ResourceException(std::string message) : ZOD_FWException(std::move(message)) {}

ZOD_ConfigException::ZOD_ConfigException() : ZOD_FWException(), LineNo(-1) {}
ZOD_ConfigException::ZOD_ConfigException(int code, std::string message, int line)
    : ZOD_FWException(code, std::move(message)), LineNo(line)
{}
ZOD_ConfigException::ZOD_ConfigException(std::string message, int line)
    : ZOD_FWException(std::move(message)), LineNo(line)
{}

/* ZOD_ConfigException::FormatLine - the configuration form with the line. */
std::string ZOD_ConfigException::FormatLine() const
{
    if (msg.empty())
        return "ErrCode: " + hex_code(ErrCode, 4) + " LineNo: " + line_no(LineNo);
    return "ErrCode: " + hex_code(ErrCode, 4) + " msg: " + msg + " LineNo: " + line_no(LineNo);
}

/* ZOD_ConfigException::LogException - as the base, in the configuration form. */
void ZOD_ConfigException::LogException()
{
    try {
        write_notice(FormatLine());
    } catch (...) {
    }
}

}  // namespace zod
