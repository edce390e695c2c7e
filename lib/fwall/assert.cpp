/* assert - the assertion handler (see fwall/assert.h). */
#include "fwall/assert.h"

#include <cstdlib>

#include "GWEvent.h"
#include "Reporter.h"

using evrep::GW_EVENT;
using evrep::Reporter;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace fwall {

void assert_failure(const char *text, const char *file, int line)
{
    GW_EVENT event;
    event.m_EventID = EVENT_SYS_ERROR;
    event.m_EventContext.m_Severity = 32;  // warning
    event.m_intendedAudience = 2;          // maintainers
    event.getManagementContext()->m_iReasonID = Reason_Unknown;
    if (text)
        event.m_PropertyBag.Set(EPROP_ATTRIBUTE, text);
    if (file)
        event.m_PropertyBag.Set(EPROP_FILENAME, file);
    event.m_PropertyBag.Set(EPROP_LINE_NUMBER, line);
    // Raised whatever the reporting modes say: the process is about to end.
    Reporter::reportEvent(event);
    std::exit(1);
}

}  // namespace fwall
