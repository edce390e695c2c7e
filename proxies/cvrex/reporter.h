/* reporter - the SMTP daemon's event reporter (see reporter.cpp).
 *
 * States: new (0) -> filter in force (2) at the first successful fetch,
 * else unreachable (1); unreachable -> filter in force at a later fetch.
 * The filter is never fetched again once it is in force. */
#ifndef CVREX_REPORTER_H
#define CVREX_REPORTER_H

#include <memory>

#include "IPCSender.h"
#include "Reporter.h"
#include "ReporterChain.h"

namespace cvrex {

class CVX_Reporter : public evrep::AbstractReporter {
public:
    enum State { STATE_NEW = 0, STATE_UNREACHABLE = 1, STATE_FILTER = 2 };

    CVX_Reporter();
    ~CVX_Reporter() override;
    CVX_Reporter(const CVX_Reporter &) = delete;
    CVX_Reporter &operator=(const CVX_Reporter &) = delete;

    /* report - pass event to the dispatcher when the filter wants it. */
    void report(const evrep::GW_EVENT &event) override;
    /* initFilter - fetch the dispatcher's filter, within the rate limit. */
    void initFilter();

    State state() const { return m_state; }
    int attempts() const { return m_attempts; }
    /* fetches - how many times the filter was actually asked for. */
    int fetches() const { return m_fetches; }

private:
    evrep::CIPCSender m_sender;
    std::unique_ptr<evrep::ConcreteFilter> m_filter;
    State m_state = STATE_NEW;
    int m_attempts = 0;
    int m_fetches = 0;
};

}  // namespace cvrex

#endif
