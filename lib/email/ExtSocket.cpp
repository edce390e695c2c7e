/* ExtSocket - the socket wrapper and address lists (see email/ExtSocket.h).
 *
 * Lines: after a line is returned its line end stays at the front of the
 * receive buffer and is consumed by the next call (CR LF, or a lone CR or
 * LF), so a CR at the end of one segment and its LF at the start of the
 * next make one line end, not an empty line. */
#include "email/ExtSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "email/Routing.h"
#include "email/Sender.h"

namespace Email {

// The loopback address is stored in network byte order, so format prints its bytes as 127.0.0.1.
const IPaddress IPaddress::loopback(htonl(INADDR_LOOPBACK));
const IPaddress IPaddress::null(0);
// One connect timeout is shared by every socket; Connect reads it on each call, so a change
// affects later connects only.
int ExtSocketClass::connectTimeoutMs = 30000;

char *IPaddress::format(char *buffer) const
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&whole);
    std::snprintf(buffer, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buffer;
}

std::ostream &operator<<(std::ostream &out, const IPaddress &a)
{
    char text[16];
    return out << a.format(text);
}

std::ostream &operator<<(std::ostream &out, const struct sockaddr_in &a)
{
    return out << "family " << a.sin_family << " port " << ntohs(a.sin_port) << " address "
               << IPaddress(a.sin_addr.s_addr);
}

// Writes C-style escapes for the listed control characters, quotes and backslash; other bytes,
// including other control characters, go out unchanged, and a null text prints nothing.
std::ostream &operator<<(std::ostream &out, const escstring &e)
{
    for (const char *p = e.text ? e.text : ""; *p; p++) {
        switch (*p) {
        case '\a':
            out << "\\a";
            break;
        case '\b':
            out << "\\b";
            break;
        case '\t':
            out << "\\t";
            break;
        case '\n':
            out << "\\n";
            break;
        case '\v':
            out << "\\v";
            break;
        case '\f':
            out << "\\f";
            break;
        case '\r':
            out << "\\r";
            break;
        case '"':
            out << "\\\"";
            break;
        case '\'':
            out << "\\'";
            break;
        case '\\':
            out << "\\\\";
            break;
        default:
            out << *p;
        }
    }
    return out;
}

/* ---- address lists ---- */

bool IPaddressList::Add(IPaddress a)
{
    // A full list refuses the address and returns false rather than growing.
    if (used >= capacity)
        return false;
    addresses[used++] = a;
    return true;
}

// maximum limits the total size of this list, not the number copied; for example, with 3 entries
// already, maximum 5 and 4 in other, only the first 2 are copied and 5 is returned.
int IPaddressList::Add(const IPaddressList &other, int maximum)
{
    for (int i = 0; i < other.used && used < maximum && used < capacity; i++)
        addresses[used++] = other.addresses[i];
    return used;
}

// Addresses in the black list are skipped without counting toward maximum; true is passed to
// InList only for the first candidate of other.
int IPaddressList::AddNot(const IPaddressList &other, int maximum, BlackList &bl)
{
    for (int i = 0; i < other.used && used < maximum && used < capacity; i++) {
        if (bl.InList(other.addresses[i], i == 0))
            continue;
        addresses[used++] = other.addresses[i];
    }
    return used;
}

bool IPaddressList::InList(IPaddress a) const
{
    for (int i = 0; i < used; i++)
        if (addresses[i] == a)
            return true;
    return false;
}

IPaddress IPaddressList::addr(int index) const
{
    // An index outside 0..used-1 gives IPaddress::null instead of failing.
    return index >= 0 && index < used ? addresses[index] : IPaddress::null;
}

/* ---- the socket ---- */

ExtSocketClass::~ExtSocketClass()
{
    Close();
}

int ExtSocketClass::errorCode(int def)
{
    // errno is used when set, otherwise def, so callers clear errno before the system call to
    // avoid reporting a stale value.
    lastError = errno ? errno : def;
    return lastError;
}

bool ExtSocketClass::Create(int domain, int type, int protocol, int &error)
{
    // Any earlier socket is closed first, so one object never holds two descriptors.
    Close();
    errno = 0;
    theSocket = socket(domain, type | SOCK_CLOEXEC, protocol);
    if (theSocket < 0) {
        error = errorCode(-1);
        return false;
    }
    int flags = fcntl(theSocket, F_GETFL);
    // The socket is forced into blocking mode; Connect switches to non-blocking only for the
    // connect itself.
    fcntl(theSocket, F_SETFL, flags & ~O_NONBLOCK);
    error = lastError = 0;
    return true;
}

