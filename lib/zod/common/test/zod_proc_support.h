// Shared helpers of the process-tree unit tests: a process object with a
// table of its own below a private TARVENS, and a scripted connection.
#ifndef ZOD_PROC_SUPPORT_H
#define ZOD_PROC_SUPPORT_H

#include "Connection.h"
#include "ProxyCommon.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

/* ProcTree - a private installation tree with the given rules of
 * the proxy "proctest"; a ProxyCommon whose configuration is loaded. */
class ProcTree {
public:
    explicit ProcTree(const std::string &rules);
    ~ProcTree();
    ProcTree(const ProcTree &) = delete;
    ProcTree &operator=(const ProcTree &) = delete;
    zod::ProxyCommon &proxy() { return *common; }

private:
    std::filesystem::path root;
    std::unique_ptr<zod::ProxyCommon> common;
};

/* ScriptConn - a connection whose Start() runs a test's function; counts
 * the live objects so a test can see which ones were deleted. */
class ScriptConn : public zod::Connection {
public:
    explicit ScriptConn(std::function<int()> fn) : start(std::move(fn)) { ++live; }
    ~ScriptConn() override { --live; }
    int Start() override { return start(); }
    static std::atomic<int> live;

private:
    std::function<int()> start;
};

#endif
