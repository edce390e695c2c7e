// Process-tree test support: the tree and the scripted connection.
#include "zod_proc_support.h"

#include "Reporter.h"
#include "getlocation.h"

#include <fstream>
#include <unistd.h>

using evrep::AbstractReporter;
using evrep::Reporter;

using zod::ProxyCommon;

// This test binary's definition hands back no reporter instance.
AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

std::atomic<int> ScriptConn::live{0};

ProcTree::ProcTree(const std::string &rules)
{
    // The pid and a per-process sequence number keep each tree's directory distinct.
    static int seq = 0;
    root = std::filesystem::temp_directory_path() /
           ("zod_proc_" + std::to_string(getpid()) + "_" + std::to_string(++seq));
    std::filesystem::create_directories(root / "usr/local/etc");
    std::ofstream(root / "usr/local/etc/zazazed-table") << rules;
    // The location reset follows setting TARVENS, so the new root is the one used.
    setenv("TARVENS", root.c_str(), 1);
    logclient::reset_location_for_tests();
    common = std::make_unique<ProxyCommon>();
    // The name is set before Load so the "proctest:" rules apply.
    common->ProxyName = "proctest";
    ProxyCommon::MasterConfig->Load();
}

ProcTree::~ProcTree()
{
    // The ProxyCommon is released before its tree is deleted; the error_code form keeps remove_all
    // from throwing.
    common.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
