/* logging - the framework's log object, its threads and SendLog (see
 * logging.h).  The level table keeps one entry per event; an event without
 * an entry has level 0 and is written at every level. */
#include "logging.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zod {

using logclient::CTally;
using logclient::daemonmsg_settext;
using logclient::daemonmsg_template;
using logclient::hexescNonAscii;
using logclient::log_daemonmsg;
using logclient::TALLY_ROUTE_DAEMON;
using logclient::TALLY_ROUTE_SYSLOG;

// Each level here is compared in WithinLogLevel with the level a record asks for, and the record
// is written when the table level is at most that. For example, EVNT_DEBUG at 5 is skipped for a
// request of 3, while EVNT_OTHER_OK at 0 passes any level of 0 or more. The table is sorted by
// event on first use, so the order written here does not matter.
EvntLevel evnt_table[EVNT_TABLE_SIZE] = {
    {EVNT_OTHER_OK, 0},
    {EVNT_OTHER_ERROR, 0},
    {EVNT_UNKNOWN, 4},
    {EVNT_UNHDLD_EXCEPT, 0},
    {EVNT_GRANTED, 2},
    {EVNT_DENIED, 1},
    {EVNT_DENIED_ERROR, 1},
    {EVNT_DENIED_SVC, 1},
    {EVNT_DENIED_SVC_SRC, 1},
    {EVNT_DENIED_SVC_DEST, 1},
    {EVNT_DENIED_SVC_USER, 1},
    {EVNT_DENIED_SVC_DESTPORT, 1},
    {EVNT_DENIED_SVC_POLICY, 1},
    {EVNT_DENIED_OP, 1},
    {EVNT_DENIED_OP_USER, 1},
    {EVNT_DENIED_OP_POLICY, 1},
    {EVNT_DENIED_OP_FILEREAD, 1},
    {EVNT_DENIED_OP_FILEWRITE, 1},
    {EVNT_DENIED_OTHER, 1},
    {EVNT_FW_OK, 1},
    {EVNT_FW_UP, 1},
    {EVNT_FW_ERROR, 1},
    {EVNT_FW_DOWN, 1},
    {EVNT_FW_STARTING, 1},
    {EVNT_FW_RESTARTING, 1},
    {EVNT_FW_EXITING, 1},
    {EVNT_FW_WRONG_VERSION, 1},
    {EVNT_AUTH_INFO, 1},
    {EVNT_AUTH_INFO_WIZ, 1},
    {EVNT_AUTH_INFO_GWIZ, 1},
    {EVNT_AUTH_INFO_UNGWIZ, 1},
    {EVNT_AUTH_INFO_ENABLE_USER, 1},
    {EVNT_AUTH_INFO_DISABLE_USER, 1},
    {EVNT_AUTH_INFO_ADD_USER, 1},
    {EVNT_AUTH_INFO_DEL_USER, 1},
    {EVNT_AUTH_INFO_MOD_USER, 1},
    {EVNT_AUTH_INFO_RENAME_USER, 1},
    {EVNT_AUTH_INFO_LIST, 1},
    {EVNT_AUTH_INFO_DISPLAY, 1},
    {EVNT_AUTH_INFO_CHG_PROT, 1},
    {EVNT_AUTH_INFO_CHG_PASSWD, 1},
    {EVNT_AUTH_SUCCESS, 2},
    {EVNT_AUTH_SUCCESS_PRIV, 2},
    {EVNT_AUTH_FAILURE, 1},
    {EVNT_AUTH_FAIL_NO_USER, 1},
    {EVNT_AUTH_BADPASSWD, 1},
    {EVNT_AUTH_FAIL_DISABLED, 1},
    {EVNT_AUTH_ERROR, 1},
    {EVNT_AUTH_MULTI_FAIL, 1},
    {EVNT_AUTH_FAIL_LOCKED, 1},
    {EVNT_AUTH_FAIL_PRIV, 1},
    {EVNT_LOGIN_SUCCEED, 1},
    {EVNT_LOGIN_PRIV, 1},
    {EVNT_LOGIN_FAIL, 1},
    {EVNT_LOGIN_MULTI_FAIL, 1},
    {EVNT_CONN_OK, 3},
    {EVNT_CONN_ACCEPTED, 3},
    {EVNT_CONN_DPF_ABSORBED, 0},
    {EVNT_CONN_DROP, 2},
    {EVNT_CONN_CLOSED, 2},
    {EVNT_CONN_TIMEOUT, 3},
    {EVNT_CONN_REFUSED, 3},
    {EVNT_CONN_RESET, 3},
    {EVNT_CONN_NORESPONSE, 3},
    {EVNT_CONN_ERROR, 2},
    {EVNT_CONN_NO_SOCKET, 1},
    {EVNT_CONN_FAILED, 2},
    {EVNT_CONN_BIND_FAILED, 1},
    {EVNT_CONN_LISTEN_FAILED, 1},
    {EVNT_CONN_ACCEPT_FAILED, 1},
    {EVNT_CONN_SELECT_FAILED, 3},
    {EVNT_CONN_READ_ERROR, 3},
    {EVNT_CONN_WRITE_ERROR, 3},
    {EVNT_CONN_FAILED_GETPEERNAME, 2},
    {EVNT_CONN_IPOPTIONS_USED, 4},
    {EVNT_PKT_OK, 4},
    {EVNT_PKT_ACCEPT, 4},
    {EVNT_PKT_ABSORB, 4},
    {EVNT_PKT_IGNORE, 4},
    {EVNT_PKT_FORWARD, 4},
    {EVNT_PKT_ENCRYPT, 4},
    {EVNT_PKT_ERROR, 1},
    {EVNT_PKT_DROP, 4},
    {EVNT_PKT_INVALID, 1},
    {EVNT_PKT_REJECT, 1},
    {EVNT_PKT_UNSERV_PORT, 1},
    {EVNT_PKT_NO_FWD_SCREEN, 1},
    {EVNT_ROUTE_OK, 4},
    {EVNT_ROUTE_ERROR, 1},
    {EVNT_ROUTE_NOROUTETOHOST, 4},
    {EVNT_ROUTE_ICMPREDIRECT, 1},
    {EVNT_ENCRYPT_OK, 1},
    {EVNT_ENCRYPT_UP, 1},
    {EVNT_ENCRYPT_ERROR, 1},
    {EVNT_ENCRYPT_DOWN, 1},
    {EVNT_ENCRYPT_EN_FAILED, 1},
    {EVNT_ENCRYPT_DE_FAILED, 1},
    {EVNT_SVC_OK, 0},
    {EVNT_SVC_UP, 1},
    {EVNT_SVC_INFO, 4},
    {EVNT_SVC_CANCELLED, 0},
    {EVNT_SVC_STARTING, 1},
    {EVNT_SVC_RESTART, 1},
    {EVNT_SVC_DOWN, 0},
    {EVNT_SVC_EXIT, 1},
    {EVNT_SVC_CONN_EXIT, 2},
    {EVNT_SVC_SIG_CAUGHT, 3},
    {EVNT_SVC_ERROR, 0},
    {EVNT_SVC_EXIT_ERROR, 1},
    {EVNT_SVC_CONN_EXIT_ERROR, 0},
    {EVNT_SVC_LOOKUP_FAILED, 2},
    {EVNT_SVC_LOOKUP_ERROR, 2},
    {EVNT_CONFIG_OK, 4},
    {EVNT_CONFIG_ERROR, 1},
    {EVNT_CONFIG_ARGERROR, 1},
    {EVNT_CONFIG_BADCONFIG, 1},
    {EVNT_CONFIG_NODATA, 1},
    {EVNT_CONFIG_PORTINUSE, 1},
    {EVNT_NET_OK, 1},
    {EVNT_NET_UP, 1},
    {EVNT_NET_ERROR, 1},
    {EVNT_NET_DOWN, 1},
    {EVNT_NET_COLL, 1},
    {EVNT_NET_DUP_ADDR, 1},
    {EVNT_NET_MYIPINUSE, 1},
    {EVNT_NET_NET_UNREACH, 1},
    {EVNT_NET_HOST_UNREACH, 1},
    {EVNT_NET_STARTING, 1},
    {EVNT_NET_RESTART, 1},
    {EVNT_NET_NORESPONSE, 1},
    {EVNT_SYS_OK, 0},
    {EVNT_SYS_OK_UP, 0},
    {EVNT_SYS_ERROR, 1},
    {EVNT_SYS_ERROR_DOWN, 1},
    {EVNT_SYS_ERROR_BOOTING, 1},
    {EVNT_SYS_ERROR_REBOOTING, 1},
    {EVNT_SYS_ERROR_HALTING, 1},
    {EVNT_SYS_ERROR_BACKUP, 0},
    {EVNT_SYS_ERROR_NOBACKUP, 1},
    {EVNT_SYS_NOMEMORY, 1},
    {EVNT_SYS_NOBUFFERS, 1},
    {EVNT_SYS_BUF_OVERRUN, 1},
    {EVNT_SYS_SYSCALL_FAIL, 0},
    {EVNT_SYS_FORK_FAILED, 1},
    {EVNT_SYS_HIGH_LOAD, 1},
    {EVNT_SYS_SWAP_LARGE, 1},
    {EVNT_HW_OK, 1},
    {EVNT_HW_ERROR, 1},
    {EVNT_HW_OVER_TEMP, 1},
    {EVNT_HW_DISKUSE_HIGH, 1},
    {EVNT_HW_TEST_FAIL, 1},
    {EVNT_HW_BUSY, 1},
    {EVNT_HW_NOMEDIA, 1},
    {EVNT_HW_CPUUSAGEHIGH, 1},
    {EVNT_MGMT, 1},
    {EVNT_MGMT_ERROR, 1},
    {EVNT_MGMT_NORESPONSE, 1},
    {EVNT_MGMT_READ_CONFIG, 1},
    {EVNT_MGMT_MOD_CONFIG, 1},
    {EVNT_MGMT_LOAD_CONFIG, 1},
    {EVNT_MGMT_PATCH, 1},
    {EVNT_LOG_OK, 1},
    {EVNT_LOG_UP, 1},
    {EVNT_LOG_FILESWITCHED, 1},
    {EVNT_LOG_ERROR, 1},
    {EVNT_LOG_STARTING, 1},
    {EVNT_LOG_EXITING, 1},
    {EVNT_LOG_RESTARTING, 1},
    {EVNT_LOG_DOWN, 1},
    {EVNT_LOG_FILEFULL, 1},
    {EVNT_LOG_FILEOVERWRITE, 1},
    {EVNT_LOG_MESSAGESLOST, 1},
    {EVNT_LOG_STOPPED, 1},
    {EVNT_ATTACK, 1},
    {EVNT_ATTACK_DENIALOFSERVICE, 1},
    {EVNT_ATTACK_PING, 1},
    {EVNT_ATTACK_SYN_FLOOD, 1},
    {EVNT_ATTACK_IP_SPOOF, 1},
    {EVNT_ATTACK_PORT_SCAN, 1},
    {EVNT_ATTACK_NAME_SPOOF, 1},
    {EVNT_CI_OK, 3},
    {EVNT_CI_IGNORED, 1},
    {EVNT_CI_FOUND, 1},
    {EVNT_CI_FOUND_CLEANED, 1},
    {EVNT_CI_FOUND_REJECTED, 1},
    {EVNT_CI_FOUND_SAVED, 3},
    {EVNT_CI_ERROR, 1},
    {EVNT_DEBUG, 5},
    {EVNT_DEBUG_ON, 5},
    {EVNT_DEBUG_OFF, 5},
    {EVNT_DEBUG_ERROR, 5},
    {EVNT_TEST, 0},
    {EVNT_TEST_PASSED, 0},
    {EVNT_TEST_FAILED, 0},
    {EVNT_TEST_NORESPONSE, 0},
    {EVNT_PARSE_OK, 4},
    {EVNT_PARSE_ERROR, 3},
    {EVNT_PARSE_FAILED, 3},
    {EVNT_FLTR_OK, 0},
    {EVNT_FLTR_BLOCK, 0},
    {EVNT_FLTR_ERROR, 0},
    {EVNT_FAIL_OVER, 1},
    {EVNT_STATS, 0},
    {EVNT_SUMMARY_BEGIN, 2},
    {EVNT_SUMMARY_END, 2},
    {EVNT_SUMMARY_DENIED_COUNT, 2},
    {EVNT_SUMMARY_OPENED_COUNT, 2},
    {EVNT_SUMMARY_CLOSED_COUNT, 2},
    {EVNT_SUMMARY_OPEN_COUNT, 2},
    {EVNT_SUMMARY_OPEN_HIGH, 2},
    {EVNT_SUMMARY_OPEN_LOW, 2},
    {EVNT_SUMMARY_BYTE_COUNT, 2},
    {EVNT_ALERT, 1},
    {EVNT_ALERT_IPOPT, 1},
    {EVNT_ALERT_SRCRT, 1},
    {EVNT_ALERT_REDIRECT, 1},
    {EVNT_ALERT_IPFS_LOCAL, 1},
    {EVNT_ALERT_IPFS_FWD, 1},
    {EVNT_ALERT_TCP, 1},
    {EVNT_ALERT_UDP, 1},
    {EVNT_ALERT_DNS, 1},
    {EVNT_ALERT_IPFRAG, 1},
    {EVNT_ALERT_REPLAY, 1},
    {EVNT_ALERT_AUTH, 1},
    {EVNT_ALERT_SPOOF, 1},
    {EVNT_ALERT_UNKNOWN_IPSEC, 1},
    {EVNT_QFX, 1},
    {EVNT_VPN_PACKET, 1},
    {EVNT_IPFS_LOCAL, 1},
    {EVNT_IPFS_FWD, 1},
    {EVNT_IPFS_STATS_LOCAL, 1},
    {EVNT_IPFS_STATS_FWD, 1},
    {EVNT_IPFS_DUMP_LOCAL, 1},
    {EVNT_IPFS_DUMP_FWD, 1},
    {EVNT_FW_IPAUTH, 1},
    {EVNT_FW_LOG, 1},
    {EVNT_QFX_ADDR_CHK, 1},
    {EVNT_QFX_IPFRAG_INFO, 1},
    {EVNT_IPSEC, 1},
    {EVNT_HW_CRYPTO_ERR, 1},
    {EVNT_IPSEC_SA_ERR, 1},
    {EVNT_IPSEC_ESP, 1},
    {EVNT_IPSEC_AH, 1},
    {EVNT_IPSEC_INPUT, 1},
    {EVNT_IPSEC_OUTPUT, 1},
    {EVNT_SWIPE_ERR, 1},
    {EVNT_IPSEC_DELETE_TRACE, 1},
    {EVNT_IPSEC_SA_TRACE, 1},
    {EVNT_HW_CRYPTO_TRACE, 1},
    {EVNT_VPN_MOD_INFO, 1},
    {EVNT_IPSEC_MCHAIN_DUMP, 1},
    {EVNT_IPSEC_BUF_DUMP, 1},
    {EVNT_IPSEC_OUTPUT_TRACE, 1},
    {EVNT_IPSEC_INPUT_TRACE, 1},
    {EVNT_IPSEC_LOG, 1},
    {EVNT_IPSEC_DEBUG, 1},
    {EVNT_IKE, 1},
    {EVNT_IKE_PROCS_CERT_FAIL, 1},
    {EVNT_IKE_LOAD_KEYS_FAIL, 1},
    {EVNT_IKE_LOAD_CERT_FAIL, 1},
    {EVNT_IKE_HW_LUNA_FAIL, 1},
    {EVNT_IKE_CHK_KEYID, 1},
    {EVNT_IKE_CHK_PROXYID_FAIL, 1},
    {EVNT_IKE_RANDOM_GEN, 1},
    {EVNT_IKE_PROCS_PAYLOAD, 1},
    {EVNT_IKE_SECRET, 1},
    {EVNT_IKE_PGP_ERR, 1},
    {EVNT_IKE_INIT_FAIL, 1},
    {EVNT_IKE_CERT_DISABLE, 1},
    {EVNT_IKE_PROCS_ID_FAIL, 1},
    {EVNT_IKE_GEN_SKEYID_FAIL, 1},
    {EVNT_IKE_SA_PROP, 1},
    {EVNT_IPSEC_SA_PROP, 1},
    {EVNT_IKE_SA_KEY, 1},
    {EVNT_IKE_GEN_QMKEY, 1},
    {EVNT_IKE_LOAD_IPSEC_SA, 1},
    {EVNT_IKE_DELETE_REQ, 1},
    {EVNT_IKE_NOTIFY, 1},
    {EVNT_IKE_INFO_EXCH, 1},
    {EVNT_IKE_LOCAL_MSG, 1},
    {EVNT_IKE_PEER_MSG, 1},
    {EVNT_IKE_CONFIG, 1},
    {EVNT_IKE_SHUTDOWN, 1},
    {EVNT_IKE_SA_DB, 1},
    {EVNT_IKE_PHASE2, 1},
    {EVNT_IKE_VALID_PAYLOAD, 1},
    {EVNT_IKE_PROCS_CERT, 1},
    {EVNT_IKE_LOAD_CERT, 1},
    {EVNT_IKE_CHK_PROXYID, 1},
    {EVNT_IKE_LINKINFO, 1},
    {EVNT_IKE_TIMER, 1},
    {EVNT_IKE_MONITOR, 1},
    {EVNT_IKE_INIT, 1},
    {EVNT_IKE_HANDOFF, 1},
    {EVNT_IKE_PROCS_HASH, 1},
    {EVNT_IKE_VERIFY_HASH, 1},
    {EVNT_IKE_GEN_SKEYID, 1},
    {EVNT_IKE_PROCS_ID, 1},
    {EVNT_PROCS_IKE_SA, 1},
    {EVNT_PROCS_IPSEC_SA, 1},
    {EVNT_IKE_PROCS_KE, 1},
    {EVNT_IKE_SEND_REQ, 1},
    {EVNT_LOAD_IPSEC_SA_INFO, 1},
    {EVNT_IKE_SA_KEY_INFO, 1},
    {EVNT_IKE_LOCAL_MSG_INFO, 1},
    {EVNT_IKE_DELETE_REQ_INFO, 1},
    {EVNT_IKE_NOTIFY_INFO, 1},
    {EVNT_IKE_INFO_EXCH_INFO, 1},
    {EVNT_IKE_PEER_MSG_INFO, 1},
    {EVNT_IKE_PHASE1, 1},
    {EVNT_IKE_PROCS_PAYLOAD_INFO, 1},
    {EVNT_IKE_CONFIG_INFO, 1},
    {EVNT_IKE_PACKET, 1},
    {EVNT_IKE_SIG, 1},
    {EVNT_IKE_VALID_TRANFORM, 1},
    {EVNT_IKE_VALID_SA, 1},
    {EVNT_IKE_VALID_ATTR, 1},
    {EVNT_IKE_VALID_PAYLOAD_INFO, 1},
    {EVNT_IKE_VID, 1},
    {EVNT_IKE_AUTH, 1},
    {EVNT_IKE_SA_DB_INFO, 1},
    {EVNT_IKE_PROCS_CERT_INFO, 1},
    {EVNT_IKE_LOAD_CERT_INFO, 1},
    {EVNT_IKE_CERT_DUMP, 1},
    {EVNT_IKE_ISAKMP_ATTS, 1},
    {EVNT_IKE_IPSEC_ATTS, 1},
    {EVNT_IKE_UNKNOWN_ATTS, 1},
    {EVNT_IKE_TRANSFORM_INFO, 1},
    {EVNT_IKE_CHK_PROXYID_INFO, 1},
    {EVNT_IKE_MATCH_LINK, 1},
    {EVNT_IKE_RANDOM_GEN_INFO, 1},
    {EVNT_IKE_INIT_INFO, 1},
    {EVNT_IKE_CRYPTO_INFO, 1},
    {EVNT_IKE_PROCS_ID_INFO, 1},
    {EVNT_IKE_SA_PROP_INFO, 1},
    {EVNT_IKE_INITIATOR, 1},
    {EVNT_IPSEC_SA_PROP_INFO, 1},
    {EVNT_PROCS_IPSEC_SA_INFO, 1},
    {EVNT_IKE_IPSEC_SA_INFO, 1},
    {EVNT_IKE_NOTIFY_TRACE, 1},
    {EVNT_NAT_CONVERSION, 1},
    {EVNT_IKE_MSG_TRACE, 1},
    {EVNT_IKE_MODCFG_INFO, 1},
    {EVNT_IKE_PACKET_INFO, 1},
    {EVNT_IKE_VID_INFO, 1},
    {EVNT_IKE_GEN_SKEYID_INFO, 1},
    {EVNT_IKE_SA_DB_TRACE, 1},
    {EVNT_IKE_PARSE_CERT_DEBUG, 1},
    {EVNT_IKE_CERT_DUMP_DEBUG, 1},
    {EVNT_IKE_KEYID_DEBUG, 1},
    {EVNT_IKE_RANDOM_GEN_DEBUG, 1},
    {EVNT_IKE_HASH_DEBUG, 1},
    {EVNT_IKE_KEY_DEBUG, 1},
    {EVNT_IKE_IPSEC_SA_DEBUG, 1},
    {EVNT_IKE_MSG_DEBUG, 1},
    {EVNT_IKE_MODCFG_DEBUG, 1},
    {EVNT_IKE_DEBUG, 1},
    {EVNT_IKE_BUFFER_DEBUG, 1},
    {EVNT_IKE_SHARE_SEND_FAIL, 1},
    {EVNT_IKE_SHARE_READ_FAIL, 1},
    {EVNT_IKE_SHARE_INFO, 1},
    {EVNT_IKE_SHARE_SHUTDOWN, 1},
    {EVNT_CERT, 1},
    {EVNT_CERT_REVOKED, 1},
    {EVNT_CERT_EXPIRE, 1},
    {EVNT_CERT_UPDATE, 1},
    {EVNT_CERT_LDAP_UPDATE, 1},
    {EVNT_CERT_CRL, 1},
    {EVNT_CERT_IMPORT, 1},
    {EVNT_CERT_LOAD_ROOT, 1},
    {EVNT_CERT_PKI, 1},
    {EVNT_CERT_ENV, 1},
    {EVNT_CERT_CHK_STATUS, 1},
    {EVNT_CERT_LDAP_SEARCH, 1},
    {EVNT_CERT_VALID, 1},
    {EVNT_CERT_CRL_KEYS, 1},
    {EVNT_CERT_KEYS_CREATE, 1},
    {EVNT_CERT_REQ_ERR, 1},
    {EVNT_CERT_UPDATE_INFO, 1},
    {EVNT_LDAP_UPDATE_INFO, 1},
    {EVNT_CERT_IMPORT_INFO, 1},
    {EVNT_CERT_CRL_INFO, 1},
    {EVNT_CERT_ENV_INFO, 1},
    {EVNT_CERT_LDAP_INFO, 1},
    {EVNT_CERT_STATUS_INFO, 1},
    {EVNT_CERT_INFO, 1},
    {EVNT_CERT_VALID_INFO, 1},
};

