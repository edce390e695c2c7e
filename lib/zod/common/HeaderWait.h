/* HeaderWait - new client connections whose first header is still arriving,
 * watched by the service loop's own thread instead of a worker.
 *
 * A protocol where the client speaks first (Connection::WaitsForClientHeader)
 * gets a worker only once its first header is complete, so that clients that
 * send their header slowly, or never, cannot take every worker.  The loop
 * polls GetFd with its listeners; Serve reads what arrived, up to the end of
 * the header (never past it), and hands back the connections a worker must
 * take now: header complete, header past the protocol's limit, end of file or
 * a read error (the worker's own reader then answers or reports as it does
 * for any client).  The bytes read are put back on the client's TCPStream.
 *
 * Promises: a header that does not complete within "header-timeout" seconds
 * ends its connection with event 6005 (EVENT_CONN_TIMEOUT) and a log line;
 * at most capacity connections wait, and their buffered bytes stay within
 * byteLimit: past the first the connection that has waited longest, past
 * the second the one holding the most bytes is ended the same way; waits
 * use epoll, so any number of descriptors works.
 * Kept-alive connections between two requests (AddIdle) wait here too, for
 * the header of their next request: at most their idle time, and from the
 * first byte of that request at most "header-timeout" more.  One that sent
 * nothing when its time runs out, when room is made or when the client
 * closes ends quietly: that is how a kept-alive connection ends.
 * Refuses: connections without a client stream (Add is false, the caller
 * hands them to a worker at once).
 * Ownership: a waiting connection (and the client stream it owns) belongs
 * to the HeaderWait until Serve hands it back; the destructor ends the ones
 * left.  Used by one thread only. */
#ifndef ZOD_HEADERWAIT_H
#define ZOD_HEADERWAIT_H

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace zod {

class Connection;
class TCPStream;

class HeaderWait {
public:
    using Clock = std::chrono::steady_clock;

    /* HeaderWait - room for capacity connections and byteLimit bytes. */
    HeaderWait(size_t capacity, size_t byteLimit);
    ~HeaderWait();
    HeaderWait(const HeaderWait &) = delete;
    HeaderWait &operator=(const HeaderWait &) = delete;

    /* GetFd - readable when a waiting connection has something to read. */
    int GetFd() const { return ep; }
    /* Add - watch conn until its first header is complete; false when it
     * cannot be watched (the caller keeps it). */
    bool Add(Connection *conn);
    /* AddIdle - watch conn, which served a request and owns its client
     * stream, for its next header, at most seconds; false as for Add. */
    bool AddIdle(Connection *conn, int seconds);
    /* EndIdle - end quietly every kept-alive connection that has sent
     * nothing of a next request; how many. */
    int EndIdle();
    /* Serve - read what the ready connections sent; the ones a worker must
     * take now are appended to ready (no longer watched). */
    void Serve(std::vector<Connection *> &ready);
    /* Expire - end every connection past its deadline; how many (a pass
     * over the list only once the nearest deadline is due). */
    int Expire();
    /* MillisToDeadline - until the nearest deadline (0 when passed); -1
     * while nobody waits. */
    long MillisToDeadline() const;
    size_t Size() const { return waiting.size(); }
    /* Idle - the kept-alive connections among them. */
    size_t Idle() const { return idle; }
    size_t Bytes() const { return bytes; }

    /* DescriptorRoom - the connections a service child may keep waiting:
     * the descriptors its limit allows beyond MaxFdsPerProcess, which the
     * busy connections' budget uses, less a reserve; 0 for none. */
    static size_t DescriptorRoom();

private:
    struct Waiter {
        Connection *conn;
        TCPStream *stream;
        int fd;
        Clock::time_point since;
        Clock::time_point deadline;
        int seconds;
        std::string peer;
        std::string data;
        bool idle;  // kept alive between two requests; owns its stream
    };
    using List = std::list<Waiter>;
    /* What one read of a waiting connection decided. */
    enum class ReadResult { Wait, ToWorker, Closed };

    /* Watch - the common part of Add and AddIdle. */
    bool Watch(Connection *conn, int seconds, bool idle);
    /* Read - one ready connection: wait on, a worker must take it now, or
     * a kept-alive client closed without a next request. */
    ReadResult Read(Waiter &w);
    /* Forget - stop watching (the connection is not ended). */
    void Forget(List::iterator it);
    /* End - report, then delete the connection and its client stream. */
    void End(List::iterator it, bool timedOut);
    /* MakeRoom - end the biggest holders while over the byte limit. */
    void MakeRoom(size_t moreBytes);

    int ep;
    size_t capacity;
    size_t byteLimit;
    size_t bytes = 0;
    size_t idle = 0;
    List waiting;  // in arrival order: the longest waiting first
    // No deadline is earlier (it may be earlier than the nearest one left,
    // which costs one pass of Expire that finds it again).
    Clock::time_point nearest = Clock::time_point::max();
    std::unordered_map<int, List::iterator> byFd;
};

}  // namespace zod

#endif
