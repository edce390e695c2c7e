/* zod_logging_env - a LogEnvironment for tests: a proxy name, settings from
 * a map, the calling thread's connection facts, a queue bound, and the
 * malformed settings it was told of. */
#ifndef ZOD_LOGGING_TEST_ENV_H
#define ZOD_LOGGING_TEST_ENV_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "logging.h"

class TestLogEnvironment : public zod::LogEnvironment {
public:
    std::string name = "webrelay";
    std::map<std::string, std::vector<std::string>> settings;
    int32_t queue = 512;
    std::mutex lock;
    std::vector<std::string> badKeys;
    static thread_local const zod::LogConnectionFacts *connection;

    std::string ProxyName() override { return name; }
    bool ConfigValues(const std::string &section, const std::string &key, std::vector<std::string> &values,
                      int &line) override
    {
        if (section != name)
            return false;
        auto it = settings.find(key);
        if (it == settings.end())
            return false;
        values = it->second;
        line = 7;
        return true;
    }
    bool ActiveConnection(zod::LogConnectionFacts &facts) override
    {
        if (!connection)
            return false;
        facts = *connection;
        return true;
    }
    int32_t MaxLogQueue() override { return queue; }
    /* logReports - report like the proxies' reporter: with a log line. */
    bool logReports = false;
    void ReportBadConfig(const std::string &key, int, int, bool) override
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            badKeys.push_back(key);
        }
        if (logReports)
            zod::SendLog(5, EVNT_CONFIG_BADCONFIG, "bad %s", key.c_str());
    }
};

#endif
