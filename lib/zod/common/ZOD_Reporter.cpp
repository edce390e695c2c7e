/* ZOD_Reporter - the proxies' event reporter (see ZOD_Reporter.h). */
#include "ZOD_Reporter.h"

#include <syslog.h>

#include "logging.h"

using evrep::AbstractReporter;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::GW_FILTER;
using evrep::GW_MANAGEMENT_CONTEXT;
using evrep::GW_SCAN_CONTEXT;
using evrep::GW_WARNING;
using evrep::ModeSettingFilter;
using evrep::PropEnum;
using evrep::ReportDispatcher;
using evrep::ReportingIsOk;
using enum evrep::PropEnum;

namespace zod {

// Dispatcher shared by every ZOD_Reporter. Each constructor installs a new one and deletes the one
// it replaces, and any destructor deletes it.
AbstractReporter *ZOD_Reporter::c_pDispatcher = nullptr;

void TallyNotifier::report(const GW_EVENT &event, std::string text)
{
    // Severities at or below GW_WARNING are logged at priority 5; all others are logged at 4.
    int priority = event.m_EventContext.m_Severity <= GW_WARNING ? 5 : 4;
    // The event text goes in as the argument to "%s", so any '%' inside it is written literally.
    SendLog(priority, static_cast<events>(event.m_EventID), "%s", text.c_str());
}

bool TallyTranslatingReporter::line(const GW_EVENT &event, std::string &out) const
{
    // No line is produced when the translator or notifier is unset, or when the event ID has no
    // translation.
    if (!m_pTranslator || !m_pNotifier)
        return false;
    std::string text;
    if (!m_pTranslator->translateEvent(event.m_EventID, text))
        return false;
    std::string detail;
    std::string label;
    if (event.m_iUnionDiscriminant == GW_EVENT::MANAGEMENT_CONTEXT) {
        const GW_MANAGEMENT_CONTEXT *mc = event.getManagementContext();
        // A management event needs a translated reason. After it, each property from
        // EPROP_FILENAME to EPROP_NEWVERSION is appended as ",label" followed by the value, but
        // only when the property is present and its label translates.
        if (!mc || !m_pTranslator->translateReason(mc->m_iReasonID, detail))
            return false;
        for (int id = EPROP_FILENAME; id <= EPROP_NEWVERSION; id++) {
            char value[512];
            PropEnum prop = static_cast<PropEnum>(id);
            if (event.m_PropertyBag.Get(prop, value, sizeof value, "") &&
                m_pTranslator->translateProperty(prop, label))
                detail += "," + label + value;
        }
    } else if (event.m_iUnionDiscriminant == GW_EVENT::SCAN_CONTEXT) {
        const GW_SCAN_CONTEXT *sc = event.getScanContext();
        struct {
            PropEnum prop;
            const char *value;
        } items[] = {
            {EPROP_DET_DATVERSION, sc ? sc->getAnsiDatVersion("") : ""},
            {EPROP_DET_SCANRULE, sc ? sc->getAnsiScanRule("") : ""},
            {EPROP_DET_SCANRULETYPE, sc ? sc->getAnsiScanRuleType("") : ""},
            {EPROP_DET_SCANNEDOBJ, sc ? sc->getAnsiScannedObject("") : ""},
            {EPROP_DET_USER, sc ? sc->getAnsiUser("") : ""},
        };
        // Scan events always get all five items. The label is empty when it does not translate,
        // and the value is empty when the event has no scan context.
        for (const auto &item : items) {
            label.clear();
            m_pTranslator->translateProperty(item.prop, label);
            detail += "," + label + item.value;
        }
    }
    // Any other context gives the event text followed by a bare trailing comma.
    out = text + "," + detail;
    return true;
}

void TallyTranslatingReporter::report(const GW_EVENT &event)
{
    std::string text;
    if (line(event, text))
        m_pNotifier->report(event, text);
}

// The translating reporter is registered before the IPC sender, so each event is logged before it
// is sent to the dispatcher.
ZOD_Reporter::ZOD_Reporter()
{
    m_tr.useTranslator(&m_tt);
    m_tr.useNotifier(&m_sn);
    auto *dispatcher = new ReportDispatcher();
    dispatcher->registerReporter(m_tr, "");
    dispatcher->registerReporter(m_IPCsender, "");
    delete swapDispatcher(dispatcher);
}

ZOD_Reporter::~ZOD_Reporter()
{
    delete c_pDispatcher;
    c_pDispatcher = nullptr;
}

// A null argument leaves the current dispatcher in place and returns null.
AbstractReporter *ZOD_Reporter::swapDispatcher(AbstractReporter *next)
{
    if (!next)
        return nullptr;
    AbstractReporter *old = c_pDispatcher;
    c_pDispatcher = next;
    return old;
}

bool ZOD_Reporter::fetchFilter()
{
    GW_FILTER filter = m_IPCsender.getEventFilter();
    // Clearing ReportingIsOk makes report() retry this fetch on a later event.
    if (!m_IPCsender.IsValidFilter()) {
        ReportingIsOk = 0;
        return false;
    }
    // Drops the guessed modes before the dispatcher's filter is installed.
    if (m_filterStatus == FS_GUESSED) {
        DetectionMode = 0;
        ErrorMode = 0;
    }
    m_pFilter = std::make_unique<ModeSettingFilter>(filter);
    m_filterStatus = FS_KNOWN;
    return true;
}

void ZOD_Reporter::startup()
{
    if (m_IPCsender.ok())
        ReportingIsOk = 1;
    if (ReportingIsOk)
        fetchFilter();
    else
        syslog(LOG_ALERT, "IPC Sender NOT OK: %s", m_IPCsender.getError().c_str());
    // When no valid filter arrived, both modes are switched on so that errors and detections are
    // still raised.
    if (m_filterStatus != FS_KNOWN) {
        DetectionMode = 1;
        ErrorMode = 1;
        m_filterStatus = FS_GUESSED;
    }
}

AbstractReporter *ZOD_Reporter::makeStarted()
{
    auto *reporter = new ZOD_Reporter();
    try {
        // A start that throws still returns the reporter. The caller owns it.
        reporter->startup();
    } catch (...) {
        syslog(LOG_ALERT, "%s", "Could not start up ZOD reporter");
    }
    return reporter;
}

void ZOD_Reporter::report(const GW_EVENT &event)
{
    if (c_pDispatcher)
        c_pDispatcher->report(event);
    // The retry runs after dispatch, so the event that triggers it is still handled under the
    // previous modes.
    if (!ReportingIsOk && m_IPCsender.ok()) {
        ReportingIsOk = 1;
        fetchFilter();
    }
}

}  // namespace zod