namespace {

// Every read or replacement of g_env takes this lock.
std::mutex g_env_lock;
// Shared, so a caller still holding the pointer from Environment keeps a live object even if
// SetEnvironment replaces it in between.
std::shared_ptr<LogEnvironment> g_env;

/* BareLogEnvironment - the view of a program that installed none: no proxy
 * name, no table, no connection, the queue bound MaxLogQueue, and bad
 * settings reported nowhere (there are none to read). */
class BareLogEnvironment : public LogEnvironment {
public:
    // An empty name makes LogCommon read the section "proxy-init" and makes LogConn skip its
    // settings.
    std::string ProxyName() override { return {}; }
    bool ConfigValues(const std::string &, const std::string &, std::vector<std::string> &, int &) override
    {
        // Every key counts as absent, so LogCommon falls back to both outputs and LogConn to the
        // daemon route.
        return false;
    }
    bool ActiveConnection(LogConnectionFacts &) override { return false; }
    // Reads the global at each call, so a change to zod::MaxLogQueue takes effect for queues built
    // after it.
    int32_t MaxLogQueue() override { return zod::MaxLogQueue; }
    void ReportBadConfig(const std::string &, int, int, bool) override {}
};

/* GetValue - the single value of key in section; several values count as
 * none and are reported. */
bool GetValue(LogEnvironment &env, const std::string &section, std::string &value, const std::string &key,
              bool fromLogCommon)
{
    std::vector<std::string> values;
    int line = 0;
    // A key that is missing, or has an empty list of values, counts as absent without a report.
    if (!env.ConfigValues(section, key, values, line) || values.empty())
        return false;
    if (values.size() == 1) {
        value = values[0];
        return true;
    }
    // Two or more values are reported with their count and line, then treated as if the key were
    // absent. For "logging" read by LogCommon, that means LogFlags 3.
    env.ReportBadConfig(key, static_cast<int>(values.size()), line, fromLogCommon);
    return false;
}

/* queue_bound - MaxLogQueue, 1 when it is 0 or less. */
size_t queue_bound()
{
    int32_t bound = LogCommon::Environment()->MaxLogQueue();
    // A bound of 0 or less becomes 1: a configured 0 or -5 gives 1, while 512 stays 512.
    return bound > 0 ? static_cast<size_t>(bound) : 1;
}

}  // namespace

