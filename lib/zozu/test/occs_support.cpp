// Support of the scanning-layer tests; see occs_support.h.
#include "occs_support.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "GWEvent.h"
#include "Reporter.h"

using evrep::AbstractReporter;
using evrep::GW_EVENT;
using evrep::GW_MANAGEMENT_CONTEXT;
using evrep::GW_SCAN_CONTEXT;
using evrep::Reporter;
using enum evrep::PropEnum;

// Shared by every Capture instance; Events::Clear empties it between checks, so each test sees
// only what it raised since then.
std::vector<SeenEvent> Events::all;

size_t Events::Count(int id)
{
    // Counts matching ids over all recorded events, e.g. events with ids 5, 7, 5 give Count(5) ==
    // 2 and Count(9) == 0.
    size_t n = 0;
    for (const auto &e : all)
        n += e.id == id;
    return n;
}

namespace {
// Copies each reported event into a SeenEvent; fields stay 0 or empty when the event has no
// management or scan context, or lacks the property asked for.
struct Capture : AbstractReporter {
    void report(const GW_EVENT &e) override
    {
        SeenEvent s;
        s.id = e.m_EventID;
        if (const GW_MANAGEMENT_CONTEXT *m = e.getManagementContext())
            s.reason = m->m_iReasonID;
        if (const GW_SCAN_CONTEXT *sc = e.getScanContext()) {
            s.scanRule = sc->getAnsiScanRule("");
            s.object = sc->getAnsiScannedObject("");
            s.action = sc->m_ActionTaken;
        }
        char buf[512];
        // Properties are read into a 512-byte buffer and kept only when Get reports success.
        if (e.m_PropertyBag.Get(EPROP_CODE_LOCATION, buf, sizeof buf, ""))
            s.location = buf;
        if (e.m_PropertyBag.Get(EPROP_ATTRIBUTE, buf, sizeof buf, ""))
            s.attribute = buf;
        Events::all.push_back(s);
    }
};
}  // namespace

// Defining makeInstance here routes the events the scanning layer raises to Capture.
AbstractReporter *Reporter::makeInstance()
{
    return new Capture;
}

// Each line is split on whitespace: the first word becomes op, the rest argv, which ends in a null
// entry; lines are numbered from 1. E.g. "dat-file-dir /nowhere" gives op "dat-file-dir", argc 1,
// argv {"/nowhere", null}; an empty line gives op "" and argc 0.
Rules::Rules(const std::vector<std::string> &lines)
{
    // tail always points at the link to fill next, so the records keep the order of the lines.
    fwall::cfgrec **tail = &head_;
    int ln = 0;
    for (const auto &line : lines) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;)
            words.push_back(w);
        auto *r = static_cast<fwall::cfgrec *>(calloc(1, sizeof(fwall::cfgrec)));
        r->ln = ++ln;
        r->op = strdup(words.empty() ? "" : words[0].c_str());
        r->argc = words.empty() ? 0 : static_cast<int>(words.size()) - 1;
        r->argv = static_cast<char **>(calloc(static_cast<size_t>(r->argc) + 1, sizeof(char *)));
        for (int i = 0; i < r->argc; ++i)
            r->argv[i] = strdup(words[static_cast<size_t>(i) + 1].c_str());
        *tail = r;
        tail = &r->next;
    }
}

// Frees each record's argument strings, then its argv array, its op and the record itself, walking
// the list until it ends.
Rules::~Rules()
{
    while (head_) {
        fwall::cfgrec *next = head_->next;
        for (int i = 0; i < head_->argc; ++i)
            free(head_->argv[i]);
        free(head_->argv);
        free(head_->op);
        free(head_);
        head_ = next;
    }
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/zozu_occs_XXXXXX";
    // mkdtemp fills in the X's of tmpl in place and creates the directory readable only by its
    // owner.
    path = mkdtemp(tmpl);
}

TempDir::~TempDir()
{
    std::filesystem::remove_all(path);
}

void open_test_log()
{
    // LOG_PERROR copies each syslog message to standard error, where Logged captures it.
    openlog("occs-test", LOG_PERROR, LOG_DAEMON);
}

std::string dat_dir()
{
    // With TARVENS_SOURCE_DIR unset the path is relative to the working directory.
    const char *src = std::getenv("TARVENS_SOURCE_DIR");
    return std::string(src ? src : ".") + "/sample/usr/local/etc/dat";
}
