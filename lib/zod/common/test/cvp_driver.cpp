// cvp_driver - scans files through the agent that "agent-type" selects (cvp)
// the way a proxy does: set-up, the content in blocks, ScanData, and the
// changed content read back when the result calls for it.  A test tool, not
// part of the appliance.
//
//   cvp_driver --port N [--server HOST] [--repair] [--out DIR] [--block N]
//              [--proto http|ftp|smtp] [--src IP] [--dst IP] [--no-collect]
//              FILE...
//
// Prints one line per file: "FILE: CLEAN", "FILE: FOUND status",
// "FILE: REPAIRED status" (the bytes read back go to DIR/basename),
// "FILE: NOTCHECKED", "FILE: RETRY", "FILE: FAIL", "FILE: SKIPPED" (the
// server will not scan it), "FILE: SENT" (--no-collect: the result is left
// at the server) or "FILE: ERROR what".  The agent's events go to stderr.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Reporter.h"
#include "ZOZUConn.h"
#include "ZozuCfg.h"
#include "scanagents_support.h"

using evrep::ErrorMode;

using zod::CVP_DEST_ADDR;
using zod::CVP_SOURCE_ADDR;
using zod::DONT_USE;
using zod::E_ZOZU_AGT_CVP;
using zod::E_ZOZU_AGT_DUMMY;
using zod::E_ZOZU_FTP;
using zod::E_ZOZU_HTTP;
using zod::E_ZOZU_SMTP_STREAM;
using zod::FAIL_ERROR;
using zod::NOCRLF;
using zod::NOT_CHECKED;
using zod::OKAY_MODIFIED;
using zod::PROXY_PROT_T;
using zod::RETRY_ERROR;
using zod::UNSPECIFIED;
using zod::USE_ORIG;
using zod::ZOZU_AGENT_T;
using zod::ZozuCfg_agent_type;
using zod::ZOZUConn;

int main(int argc, char **argv)
{
    MapConfig cfg;
    cfg.values["agent-type"] = {"cvp"};
    cfg.values["badcontent-handling"] = {"reject"};
    std::string server = "127.0.0.1", port, outDir;
    size_t block = 4096;
    PROXY_PROT_T proto = E_ZOZU_HTTP;
    uint32_t src = 0, dst = 0;
    bool collect = true;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--repair")
            cfg.values["badcontent-handling"] = {"repair"};
        else if (a == "--no-collect")
            collect = false;
        else if (a == "--server" && more)
            server = argv[++i];
        else if (a == "--port" && more)
            port = argv[++i];
        else if (a == "--out" && more)
            outDir = argv[++i];
        else if (a == "--block" && more)
            block = std::max(1, atoi(argv[++i]));
        else if (a == "--src" && more)
            inet_pton(AF_INET, argv[++i], &src);
        else if (a == "--dst" && more)
            inet_pton(AF_INET, argv[++i], &dst);
        else if (a == "--proto" && more) {
            std::string p = argv[++i];
            proto = p == "ftp" ? E_ZOZU_FTP : p == "smtp" ? E_ZOZU_SMTP_STREAM : E_ZOZU_HTTP;
        } else
            files.push_back(a);
    }
    cfg.values["cvp-server"] = {server, port};
    ErrorMode = 1;

    ZOZU_AGENT_T type = E_ZOZU_AGT_DUMMY;
    ZozuCfg_agent_type(&cfg, &type);
    std::unique_ptr<ZOZUConn> agent(ZOZUConn::InitScanner(type, &cfg));
    if (!agent || agent->IsEnabled() != 0 || agent->GetScanAgentType() != E_ZOZU_AGT_CVP) {
        fprintf(stderr, "cvp_driver: the CVP agent could not be initialised\n");
        return 2;
    }
    agent->SetValue(&src, CVP_SOURCE_ADDR);
    agent->SetValue(&dst, CVP_DEST_ADDR);
    int status = 0;
    for (const auto &file : files) {
        std::string content;
        if (!ReadFile(file, content)) {
            printf("%s: ERROR unreadable\n", file.c_str());
            status = 1;
            continue;
        }
        std::string path = file;
        int r = agent->SetUpScan(path.data(), proto, nullptr);
        if (r == 1) {
            printf("%s: SKIPPED\n", file.c_str());
            continue;
        }
        if (r != 0) {
            printf("%s: ERROR set-up\n", file.c_str());
            status = 1;
            break;  // a failed set-up shuts the agent down
        }
        bool sent = true;
        for (size_t at = 0; at < content.size() && sent; at += block) {
            size_t n = std::min(block, content.size() - at);
            sent = agent->InputData(reinterpret_cast<unsigned char *>(content.data() + at),
                                    static_cast<int>(n), UNSPECIFIED, NOCRLF) == 0;
        }
        if (!sent) {
            printf("%s: ERROR send\n", file.c_str());
            status = 1;
            continue;
        }
        if (!collect) {
            printf("%s: SENT\n", file.c_str());
            fflush(stdout);
            continue;
        }
        r = agent->ScanData();
        const char *text = agent->GetStatusString() ? agent->GetStatusString() : "";
        switch (r) {
        case USE_ORIG:
            printf("%s: CLEAN\n", file.c_str());
            break;
        case DONT_USE:
            printf("%s: FOUND %s\n", file.c_str(), text);
            break;
        case NOT_CHECKED:
            printf("%s: NOTCHECKED\n", file.c_str());
            break;
        case RETRY_ERROR:
            printf("%s: RETRY\n", file.c_str());
            break;
        case FAIL_ERROR:
            printf("%s: FAIL\n", file.c_str());
            break;
        case OKAY_MODIFIED: {
            std::string back;
            if (DrainRetData(agent.get(), back) < 0) {
                printf("%s: ERROR read-back\n", file.c_str());
                status = 1;
                break;
            }
            printf("%s: REPAIRED %s\n", file.c_str(), text);
            if (!outDir.empty()) {
                std::ofstream out(outDir + "/" + file.substr(file.rfind('/') + 1), std::ios::binary);
                out << back;
            }
            break;
        }
        default:
            printf("%s: ERROR %d\n", file.c_str(), r);
            status = 1;
            break;
        }
        fflush(stdout);
    }
    agent->Shutdown();
    for (const auto &e : Recorded::events)
        fprintf(stderr, "EVENT %d %d %s %s\n", e.id, e.reason, e.location.c_str(), e.attribute.c_str());
    return status;
}