// The queue bound that BareLogEnvironment returns when a program installs no environment.
int32_t MaxLogQueue = 512;

// The last LogCommon constructed. It is null before any exists and again once that object is
// destroyed.
std::atomic<LogCommon *> LogCommon::LogInstance{nullptr};

void LogCommon::SetEnvironment(std::shared_ptr<LogEnvironment> env)
{
    std::lock_guard<std::mutex> hold(g_env_lock);
    // The old environment is released here, but callers that already took it keep their copy
    // alive.
    g_env = std::move(env);
}

bool LogCommon::HasEnvironment()
{
    std::lock_guard<std::mutex> hold(g_env_lock);
    // Unlike Environment, this does not install the bare environment, so it tells whether a
    // program set one itself.
    return g_env != nullptr;
}

std::shared_ptr<LogEnvironment> LogCommon::Environment()
{
    std::lock_guard<std::mutex> hold(g_env_lock);
    // Created lazily under the lock, so concurrent first callers all get the same bare
    // environment.
    if (!g_env)
        g_env = std::make_shared<BareLogEnvironment>();
    return g_env;
}

// LogFlags starts at 3 (both outputs) until ReadLogConfig says otherwise. The instance is
// published at once, before any derived part is built, which is why WriteLog can be reached before
// Log has its queues.
LogCommon::LogCommon(int mask) : PriorityMask(mask), LogFlags(3)
{
    LogInstance.store(this);
}

