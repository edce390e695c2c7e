// mimecheck - the MIME checker as a command, for tests: a message on
// standard input, the rebuilt message on standard output, and on standard
// error one "EVENT id reason attribute<TAB>filename<TAB>rule<TAB>count" line per event
// and a last "STATUS n" line.  Scanning goes through the real scanning
// layer and libquenda.so when --dat names a signature directory.
//
// Options: --all (whole-message scan), --dat DIR, --tmp DIR, --repair,
// --strip, --max-size N, --max-count N, --deny-ext X, --deny-name X (both
// repeatable), --alternate, --strict VALUE, --uue-log-type N, --long-names,
// --addresses, --agent NAME, --msgdir DIR, --from TEXT.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "GWEvent.h"
#include "Reporter.h"
#include "mimeChecker/mimeChecker.h"

using evrep::AbstractReporter;
using evrep::DetailMode;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::GW_MANAGEMENT_CONTEXT;
using evrep::GW_SCAN_CONTEXT;
using evrep::Reporter;
using enum evrep::PropEnum;

using namespace CVREX;

namespace {

// Printer is the reporter that Reporter::makeInstance hands out, so every event raised while
// checking becomes one EVENT line on standard error.
struct Printer : AbstractReporter {
    void report(const GW_EVENT &e) override
    {
        // Each field fills a fixed buffer and defaults to "" when the property is absent, so the
        // line always has four tab-separated fields, some of them possibly empty.
        char attr[512] = "", file[512] = "", rule[512] = "", count[64] = "";
        e.m_PropertyBag.Get(EPROP_ATTRIBUTE, attr, sizeof attr, "");
        e.m_PropertyBag.Get(EPROP_FILENAME, file, sizeof file, "");
        e.m_PropertyBag.Get(EPROP_COUNT, count, sizeof count, "");
        // The rule comes from the scan context when the event has one, and from the EPROP_RULE
        // property otherwise.
        if (const GW_SCAN_CONTEXT *s = e.getScanContext())
            snprintf(rule, sizeof rule, "%s", s->getAnsiScanRule(""));
        else
            e.m_PropertyBag.Get(EPROP_RULE, rule, sizeof rule, "");
        // Events without a management context print 0 as their reason.
        int reason = 0;
        if (const GW_MANAGEMENT_CONTEXT *m = e.getManagementContext())
            reason = m->m_iReasonID;
        fprintf(stderr, "EVENT %d %d %s\t%s\t%s\t%s\n", static_cast<int>(e.m_EventID), reason, attr, file,
                rule, count);
    }
};

// RuleList - zazazed-table records made from "keyword arg..." words.
class RuleList {
public:
    // The list owns its records: strings and the argv array came from strdup and calloc and are
    // freed, and the record came from new and is deleted. A pointer handed out by add or head is
    // valid only while the list lives.
    ~RuleList()
    {
        for (auto *r : recs_) {
            for (int i = 0; i < r->argc; ++i)
                free(r->argv[i]);
            free(r->argv);
            free(r->op);
            delete r;
        }
    }
    // Builds one record holding the keyword and a copy of every argument, with argv ending in a
    // null entry because calloc reserves args.size() + 1 slots. Each record's ln is its 1-based
    // position, and the previous record's next points to it. Example: three adds give ln 1, 2 and
    // 3, and head()->next->next is the third record.
    fwall::cfgrec *add(const std::string &op, const std::vector<std::string> &args)
    {
        auto *r = new fwall::cfgrec{};
        r->ln = static_cast<int>(recs_.size()) + 1;
        r->op = strdup(op.c_str());
        r->argc = static_cast<int>(args.size());
        r->argv = static_cast<char **>(calloc(args.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < args.size(); ++i)
            r->argv[i] = strdup(args[i].c_str());
        if (!recs_.empty())
            recs_.back()->next = r;
        recs_.push_back(r);
        return r;
    }
    // Returns null for an empty list, otherwise the start of the chain built by add.
    fwall::cfgrec *head() const { return recs_.empty() ? nullptr : recs_.front(); }

private:
    std::vector<fwall::cfgrec *> recs_;
};

}  // namespace

// Every event the checker reports goes to a new Printer.
AbstractReporter *Reporter::makeInstance()
{
    return new Printer;
}

int main(int argc, char **argv)
{
    // LOG_PERROR copies syslog messages to standard error, so they can appear among the EVENT
    // lines.
    openlog("mimecheck", LOG_PERROR, LOG_DAEMON);
    // scanUUBody sends its log lines only when DetectionMode is non-zero, and passes the mode on
    // to each CheckEvent.
    ErrorMode = DetectionMode = DetailMode = 1;
    mimeChecker::checkMimeConfig_t cfg;
    bool all = false, repair = false;
    std::string dat, tmp = "/tmp", from;
    std::vector<std::string> exts, names;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as this option's value. An option at the end of the line prints
        // a message and exits with status 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "mimecheck: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--all")
            all = true;
        else if (a == "--dat")
            dat = next();
        else if (a == "--tmp")
            tmp = next();
        else if (a == "--repair")
            repair = true;
        else if (a == "--strip")
            cfg.fStripAttachments = 1;
        else if (a == "--max-size")
            cfg.maxAttachmentSize = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--max-count")
            cfg.maxAttachmentCount = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--deny-ext")
            exts.push_back(next());
        else if (a == "--deny-name")
            names.push_back(next());
        else if (a == "--alternate")
            cfg.fUseAlternate = 1;
        else if (a == "--strict")
            cfg.strictPartialParse = parseStrictPartialParse(next().c_str());
        else if (a == "--uue-log-type")
            cfg.uueLogType = std::stoi(next());
        else if (a == "--long-names")
            cfg.fCheckLongFilename = 1;
        else if (a == "--addresses")
            cfg.fCheckAddresses = 1;
        else if (a == "--agent")
            cfg.scanningAgent = next().c_str();
        else if (a == "--msgdir")
            cfg.messageFileDir = next().c_str();
        else if (a == "--from")
            from = next();
        else {
            // Unknown options, missing values and a failed scanning start all exit with 2. A
            // completed check always exits with 0.
            fprintf(stderr, "mimecheck: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    // The lists live until main returns, so the record pointers stored in cfg stay valid for the
    // whole check.
    RuleList extRule, nameRule, settings;
    // All values of an option go into one record. Example: --deny-ext exe --deny-ext scr gives a
    // single "strip-attachment-types" record with argc 2.
    if (!exts.empty())
        cfg.deniedExtensions = extRule.add("strip-attachment-types", exts);
    if (!names.empty())
        cfg.deniedNames = nameRule.add("strip-attachment-names", names);

    // Without --dat the scanning layer is never started, ctx stays null, and no shutdown is done.
    zozu::PRIV_OCCS *ctx = nullptr;
    if (!dat.empty()) {
        settings.add("dat-file-dir", {dat});
        settings.add("tmp-directory", {tmp});
        settings.add("badcontent-handling", {repair ? "repair" : "reject"});
        // Initialisation runs in three steps in order. The || chain stops at the first non-zero
        // return, and a null ctx after either init also counts as failure, before any input is
        // read.
        if (zozu::ZozuPreInit(settings.head()) != 0 ||
            zozu::ZozuParentInit(&ctx, settings.head(), zozu::ZOZU_AGENT_LOCAL, 1) != 0 || !ctx ||
            zozu::ZozuChildInit(&ctx, settings.head(), zozu::FILE_IO) != 0 || !ctx) {
            fprintf(stderr, "mimecheck: the scanning layer did not start\n");
            return 2;
        }
        cfg.pScanContext = ctx;
    }

    // Reads all of standard input byte for byte, since istreambuf_iterator skips no white space.
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    mimeChecker checker(cfg);
    checker.setFrom(from.c_str());
    DwString out;
    // --all selects checkAllMime, otherwise checkMime. Both write the rebuilt message into out.
    int status = all ? checker.checkAllMime(DwString(in), out) : checker.checkMime(DwString(in), out);
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
    // The check's result is reported only here, not in the exit code.
    fprintf(stderr, "STATUS %d\n", status);
    if (ctx)
        zozu::ZozuShutdown(&ctx);
    return 0;
}
