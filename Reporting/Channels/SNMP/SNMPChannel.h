/* SNMPChannel - the reporting channel that turns events into SNMP
 * version-1 traps.
 *
 * Configured once from the SNMPChannel section of "ReportingConfig.xml" in
 * $XMLCONFDIR.  Every event that passes its filter becomes one line of text
 * (expandEvent, at most 512 bytes, line breaks made blanks) sent as one
 * enterprise-specific trap of the enterprise JOX-MIB::event to each trap
 * manager, in the variable of the event's severity bit.  The names come
 * from our MIB module JOX-MIB, read from the installation's MIB directory.
 *
 * Promises: a failure of one trap is logged and touches no other manager;
 * the shared session template and the MIB library are used under the
 * named lock "SNMP Mutex".
 * Refuses: to run (not ok, logged, getError says why) without XMLCONFDIR,
 * without an active section, without exactly one Community (there is no
 * built-in community), or with a TrapManager that is no host[:port]. */
#ifndef SNMPCHANNEL_SNMPCHANNEL_H
#define SNMPCHANNEL_SNMPCHANNEL_H

#include "ChannelInterface.h"
#include "TranslationTable.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <list>
#include <memory>
#include <string>

namespace snmpchannel {

/* the trap port of a manager that names none */
inline constexpr int kTrapPort = 162;
/* the longest text of a trap */
inline constexpr std::size_t kMaxText = 512;
/* our MIB module's directory, below the installation directory */
inline constexpr char kMibDirectory[] = "/usr/local/share/snmp/mibs";

/* peerName - the net-snmp peer name of a TrapManager value: host or
 * address with the port, 162 when it names none; false (why says why)
 * when the value is no host[:port] or the port is not 1 to 65535. */
bool peerName(const std::string &value, std::string &peer, std::string &why);
/* forMail - a moment as local time, "%a, %d %b %Y %H:%M:%S %z (%Z)". */
std::string forMail(time_t when);

class SNMPChannel : public managed::ChannelInterface {
public:
    SNMPChannel();
    ~SNMPChannel() override;

    void report(const evrep::GW_EVENT &event) override;
    bool ok() override { return m_fReady; }
    std::string &getError() override { return m_szError; }
    evrep::GW_FILTER getEventFilter() const override { return m_filter; }
    void shutdown() override {}
    void flush() override {}

    /* expandEvent - the event as one line of text. */
    std::string expandEvent(const evrep::GW_EVENT &event);
    /* sendTrap - one trap to host: 0 when handed to the library for
     * sending, -1 when building it or opening the session failed. */
    static int sendTrap(std::string host, const std::string &community, int severity, const char *text);
    /* getTrap - the variable of a severity bit (resolved once, then cached). */
    static bool getTrap(int severity, oid *name, size_t &length);
    /* snmp_error_message - the library's text for a session's last error. */
    static std::string snmp_error_message(netsnmp_session *session);
    /* mutexHandle - the named lock "SNMP Mutex", made on first use; -1 if not. */
    static int mutexHandle();

    const std::list<std::string> &trapManagers() const { return m_lTrapManagers; }

private:
    /* notReady - log why the channel does not run and keep the reason. */
    void notReady(const std::string &why);
    /* setupSession - the library and the session template, once per process. */
    static void setupSession();

    std::unique_ptr<evrep::TranslationTable> m_pTranslationTable;
    std::string m_szError;
    bool m_fReady = false;
    evrep::GW_FILTER m_filter;
    std::list<std::string> m_lTrapManagers;
    std::list<std::string> m_lCommunities;
    std::string m_szCommunity;
};

}  // namespace snmpchannel

extern "C" managed::ChannelInterface *getInterface();

#endif