LogCommon::~LogCommon()
{
    LogCommon *self = this;
    // Clears the instance only if it still points here, so destroying an older object does not
    // clear a newer one.
    LogInstance.compare_exchange_strong(self, nullptr);
}

// The base keeps no log open and always succeeds.
int LogCommon::OpenLog(const char *)
{
    return 0;
}

void LogCommon::FormatEventInfo(std::string &out, const char *format, va_list args)
{
    char buf[1024];
    // Output longer than 1023 characters is cut off, and vsnprintf always ends the buffer with a
    // NUL.
    std::vsnprintf(buf, sizeof buf, format, args);
    out = buf;
}

void LogCommon::ReadLogConfig()
{
    std::shared_ptr<LogEnvironment> env = Environment();
    OpenLogName = env->ProxyName();
    if (OpenLogName.empty())
        OpenLogName = "proxy-init";
    std::string value;
    // Bit 1 of LogFlags opens the syslog identity and bit 2 lets vSendLog write records.
    // "log-enabled no" clears both, whatever "logging" says.
    if (GetValue(*env, OpenLogName, value, "log-enabled", true) && value == "no") {
        LogFlags = 0;
    } else if (!GetValue(*env, OpenLogName, value, "logging", true)) {
        LogFlags = 3;
    } else if (value == "slf") {
        LogFlags = 2;
    } else if (value == "both") {
        LogFlags = 3;
    } else if (value == "none") {
        LogFlags = 0;
    } else if (value == "normal") {
        LogFlags = 1;
    }
    // Only the syslog bit opens the log, so "slf" alone leaves it closed.
    if (LogFlags & 1)
        OpenLog(OpenLogName.c_str());
}

