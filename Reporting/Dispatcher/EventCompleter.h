/* EventCompleter - stamps every event with the appliance's own host data
 * and the arrival time, fills in the DAT and engine versions of virus
 * detections that lack them, and keeps the merged filter of the channels.
 *
 * The host data are read once at construction (uname and the status files
 * "BrackwellStatus.xml" and "Brackwell.xml" of $XMLCONFDIR) and never
 * change afterwards, so report() may run on two threads at once. */
#ifndef DISPATCHER_EVENTCOMPLETER_H
#define DISPATCHER_EVENTCOMPLETER_H

#include "ChannelInterface.h"

#include <string>

namespace dispatcher {

using managed::ChannelInterface;

class EventCompleter : public managed::ChannelInterface {
public:
    EventCompleter();
    explicit EventCompleter(evrep::AbstractReporter *reporter);
    ~EventCompleter() override = default;

    void setReporter(evrep::AbstractReporter *reporter) { m_pReporter = reporter; }
    /* report - complete the event in place, then pass it on. */
    void report(const evrep::GW_EVENT &event) override;
    bool ok() override { return true; }
    std::string &getError() override { return m_szError; }
    evrep::GW_FILTER getEventFilter() const override { return m_filter; }
    void shutdown() override {}
    void flush() override {}

    /* addFilter - merge one channel's filter (its always list is taken). */
    void addFilter(evrep::GW_FILTER &filter);

    void setComputerName(const char *v) { set(m_szComputerName, v); }
    void setIPAddress(const char *v) { set(m_szIPAddress, v); }
    void setMacAddress(const char *v) { set(m_szMacAddress, v); }
    void setOSPlatform(const char *v) { set(m_szOSPlatform, v); }
    void setOSVersion(const char *v) { set(m_szOSVersion, v); }
    void setDatVersion(const char *v) { set(m_szDatVersion, v); }
    void setEngineVersion(const char *v) { set(m_szEngineVersion, v); }

    const char *computerName() const { return m_szComputerName; }
    const char *ipAddress() const { return m_szIPAddress; }
    const char *macAddress() const { return m_szMacAddress; }
    const char *osPlatform() const { return m_szOSPlatform; }
    const char *osVersion() const { return m_szOSVersion; }
    const char *datVersion() const { return m_szDatVersion; }
    const char *engineVersion() const { return m_szEngineVersion; }

    /* init - host data from uname and the status files. */
    void init();
    /* DOMinit - versions, MAC and IP address from the status files. */
    void DOMinit();

private:
    static void set(char (&field)[128], const char *value);

    evrep::AbstractReporter *m_pReporter = nullptr;
    char m_szComputerName[128] = {};
    char m_szIPAddress[128] = {};
    char m_szMacAddress[128] = {};
    char m_szOSPlatform[128] = {};
    char m_szOSVersion[128] = {};
    char m_szDatVersion[128] = {};
    char m_szEngineVersion[128] = {};
    evrep::GW_FILTER m_filter;
    std::string m_szError;
};

}  // namespace dispatcher

#endif
