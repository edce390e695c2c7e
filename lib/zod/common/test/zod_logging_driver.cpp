/* zod_logging_driver - a test program that logs through the framework's
 * log object: N threads write M records each, with settings from the
 * command line, to the log daemon's socket named by TARVENS (or --socket).
 *   zod_logging_driver [--name N] [--set key=value]... [--threads N]
 *                      [--records M] [--queue Q] [--text T]
 * Prints the number of records dropped. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Reporter.h"
#include "logging.h"
#include "zod_logging_env.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using zod::Log;
using zod::LogCommon;
using zod::SendLog;

using logclient::log_set_socket_path;

AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

int main(int argc, char **argv)
{
    auto env = std::make_shared<TestLogEnvironment>();
    int threads = 1, records = 1;
    std::string text = "record";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i], val = argv[i + 1];
        if (opt == "--name") {
            env->name = val;
        } else if (opt == "--set") {
            size_t eq = val.find('=');
            env->settings[val.substr(0, eq)].push_back(val.substr(eq + 1));
        } else if (opt == "--threads") {
            threads = std::atoi(val.c_str());
        } else if (opt == "--records") {
            records = std::atoi(val.c_str());
        } else if (opt == "--queue") {
            env->queue = std::atoi(val.c_str());
        } else if (opt == "--text") {
            text = val;
        } else if (opt == "--socket") {
            log_set_socket_path(val.c_str());
        } else {
            std::fprintf(stderr, "zod_logging_driver: unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    LogCommon::SetEnvironment(env);
    uint64_t dropped = 0;
    {
        Log log(255);
        log.ReadLogConfig();
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; t++)
            writers.emplace_back([t, records, &text] {
                for (int i = 0; i < records; i++)
                    SendLog(5, EVNT_CONN_OK, "%s t%d n%d", text.c_str(), t, i);
            });
        for (auto &w : writers)
            w.join();
        dropped = log.DroppedRecords();
    }
    std::printf("dropped %llu\n", static_cast<unsigned long long>(dropped));
    return 0;
}
