/* FileStream - reads and writes of a local file (see FileStream.h).
 *
 * Writes really write: a send that cannot put the bytes into the file
 * reports the error instead of claiming success. */
#include "FileStream.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "AsyncIO.h"
#include "Connection.h"
#include "CoreEvents.h"
#include "ConnWait.h"
#include "FWExceptions.h"
#include "ProxyCommon.h"
#include "Reporter.h"

using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using evrep::Reason;
using evrep::TraceMode;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

FileStream::FileStream() {}

FileStream::FileStream(const char *path, int flags)
{
    fd = open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0)
        throw ZOD_ResourceException(errno, "Opening File");
}

FileStream::~FileStream()
{
    if (TraceMode)
        std::printf("~FileStream destructor: this =0x%lx\n", reinterpret_cast<unsigned long>(this));
    // Records first: the I/O thread must not see the descriptor go while
    // it still has an operation of this stream.
    if (MyIoThread)
        MyIoThread->AsyncEnd(this);
    else
        AsyncIO::ReleaseRecords(this);
    if (fd >= 0)
        close(fd);
    fd = -1;
}

/* report_file_error - the management event of a failed file read or wait. */
static void report_file_error(Reason reason, const char *where, int error)
{
    if (ErrorMode)
        RaiseMgmtEvent(EVENT_CONN_ERROR, GW_WARNING, AUD_MAINT, reason, where,
                       {EventProp(EPROP_ERROR_CODE, error)});
}

int FileStream::RecvData(char *buf, unsigned int bytes, unsigned int *rbytes, int /*timeout*/)
{
    *rbytes = 0;
    int ready = WaitFd(fd, POLLIN, ProxyCommon::GetProxyTimeout());
    if (ready < 0) {
        int e = errno;
        report_file_error(Reason_SelectFailed, "FileStream::RecvData", e);
        return e;
    }
    if (ready == 0)
        return -1;
    ssize_t n = read(fd, buf, bytes);
    if (n < 0) {
        int e = errno;
        report_file_error(Reason_ReadError, "FileStream::RecvData", e);
        return e != 0 ? e : -1;
    }
    *rbytes = static_cast<unsigned int>(n);
    return 0;
}

int FileStream::RecvDataNoTimeout(char *buf, unsigned int bytes, unsigned int *rbytes)
{
    *rbytes = 0;
    ssize_t n = read(fd, buf, bytes);
    if (n < 0) {
        int e = errno;
        report_file_error(Reason_ReadError, "FileStream::RecvDataNoTimeout", e);
        return e != 0 ? e : -1;
    }
    *rbytes = static_cast<unsigned int>(n);
    return 0;
}

/* write_all - put every byte into the file; 0, or the error number. */
static int write_all(int fd, const char *buf, unsigned int bytes, unsigned int *wbytes)
{
    *wbytes = 0;
    if (fd < 0)
        return EBADF;
    while (*wbytes < bytes) {
        ssize_t n = write(fd, buf + *wbytes, bytes - *wbytes);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        *wbytes += static_cast<unsigned int>(n);
    }
    return 0;
}

int FileStream::SendData(char *buf, unsigned int bytes, unsigned int *wbytes, int /*timeout*/)
{
    return write_all(fd, buf, bytes, wbytes);
}

int FileStream::SendDataNoTimeout(char *buf, unsigned int bytes, unsigned int *wbytes)
{
    return write_all(fd, buf, bytes, wbytes);
}

/* FileStream::AsyncSendData - a file is always ready for writing, so the
 * write happens now and completes through IOComplete like any other. */
int FileStream::AsyncSendData(char *buf, unsigned int bytes, unsigned int *wbytes, int, void *pIOHandler)
{
    unsigned int done = 0;
    int rc = write_all(fd, buf, bytes, &done);
    if (wbytes)
        *wbytes = done;
    IOComplete(static_cast<int>(done), rc, static_cast<unsigned long>(WEventId), pIOHandler);
    return rc;
}

void FileStream::AsyncInit()
{
    if (!MyIoThread && MyConn)
        MyIoThread = MyConn->GetAsyncThread();
    AsyncIO::AsyncInit(fd, this);
}

int FileStream::AsyncRecvData(char *buf, unsigned int bytes, unsigned int *, int, void *pIOHandler)
{
    bool alreadyAsync = true;
    if (!MyIoThread || !RRec) {
        AsyncInit();
        alreadyAsync = false;
    }
    if (!MyIoThread)
        return -1;
    return MyIoThread->StartRead(fd, this, buf, bytes, nullptr, pIOHandler, alreadyAsync);
}

void FileStream::IOComplete(int bytes, int error, unsigned long eventid, void *handler)
{
    if (MyConn)
        MyConn->IOComplete(static_cast<int>(eventid), bytes, error, handler);
}

int FileStream::IOReady(char *buf, unsigned int bytes, sockaddr *, void *handler, int IOType)
{
    if (IOType != 1)
        throw ZOD_FWException("FileStream::IOComplete: bad IOType");
    ssize_t n = read(fd, buf, bytes);
    int error = n < 0 ? errno : 0;
    IOComplete(n < 0 ? 0 : static_cast<int>(n), error, static_cast<unsigned long>(REventId), handler);
    return 0;
}

}  // namespace zod
