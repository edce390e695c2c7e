/* reporter - the SMTP daemon's event reporter, CVX_Reporter.
 *
 * Sends events to the event dispatcher and lets through only those that the
 * dispatcher's merged channel filter wants.  Fetching the filter also sets
 * the reporting modes that the daemon tests before it builds an event.
 * Without a dispatcher it raises errors and detections only and asks for
 * the filter again at a slowing rate: the first five attempts (the
 * constructor's is the first), then every tenth.
 *
 * Promises: a report never blocks and never fails the caller; once the
 * dispatcher's filter is in force it is kept for the process's life. */
#include "reporter.h"

#include "Reporter.h"

using evrep::AbstractReporter;
using evrep::ConcreteFilter;
using evrep::DetailMode;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::GW_FILTER;
using evrep::Reporter;
using evrep::StatsMode;
using evrep::TraceMode;

namespace cvrex {

namespace {

// Severity bits of the reporting modes.
constexpr uint32_t kErrorBits = 32 | 64 | 128;
constexpr uint32_t kStatsBits = 4;
constexpr uint32_t kDetailBits = 8;
constexpr uint32_t kDetectionBits = 16;
constexpr uint32_t kTraceBits = 2;

}  // namespace

CVX_Reporter::CVX_Reporter()
{
    initFilter();
}

CVX_Reporter::~CVX_Reporter() = default;

void CVX_Reporter::initFilter()
{
    m_attempts++;
    if (m_attempts > 5 && m_attempts % 10 != 0)
        return;
    m_fetches++;
    GW_FILTER received = m_sender.getEventFilter();
    if (m_sender.ok() && m_sender.IsValidFilter()) {
        m_filter = std::make_unique<ConcreteFilter>(received);
        if (m_state == STATE_UNREACHABLE) {
            ErrorMode = 0;
            DetectionMode = 0;
        }
        m_state = STATE_FILTER;
        uint32_t mask = received.m_fSeverity;
        ErrorMode |= (mask & kErrorBits) != 0;
        StatsMode |= (mask & kStatsBits) != 0;
        DetailMode |= (mask & kDetailBits) != 0;
        DetectionMode |= (mask & kDetectionBits) != 0;
        TraceMode |= (mask & kTraceBits) != 0;
        return;
    }
    m_state = STATE_UNREACHABLE;
    if (!m_filter) {
        // The sender's stored filter is empty before any reply: fall back to
        // what the modes below announce, errors and detections.
        if (received.m_fSeverity == 0) {
            received.m_fSeverity = kErrorBits | kDetectionBits;
            received.m_fAudience = 0xffffffffu;
        }
        m_filter = std::make_unique<ConcreteFilter>(received);
    }
    ErrorMode = 1;
    DetectionMode = 1;
    StatsMode = 0;
    DetailMode = 0;
    TraceMode = 0;
}

void CVX_Reporter::report(const GW_EVENT &event)
{
    if (m_state != STATE_FILTER)
        initFilter();
    if (m_filter && m_filter->filter(event))
        m_sender.report(event);
}

}  // namespace cvrex

AbstractReporter *Reporter::makeInstance()
{
    return new cvrex::CVX_Reporter();
}
