/* LogSpecific - the per-connection details that every log record carries:
 * the rule that admitted the connection, its log level and byte counts.
 *
 * Plain data, copied freely.  A log level of -1 writes every record; the
 * byte counts start with all bits set, meaning "not known". */
#ifndef ZOD_LOGSPECIFIC_H
#define ZOD_LOGSPECIFIC_H

#include <cstdint>
#include <string>

namespace zod {

class LogSpecific {
public:
    std::string operation;
    uint32_t ByteCnt = 0;
    int32_t LineNum = 0;
    uint32_t iBytesIn = 0xFFFFFFFFu;
    uint32_t iBytesOut = 0xFFFFFFFFu;
    std::string VirusName;
    std::string EventPath;
    std::string m_sRuleNumber;
    std::string m_sRuleLabel;
    int32_t m_iLogLevel = -1;
};

}  // namespace zod

#endif
