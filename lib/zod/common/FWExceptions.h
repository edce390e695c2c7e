/* FWExceptions - the proxy framework's exception family.
 *
 * Every framework failure that a caller cannot simply test for is thrown as
 * one of these classes, by value, and caught by reference.  Each carries the
 * errno of the failed call (or -1), a message, and for configuration errors
 * the zazazed-table line.  LogException writes one syslog line at notice
 * priority; the message is always passed as data, never as a format, so text
 * holding '%' is logged unchanged.  Nothing here throws from LogException. */
#ifndef ZOD_FWEXCEPTIONS_H
#define ZOD_FWEXCEPTIONS_H

#include <cstdint>
#include <string>

namespace zod {

/* FWExceptionLogSink - where LogException writes (priority, line); syslog
 * unless a test points it elsewhere. */
using FWExceptionLogSinkFn = void (*)(int priority, const char *line);
extern FWExceptionLogSinkFn FWExceptionLogSink;

/* ZOD_FWException - any framework failure. */
class ZOD_FWException {
public:
    ZOD_FWException();
    ZOD_FWException(int code, std::string message);
    explicit ZOD_FWException(std::string message);
    ZOD_FWException(const ZOD_FWException &) = default;
    ZOD_FWException &operator=(const ZOD_FWException &) = default;
    virtual ~ZOD_FWException();

    /* LogException - write the exception to syslog in its fixed form. */
    virtual void LogException();

    /* FormatLine - the text LogException writes for this class. */
    std::string FormatLine() const;

    int32_t ErrCode;
    std::string msg;
};

/* ZOD_IOException - a failed transfer or socket operation. */
class ZOD_IOException : public ZOD_FWException {
public:
    ZOD_IOException(int code, std::string message);
    explicit ZOD_IOException(std::string message);
    ZOD_IOException(const ZOD_IOException &) = default;
};

/* ZOD_SecurityException - an answer that must not be trusted. */
class ZOD_SecurityException : public ZOD_FWException {
public:
    ZOD_SecurityException(int code, std::string message);
    explicit ZOD_SecurityException(std::string message);
    ZOD_SecurityException(const ZOD_SecurityException &) = default;
};

/* ZOD_ResourceException - an exhausted or unavailable resource. */
class ZOD_ResourceException : public ZOD_FWException {
public:
    ZOD_ResourceException(int code, std::string message);
    explicit ZOD_ResourceException(std::string message);
    ZOD_ResourceException(const ZOD_ResourceException &) = default;
};

/* ZOD_ConfigException - a configuration error, with the table line. */
class ZOD_ConfigException : public ZOD_FWException {
public:
    ZOD_ConfigException();
    ZOD_ConfigException(int code, std::string message, int line);
    ZOD_ConfigException(std::string message, int line);
    ZOD_ConfigException(const ZOD_ConfigException &) = default;
    ZOD_ConfigException &operator=(const ZOD_ConfigException &) = default;

    void LogException() override;
    /* FormatLine - the configuration form, with the line number. */
    std::string FormatLine() const;

    int32_t LineNo;
};

}  // namespace zod

#endif