void LogCommon::SendLog(int priority, events event, const LogSpecific &details, const char *format, ...)
{
    // Only priorities 0 to 7 pass, each enabled by its own bit in PriorityMask. A mask of 0x0F
    // passes priorities 0 to 3 and drops 5.
    if (LogFlags == 0 || priority < 0 || priority > 7 || !(PriorityMask & (1 << priority)))
        return;
    va_list args;
    va_start(args, format);
    vSendLog(priority, event, details, format, args);
    va_end(args);
}

void LogCommon::vSendLog(int priority, events event, const LogSpecific &details, const char *format,
                         va_list args)
{
    // A record is written only when bit 2 of LogFlags is set and the event's table level is within
    // the level in details.
    if ((LogFlags & 2) && WithinLogLevel(event, details.m_iLogLevel))
        WriteLog(priority, event, details, format, args);
}

bool LogCommon::WithinLogLevel(events event, int level)
{
    // A negative level turns the level filter off.
    if (level < 0)
        return true;
    static std::once_flag sorted;
    // call_once sorts the table exactly once, even when several threads log for the first time
    // together. lower_bound below needs it sorted.
    std::call_once(sorted, [] {
        std::sort(std::begin(evnt_table), std::end(evnt_table),
                  [](const EvntLevel &a, const EvntLevel &b) { return a.event < b.event; });
    });
    auto it = std::lower_bound(std::begin(evnt_table), std::end(evnt_table), event,
                               [](const EvntLevel &e, int32_t v) { return e.event < v; });
    // An event with no entry counts as level 0, so it is written at any level of 0 or more.
    int32_t eventLevel = (it != std::end(evnt_table) && it->event == event) ? it->level : 0;
    return eventLevel <= level;
}