// The deadline is fixed before the loop, so a poll interrupted by a signal resumes with only the
// time left; a negative ms polls once without waiting.
bool ExtSocketClass::wait(short events, long ms)
{
    // POLLPRI is always added, and poll also reports errors and hang-ups, so true means the socket
    // has something to report, not that the requested event is ready.
    struct pollfd p = {theSocket, static_cast<short>(events | POLLPRI), 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        int rc = poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

bool ExtSocketClass::Connect(const struct sockaddr *address, socklen_t length, int &error)
{
    if (theSocket < 0) {
        error = lastError = SOCK_ERR_CLOSED;
        return false;
    }
    int flags = fcntl(theSocket, F_GETFL);
    fcntl(theSocket, F_SETFL, flags | O_NONBLOCK);
    errno = 0;
    int rc = connect(theSocket, address, length);
    // A non-blocking connect usually returns EINPROGRESS; once the socket is writable, SO_ERROR
    // tells whether the connect succeeded (0) or holds the errno of the failure.
    if (rc == 0 || errno == EINPROGRESS) {
        if (!wait(POLLOUT, connectTimeoutMs)) {
            lastError = SOCK_ERR_NOCONNECT;
        } else {
            int pending = 0;
            socklen_t len = sizeof pending;
            getsockopt(theSocket, SOL_SOCKET, SO_ERROR, &pending, &len);
            lastError = pending;
        }
    } else {
        errorCode(-1);
    }
    // The original flags are restored only when the socket started out blocking, so a caller that
    // set non-blocking mode keeps it.
    if (!(flags & O_NONBLOCK))
        fcntl(theSocket, F_SETFL, flags);
    int on = 1;
    // Keepalive is set whatever the outcome of the connect.
    setsockopt(theSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    error = lastError;
    return lastError == 0;
}

// Only the first IPv4 address of the host is tried; the fourth argument is ignored.
bool ExtSocketClass::Connect(const char *host, int port, int &error, int)
{
    struct hostent *he = host ? gethostbyname(host) : nullptr;
    if (!he || he->h_addrtype != AF_INET || !he->h_addr_list[0]) {
        // gethostbyname reports failure through h_errno, so this gives errno when it happens to be
        // set and SOCK_ERR_NOHOST otherwise.
        error = errorCode(SOCK_ERR_NOHOST);
        return false;
    }
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin.sin_addr, he->h_addr_list[0], 4);
    return Connect(reinterpret_cast<struct sockaddr *>(&sin), sizeof sin, error);
}

bool ExtSocketClass::Bind(const struct sockaddr *address, socklen_t length, int &error)
{
    if (theSocket < 0) {
        error = lastError = SOCK_ERR_CLOSED;
        return false;
    }
    errno = 0;
    if (bind(theSocket, address, length) != 0) {
        error = errorCode(-1);
        return false;
    }
    error = lastError = 0;
    return true;
}

// Returns the line length, or -1 when more data is needed, reading nothing from the socket itself.
// For example, with "abc\r" buffered it returns "abc" and leaves "\r"; the next call returns -1
// until "\ndef\r\n" arrives, then consumes "\r\n" as one line end and returns "def".
int ExtSocketClass::takeLine(char *buffer, unsigned size)
{
    for (;;) {
        if (lineEndPending) {
            unsigned skip = 0;
            if (readBufferUsed == 0)
                return -1;
            if (readBuffer[0] == '\r') {
                // A lone CR at the end of the buffer cannot yet be told apart from the first half
                // of CR LF.
                if (readBufferUsed < 2)
                    return -1;  // its LF may still come
                skip = readBuffer[1] == '\n' ? 2 : 1;
            } else if (readBuffer[0] == '\n') {
                skip = 1;
            }
            lineEndPending = false;
            consume(skip);
        }
        unsigned end = 0;
        while (end < readBufferUsed && readBuffer[end] != '\r' && readBuffer[end] != '\n')
            end++;
        bool found = end < readBufferUsed;
        if (skipping) {
            // The rest of a line that was cut is dropped up to its end.
            consume(end);
            if (!found)
                return -1;
            skipping = false;
            lineEndPending = true;
            continue;
        }
        // Without a line end, the call waits for more data unless the buffer is full (one byte is
        // kept for the terminator), in which case the buffered text is returned as a cut line.
        if (!found && readBufferUsed < bufferSize - 1)
            return -1;
        // When the line is longer than the caller's buffer, it is truncated to size-1 bytes and
        // the rest of the line is consumed and lost.
        unsigned length = end < size - 1 ? end : size - 1;
        std::memcpy(buffer, readBuffer, length);
        buffer[length] = '\0';
        consume(end);
        if (found)
            lineEndPending = true;
        else
            skipping = true;  // longer than the receive buffer: cut here
        return static_cast<int>(length);
    }
}

void ExtSocketClass::consume(unsigned count)
{
    // count must not exceed readBufferUsed; moving the remainder to the front keeps the buffered
    // data NUL-terminated at readBufferUsed.
    std::memmove(readBuffer, readBuffer + count, readBufferUsed - count);
    readBufferUsed -= count;
    readBuffer[readBufferUsed] = '\0';
}

int ExtSocketClass::ReadLine(char *buffer, unsigned size, long timeoutMs, int &error)
{
    // A zero-sized buffer is reported as SOCK_ERR_CLOSED, since no terminator would fit.
    if (theSocket < 0 || size == 0) {
        error = lastError = SOCK_ERR_CLOSED;
        return 0;
    }
    // timeoutMs bounds the whole call, across every wait and recv, not each wait separately.
    auto began = std::chrono::steady_clock::now();
    for (;;) {
        int got = takeLine(buffer, size);
        if (got >= 0) {
            error = lastError = 0;
            return got;
        }
        long left = timeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - began)
                                    .count();
        // The remaining time is passed to wait, so the call returns within roughly timeoutMs even
        // when data trickles in.
        if (left <= 0 || !wait(POLLIN, left)) {
            error = lastError = SOCK_ERR_TIMEOUT;
            return 0;
        }
        // At most bufferSize-1 bytes are buffered, so the terminator written after the data always
        // fits.
        ssize_t n = recv(theSocket, readBuffer + readBufferUsed, bufferSize - 1 - readBufferUsed, 0);
        if (n == 0) {
            error = lastError = SOCK_ERR_PEERCLOSED;
            return 0;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errorCode(-1);
            return 0;
        }
        readBufferUsed += static_cast<unsigned>(n);
        readBuffer[readBufferUsed] = '\0';
    }
}

int ExtSocketClass::WriteN(const char *bytes, unsigned length, long timeoutMs, int &error)
{
    if (theSocket < 0) {
        error = lastError = SOCK_ERR_CLOSED;
        return 0;
    }
    unsigned done = 0;
    // send may write only part of the data, so the loop resumes from done until all length bytes
    // are sent.
    while (done < length) {
        if (Alarm::hasExpired()) {
            error = lastError = SOCK_ERR_TIMEOUT;
            return static_cast<int>(done);
        }
        if (!wait(POLLOUT, timeoutMs)) {
            error = lastError = SOCK_ERR_TIMEOUT;
            return 0;
        }
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
        ssize_t n = send(theSocket, bytes + done, length - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            error = errorCode(-1);
            return static_cast<int>(done);
        }
        done += static_cast<unsigned>(n);
    }
    error = lastError = 0;
    return static_cast<int>(done);
}

int ExtSocketClass::ReadFrom(char *buffer, unsigned size, struct sockaddr *from, socklen_t *fromLength,
                             long timeoutMs, int &error)
{
    if (theSocket < 0) {
        error = lastError = SOCK_ERR_CLOSED;
        return 0;
    }
    if (!wait(POLLIN, timeoutMs)) {
        error = lastError = SOCK_ERR_TIMEOUT;
        return 0;
    }
    // One datagram per call; from and fromLength receive the sender's address as recvfrom fills
    // them.
    ssize_t n = recvfrom(theSocket, buffer, size, 0, from, fromLength);
    if (n < 0) {
        error = errorCode(-1);
        return 0;
    }
    error = lastError = 0;
    return static_cast<int>(n);
}

int ExtSocketClass::WriteTo(const char *bytes, unsigned length, const struct sockaddr *to, socklen_t toLength,
                            long timeoutMs, int &error)
{
    if (theSocket < 0) {
        error = lastError = SOCK_ERR_CLOSED;
        return 0;
    }
    if (!wait(POLLOUT, timeoutMs)) {
        error = lastError = SOCK_ERR_TIMEOUT;
        return 0;
    }
    // The datagram is sent in a single sendto; the return value is the byte count that call sent,
    // with no retry.
    ssize_t n = sendto(theSocket, bytes, length, MSG_NOSIGNAL, to, toLength);
    if (n < 0) {
        error = errorCode(-1);
        return 0;
    }
    error = lastError = 0;
    return static_cast<int>(n);
}

void ExtSocketClass::Close()
{
    // Besides closing the descriptor, every piece of read state is reset, so a reused object
    // starts with an empty buffer and no pending line end.
    if (theSocket >= 0)
        close(theSocket);
    theSocket = -1;
    lastError = 0;
    readBufferUsed = 0;
    readBuffer[0] = '\0';
    lineEndPending = false;
    skipping = false;
}

}  // namespace Email
