/* formatpluginbench - what the format plug-ins' benchmarks share: timing a
 * call, running the peer program they compare with, interleaved rows with
 * their medians, and the scan-policy loader over a private plug-in directory
 * with two test-scanner policies, one that finds nothing and one that
 * replaces the parts holding the test marker. */
#ifndef BENCH_FORMATPLUGINBENCH_H
#define BENCH_FORMATPLUGINBENCH_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "JOXRulebook.h"
#include "JOXScanPolicy.h"

namespace formatbench {

namespace fs = std::filesystem;

/* seconds - wall time of one call. */
inline double seconds(const std::function<void()> &fn)
{
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/* run - a program with arguments, its output discarded unless !quiet; true
 * on status 0.  posix_spawn, not fork: a fork would leave this process's
 * heap copy-on-write and charge the next in-process row for the page faults. */
inline bool run(const std::vector<std::string> &args, bool quiet = true)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return failed == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* median - the middle of the times. */
inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/* Row - one measured path and its times. */
struct Row {
    const char *name;
    std::function<bool()> once;
    std::vector<double> times;
};

/* interleave - runs rounds of every row in turn; false, naming the row
 * after the prefix, when one run fails. */
inline bool interleave(std::vector<Row> &rows, int runs, const std::string &prefix)
{
    for (int i = 0; i < runs; ++i)
        for (Row &row : rows) {
            bool ok = true;
            row.times.push_back(seconds([&] { ok = row.once(); }));
            if (!ok) {
                std::fprintf(stderr, "%s %s failed\n", prefix.c_str(), row.name);
                return false;
            }
        }
    return true;
}

/* Policies - the loader over dir/plugins, filled with the given files
 * (source path, name there), and the clean and the replacing policy.
 * Released when it goes. */
class Policies {
public:
    Policies() = default;
    ~Policies()
    {
        if (clean != nullptr)
            clean->Release();
        if (replace != nullptr)
            replace->Release();
        if (loader != nullptr)
            loader->Release();
    }
    Policies(const Policies &) = delete;
    Policies &operator=(const Policies &) = delete;

    /* Open - fill the directory, load the plug-ins and both policies. */
    bool Open(const fs::path &dir, const std::vector<std::pair<std::string, std::string>> &files)
    {
        fs::path plugins = dir / "plugins";
        fs::create_directory(plugins);
        for (const auto &[from, name] : files)
            fs::copy_file(from, plugins / name);
        std::ofstream(dir / "clean.xml") << "<Policy name=\"c\" maxdepth=\"8\"><TestScanner>"
                                            "<Word text=\"needle-not-present\" name=\"N\" action=\"log\"/>"
                                            "</TestScanner></Policy>";
        std::ofstream(dir / "replace.xml") << "<Policy name=\"r\" maxdepth=\"8\"><TestScanner>"
                                              "<Word text=\"marker-virus\" name=\"M\" action=\"replace\"/>"
                                              "</TestScanner></Policy>";
        setenv("JOX_LANG", "en", 1);
        loader = rulebook::JOXRulebook::Create(plugins.wstring().c_str());
        clean = reinterpret_cast<rulebook::JOXScanPolicy *>(loader->CreateScanPolicy());
        replace = reinterpret_cast<rulebook::JOXScanPolicy *>(loader->CreateScanPolicy());
        return !loader->LoadedOK()->IsError() && clean->LoadXMLFromFile((dir / "clean.xml").c_str()) &&
               replace->LoadXMLFromFile((dir / "replace.xml").c_str());
    }

    rulebook::JOXRulebook *loader = nullptr;
    rulebook::JOXScanPolicy *clean = nullptr;
    rulebook::JOXScanPolicy *replace = nullptr;
};

}  // namespace formatbench

#endif