/* ---- LogConn ---- */

int LogConn::ReadLogConfig()
{
    std::shared_ptr<LogEnvironment> env = LogCommon::Environment();
    std::string name = env->ProxyName();
    // With no proxy name, records go to the daemon only and no setting is read.
    if (name.empty())
        return TALLY_ROUTE_DAEMON;
    std::string value;
    // "log-enabled no" turns both routes off, so the returned route is 0.
    if (GetValue(*env, name, value, "log-enabled", false) && value == "no")
        return 0;
    int route = 0;
    // An absent "logging", "slf" or "both" routes to the daemon; "normal" and "none" do not. The
    // route then stays 0 unless "log-syslog yes" adds syslog.
    if (!GetValue(*env, name, value, "logging", false) || value == "slf" || value == "both")
        route |= TALLY_ROUTE_DAEMON;
    if (GetValue(*env, name, value, "log-syslog", false) && value == "yes")
        route |= TALLY_ROUTE_SYSLOG;
    return route;
}

// The route is read first because it is CTally's constructor argument. The queue hands each record
// to log_daemonmsg.
LogConn::LogConn()
    : CTally(ReadLogConfig()), m_queue(queue_bound(), [this](DaemonMsg &record) { log_daemonmsg(&record); })
{}

LogConn::~LogConn()
{
    // Stopped in the destructor body, that is before m_queue and the other members are destroyed.
    StopLogging();
}

