/* IPCSender - the reporting programs' connection to the event dispatcher.
 *
 * Promises: the dispatcher's address comes from "ipcclient.cfg" in the
 * configuration directory below the installation directory (defaults
 * "localhost", port 9142, a 60-second read timeout); each event becomes one
 * frame sent without blocking the caller; at most 500 frames wait; after a
 * broken connection the next events reconnect while at most 4 were lost in
 * a row and then on every tenth; a frame cut off by a broken connection is
 * sent again whole on the next connection and an event is never queued
 * twice; a filter reply is taken only when its header, footer and CRC are
 * right and its data decode, otherwise the previous filter stays.
 *
 * Refuses: to send anything after shutdown().  Used by one thread at a time
 * (the reporter's lock serialises callers). */
#ifndef EVREP_IPCSENDER_H
#define EVREP_IPCSENDER_H

#include <string>
#include <sys/time.h>

#include "ChannelInterface.h"
#include "GWEvent.h"
#include "Sockets.h"

namespace evrep {

/* The client's INI file, below the installation directory. */
inline constexpr char IPC_CLIENT_CONFIG[] = "/usr/local/etc/ipcclient.cfg";

class CIPCSender : public managed::ChannelInterface {
public:
    CIPCSender();
    /* CIPCSender - the same with the INI file at configPath, for a program
     * that keeps its settings elsewhere (the JNI bridge: its working
     * directory). */
    explicit CIPCSender(const char *configPath);
    ~CIPCSender() override;
    CIPCSender(const CIPCSender &) = delete;
    CIPCSender &operator=(const CIPCSender &) = delete;

    /* report - send one event as one frame; never blocks. */
    void report(const GW_EVENT &event) override;
    bool ok() override { return m_OK; }
    std::string &getError() override { return m_Error; }
    /* getEventFilter - ask the dispatcher for its merged filter; waits at
     * most the read timeout; the stored filter when that fails. */
    GW_FILTER getEventFilter() const override;
    void shutdown() override { ClosingDown(); }
    void flush() override {}

    bool OpenAndConnect();
    bool Reconnect();
    bool Disconnect();
    /* Echo - a round trip of the given bytes; true when a whole, intact
     * reply came back within the read timeout. */
    bool Echo(const char *szBuffer, int nBufferLength);
    /* Drain - write what is queued, waiting at most timeoutMs; true when
     * nothing is left (a program that ends says goodbye this way). */
    bool Drain(int timeoutMs);
    bool IsValidFilter() const { return m_fValidFilter; }
    void ClosingDown();

    /* for tests and diagnostics */
    int ReadTimeout() const { return m_nReadTimeout; }
    unsigned short Port() const { return m_usCommsPort; }
    const std::string &ServerName() const { return m_pServerName; }
    unsigned long ConnectAttempts() const { return m_nConnectAttempts; }
    std::size_t QueuedFrames() const { return m_senderSocket.QueueSize(); }
    int FailuresInRow() const { return m_iNFails; }

private:
    GW_FILTER RequestFilter();
    void retry(const GW_EVENT &event, bool queued);
    /* BrokenConnection - close at once so later events go through retry. */
    void BrokenConnection();
    /* SendQueued - queue a frame and write; false when the connection broke. */
    bool Deliver(std::unique_ptr<CTransfer> t);
    /* AwaitQueueSent - write until the queue is empty or the deadline. */
    bool AwaitQueueSent(long long deadlineMs);
    /* AwaitReply - receive one whole frame before the deadline. */
    std::unique_ptr<CTransfer> AwaitReply(long long deadlineMs, bool &invalid);

    bool m_fClosingDown = false;
    bool m_OK = true;
    bool m_isOpen = false;
    bool m_fValidFilter = false;
    std::string m_Error;
    CClientSocket m_senderSocket;
    GW_FILTER m_Filter;
    int m_nReadTimeout = 60;
    timeval m_timeVal{60, 0};
    unsigned short m_usCommsPort = 9142;
    std::string m_pServerName = "localhost";
    int m_iNFails = 0;
    unsigned long m_nConnectAttempts = 0;
};

}  // namespace evrep

#endif
