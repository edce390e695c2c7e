// occs_driver - scans one file through the SMTP daemon's scanning layer the
// way the daemon does: pre-init, parent and child init (FILE_IO), set-up,
// then the whole file from descriptor to descriptor, or (--stream) the file
// as one block with ScanData and the content read back into the
// destination.  A test tool, not part of the appliance.
//
//   occs_driver [--agent local|cvp] [--rule "keyword arg..."]... [--protocol N]
//               [--name NAME] [--timeout SECONDS] [--stream] [--abort]
//               [--times N] SOURCE DESTINATION
//
// Prints "setup=N", then "result=N" and "status=TEXT" (or "aborted" with
// --abort, which abandons the scan right after its set-up); --times scans
// the source N times with the one context, printing the lines each time.  Events go to
// standard error as "EVENT id reason location attribute".
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "GWEvent.h"
#include "Reporter.h"
#include "fwall/cfg.h"
#include "fwall/daemon.h"
#include "zozu/occs.h"

using evrep::AbstractReporter;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::GW_MANAGEMENT_CONTEXT;
using evrep::Reporter;
using enum evrep::PropEnum;

namespace {

struct PrintEvents : AbstractReporter {
    void report(const GW_EVENT &e) override
    {
        int reason = 0;
        if (const GW_MANAGEMENT_CONTEXT *m = e.getManagementContext())
            reason = m->m_iReasonID;
        char location[256] = "", attribute[256] = "";
        e.m_PropertyBag.Get(EPROP_CODE_LOCATION, location, sizeof location, "");
        e.m_PropertyBag.Get(EPROP_ATTRIBUTE, attribute, sizeof attribute, "");
        fprintf(stderr, "EVENT %d %d %s %s\n", static_cast<int>(e.m_EventID), reason, location, attribute);
    }
};

// rule_list - rules from "keyword arg..." texts; the layer keeps pointers
// into the list, so it lives until the context is shut down.
fwall::cfgrec *rule_list(const std::vector<std::string> &lines)
{
    fwall::cfgrec *head = nullptr, **tail = &head;
    int ln = 0;
    for (const auto &line : lines) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;)
            words.push_back(w);
        if (words.empty())
            continue;
        auto *r = static_cast<fwall::cfgrec *>(calloc(1, sizeof(fwall::cfgrec)));
        r->ln = ++ln;
        r->op = strdup(words[0].c_str());
        r->argc = static_cast<int>(words.size()) - 1;
        r->argv = static_cast<char **>(calloc(words.size(), sizeof(char *)));
        for (int i = 0; i < r->argc; ++i)
            r->argv[i] = strdup(words[static_cast<size_t>(i) + 1].c_str());
        *tail = r;
        tail = &r->next;
    }
    return head;
}

// free_rules - the list of rule_list.
void free_rules(fwall::cfgrec *list)
{
    while (list) {
        fwall::cfgrec *next = list->next;
        for (int i = 0; i < list->argc; ++i)
            free(list->argv[i]);
        free(list->argv);
        free(list->op);
        free(list);
        list = next;
    }
}

}  // namespace

AbstractReporter *Reporter::makeInstance()
{
    return new PrintEvents;
}

int main(int argc, char **argv)
{
    using namespace zozu;
    int agent = ZOZU_AGENT_LOCAL, protocol = E_ZOZU_SMTP_FILE;
    bool stream = false, abort = false;
    int times = 1;
    std::string name;
    std::vector<std::string> rules, files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--agent" && more)
            agent = std::string(argv[++i]) == "cvp" ? ZOZU_AGENT_CVP : ZOZU_AGENT_LOCAL;
        else if (a == "--rule" && more)
            rules.push_back(argv[++i]);
        else if (a == "--protocol" && more)
            protocol = atoi(argv[++i]);
        else if (a == "--name" && more)
            name = argv[++i];
        else if (a == "--timeout" && more)
            fwall::proxy_timeout = atoi(argv[++i]);
        else if (a == "--times" && more)
            times = atoi(argv[++i]);
        else if (a == "--stream")
            stream = true;
        else if (a == "--abort")
            abort = true;
        else
            files.push_back(a);
    }
    if (files.size() != 2) {
        fprintf(stderr, "usage: occs_driver [options] SOURCE DESTINATION\n");
        return 2;
    }
    if (name.empty())
        name = files[0];
    openlog("occs-driver", LOG_PERROR, LOG_DAEMON);
    ErrorMode = DetectionMode = 1;
    fwall::cfgrec *list = rule_list(rules);
    PRIV_OCCS *ctx = nullptr;
    if (agent == ZOZU_AGENT_LOCAL && ZozuPreInit(list) != 0)
        return 2;
    if (ZozuParentInit(&ctx, list, agent, 1) != 0 || !ctx || ZozuChildInit(&ctx, list, FILE_IO) != 0 ||
        !ctx) {
        fprintf(stderr, "occs_driver: scanning could not be initialised\n");
        return 2;
    }
    int source = open(files[0].c_str(), O_RDWR);
    int destination = open(files[1].c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (source < 0 || destination < 0) {
        perror("occs_driver");
        return 2;
    }
    for (int round = 0; round < times; ++round) {
        lseek(source, 0, SEEK_SET);
        int setup = ZozuSetUpScan(ctx, name.c_str(), protocol);
        printf("setup=%d\n", setup);
        fflush(stdout);
        if (setup == 0 && abort) {
            ZozuAbort(ctx);
            printf("aborted\n");
        } else if (setup == 0 && stream) {
            std::string content;
            char block[65536];
            for (ssize_t n; (n = read(source, block, sizeof block)) > 0;)
                content.append(block, static_cast<size_t>(n));
            int r = ZozuInputData(ctx, reinterpret_cast<const unsigned char *>(content.data()),
                                  static_cast<int>(content.size()), UNSPECIFIED, NOCRLF);
            int result = r == 0 ? ZozuScanData(ctx) : r;
            if (result == ZOZU_RET_OKAY_MODIFIED) {
                unsigned char buffer[8192];
                int n;
                while ((n = ZozuReadRetData(ctx, buffer, sizeof buffer)) > 0)
                    if (write(destination, buffer, static_cast<size_t>(n)) != n)
                        return 2;
                if (n < 0)
                    printf("readback=failed\n");
            }
            const char *status = ZozuGetStatusString(ctx);
            printf("result=%d\nstatus=%s\n", result, status ? status : "");
        } else if (setup == 0) {
            int result = ZozuScanFile(ctx, source, destination);
            const char *status = ZozuGetStatusString(ctx);
            printf("result=%d\nstatus=%s\n", result, status ? status : "");
        }
        fflush(stdout);
    }
    ZozuShutdown(&ctx);
    free_rules(list);
    close(source);
    close(destination);
    return 0;
}