void LogConn::QueueLogData(const DaemonMsg &record)
{
    // The queue was bounded by queue_bound when this object was built.
    m_queue.Put(record);
}

void LogConn::StopLogging()
{
    m_queue.Stop();
}

/* ---- LogSyslog ---- */

LogSyslog::LogSyslog()
    : logQueue(queue_bound(), [this](LogMsg &msg) {
          // The text is passed to hexescNonAscii with the size of szLogBuf as its bound. syslog
          // gets it as the argument to "%s", so percent signs in the message are not read as
          // format directives.
          hexescNonAscii(szLogBuf, msg.szMessage.c_str(), sizeof szLogBuf);
          syslog(msg.Priority, "%s", szLogBuf);
      })
{}

LogSyslog::~LogSyslog()
{
    StopLogging();
}

void LogSyslog::QueueLogData(int priority, const char *text)
{
    // A null text is queued as an empty message.
    logQueue.Put(LogMsg{priority, text ? text : ""});
}

void LogSyslog::StopLogging()
{
    logQueue.Stop();
}

/* ---- Log ---- */

Log::Log(int mask) : LogCommon(mask), nPID(static_cast<int32_t>(getpid()))
{
    // Built in the body, after LogCommon has already published the instance. Until logConn is set,
    // WriteLog returns at once.
    logConn = std::make_unique<LogConn>();
    logSyslog = std::make_unique<LogSyslog>();
}

Log::~Log()
{
    // Both queues are stopped through their destructors before CloseLog closes the syslog
    // identity.
    logSyslog.reset();
    logConn.reset();
    CloseLog();
}

int Log::OpenLog(const char *name)
{
    // SyslogLock orders openlog and closelog with CreateLogID and GetLogID, which take the same
    // lock.
    std::lock_guard<std::mutex> hold(SyslogLock);
    std::string ident = name ? name : "";
    // The same name returns at once, leaving m_ident's buffer untouched while syslog holds its
    // pointer.
    if (m_syslogOpen && ident == m_ident)
        return 0;
    // syslog keeps the identity's pointer: close before the text changes.
    if (m_syslogOpen)
        closelog();
    m_ident = ident;
    // LOG_NDELAY opens the connection now, and LOG_PID adds the process ID to each message.
    openlog(m_ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    m_syslogOpen = true;
    return 0;
}

int Log::CloseLog()
{
    std::lock_guard<std::mutex> hold(SyslogLock);
    // A second call does nothing because the flag is already clear.
    if (m_syslogOpen) {
        closelog();
        m_syslogOpen = false;
    }
    return 0;
}

void Log::CreateLogID()
{
    LogConnectionFacts facts;
    char id[64];
    // The PID and the connection ID are printed with no separator and a trailing space: PID 1234
    // with connection 7 gives "12347 ". With no active connection it is "1234 ".
    if (Environment()->ActiveConnection(facts))
        std::snprintf(id, sizeof id, "%d%d ", nPID, facts.connId);
    else
        std::snprintf(id, sizeof id, "%d ", nPID);
    // Only the assignment is locked; the formatting above works on local data.
    std::lock_guard<std::mutex> hold(SyslogLock);
    szLogID = id;
}

std::string Log::GetLogID()
{
    std::lock_guard<std::mutex> hold(SyslogLock);
    return szLogID;
}

uint64_t Log::DroppedRecords() const
{
    // 0 while logConn is not set.
    return logConn ? logConn->dropped() : 0;
}

void Log::FormatEventData(char *out, const char *format, va_list args)
{
    // Formatted into 2048 bytes, then handed to daemonmsg_settext with 1024 as the size of out.
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, format, args);
    daemonmsg_settext(out, 1024, buf);
}

