/* test_reporter - the unit tests' reporter: every event is written to
 * standard error as one line, "event <id> sev=<s> aud=<a> reason=<r>" and
 * the properties attribute, file and line, so death tests can read it. */
#include <cstdio>

#include "GWEvent.h"
#include "Reporter.h"

using evrep::AbstractReporter;
using evrep::GW_EVENT;
using evrep::GW_MANAGEMENT_CONTEXT;
using evrep::Reporter;
using enum evrep::PropEnum;

namespace {

class StderrReporter : public AbstractReporter {
public:
    void report(const GW_EVENT &e) override
    {
        char attr[256], file[256], line[32];
        bool hasAttr = e.m_PropertyBag.Get(EPROP_ATTRIBUTE, attr, sizeof attr, "");
        bool hasFile = e.m_PropertyBag.Get(EPROP_FILENAME, file, sizeof file, "");
        e.m_PropertyBag.Get(EPROP_LINE_NUMBER, line, sizeof line, "none");
        const GW_MANAGEMENT_CONTEXT *m = e.getManagementContext();
        std::fprintf(stderr, "event %d sev=%u aud=%d reason=%d attr=%s file=%s line=%s\n",
                     static_cast<int>(e.m_EventID), e.m_EventContext.m_Severity, e.m_intendedAudience,
                     m ? static_cast<int>(m->m_iReasonID) : -1, hasAttr ? attr : "(none)",
                     hasFile ? file : "(none)", line);
    }
};

}  // namespace

AbstractReporter *Reporter::makeInstance()
{
    return new StderrReporter();
}