int Log::WriteLog(int priority, events event, const LogSpecific &details, const char *format, va_list args)
{
    // A record raised while the object is being built (a malformed setting
    // read by LogConn's constructor is reported as an event, and the
    // reporter logs it) has no thread to go to yet.
    if (!logConn)
        return 0;
    // Starts from daemonmsg_template, so fields not set below keep its values.
    DaemonMsg m = daemonmsg_template();
    m.eventType = event;
    m.serviceType = SVC_UNKNOWN;
    m.protocol = PROT_NOPROTO;
    m.date = static_cast<int32_t>(std::time(nullptr));
    m.priority = priority | DAEMONMSG_PRI_DAEMON;
    m.byteCount = details.ByteCnt;
    m.iBytesIn = details.iBytesIn;
    m.iBytesOut = details.iBytesOut;
    m.lineNum = details.LineNum;
    m.pid = static_cast<uint32_t>(nPID);

    // Each record carries the ID of the connection it was written for.
    CreateLogID();
    daemonmsg_settext(m.acConnectionID, GetLogID().c_str());
    std::shared_ptr<LogEnvironment> env = Environment();
    daemonmsg_settext(m.eventSrc, env->ProxyName().c_str());
    daemonmsg_settext(m.operation, details.operation.c_str());
    daemonmsg_settext(m.acVirusName, details.VirusName.c_str());
    daemonmsg_settext(m.acEventPath, details.EventPath.c_str());
    if (!details.m_sRuleNumber.empty()) {
        // The policy is the rule number, followed by ":" and the label when there is one: rule
        // "12" with label "web" gives "12:web". A label without a rule number is not written.
        std::string policy = details.m_sRuleNumber;
        if (!details.m_sRuleLabel.empty())
            policy += ":" + details.m_sRuleLabel;
        daemonmsg_settext(m.acPolicy, policy.c_str());
    }
    // A null format leaves eventInfo and its size as the template set them.
    if (format) {
        FormatEventData(m.eventInfo, format, args);
        m.eventInfoSize = static_cast<uint32_t>(std::strlen(m.eventInfo));
    }
    LogConnectionFacts facts;
    // Addresses, ports and user are filled only while a connection is active, and mappedDestPort
    // gets the same destination port.
    if (env->ActiveConnection(facts)) {
        m.srcPort = facts.srcPort;
        m.destPort = facts.destPort;
        m.mappedDestPort = facts.destPort;
        daemonmsg_settext(m.srcAddr, facts.srcAddr.c_str());
        daemonmsg_settext(m.destAddr, facts.destAddr.c_str());
        daemonmsg_settext(m.user, facts.user.c_str());
    }
    // The record is queued and the call returns 0 without waiting for it to be written.
    logConn->QueueLogData(m);
    return 0;
}

void Log::SysLog(int priority, const char *format, va_list args)
{
    // Messages are dropped until the constructor has made logSyslog.
    if (!logSyslog)
        return;
    CreateLogID();
    std::string id = GetLogID();
    // 1124 bytes for the message and 80 more for the ID suffix.
    char text[1124 + 80];
    // The message is cut at 1123 characters, which leaves at least 80 bytes after it.
    std::vsnprintf(text, 1124, format, args);
    size_t len = std::strlen(text);
    // The " ID=" suffix is added only when message and ID together stay under 1120. A
    // 1100-character message with a 30-character ID goes out without it.
    if (len + id.size() < 1120)
        std::snprintf(text + len, sizeof text - len, " ID=%s", id.c_str());
    logSyslog->QueueLogData(priority, text);
}

/* ---- SendLog ---- */

void SendLog(int priority, events event, const char *format, ...)
{
    // Records are dropped when no LogCommon exists.
    LogCommon *log = LogCommon::GetLogInstance();
    if (!log)
        return;
    LogConnectionFacts facts;
    // The result is ignored: with no active connection, facts keeps its default-constructed
    // details.
    LogCommon::Environment()->ActiveConnection(facts);
    va_list args;
    va_start(args, format);
    // Going straight to vSendLog skips the priority range and PriorityMask tests of
    // LogCommon::SendLog; only bit 2 of LogFlags and the level apply.
    log->vSendLog(priority, event, facts.details, format, args);
    va_end(args);
}

void SendLog(int priority, events event, LogSpecific &details, const char *format, ...)
{
    LogCommon *log = LogCommon::GetLogInstance();
    if (!log)
        return;
    va_list args;
    va_start(args, format);
    // The caller's details are used as given, including its level and rule fields.
    log->vSendLog(priority, event, details, format, args);
    va_end(args);
}

void SendLog(int priority, events event, int lineNum, const char *format, ...)
{
    LogCommon *log = LogCommon::GetLogInstance();
    if (!log)
        return;
    // Fresh details with only the line number set, so the level and rule fields keep their
    // defaults.
    LogSpecific details;
    details.LineNum = lineNum;
    va_list args;
    va_start(args, format);
    log->vSendLog(priority, event, details, format, args);
    va_end(args);
}

}  // namespace zod
