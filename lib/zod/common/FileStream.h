/* FileStream - a local file as a stream (files read into a response).
 * Owns its descriptor.  Timed reads wait at most the proxy's "timeout". */
#ifndef ZOD_FILESTREAM_H
#define ZOD_FILESTREAM_H

#include "IOStream.h"

namespace zod {

class FileStream : public IOStream {
public:
    FileStream();
    /* FileStream - open(path, flags); new files get mode 0600; throws
     * ZOD_ResourceException "Opening File" with errno. */
    FileStream(const char *path, int flags);
    ~FileStream() override;

    int RecvDataNoTimeout(char *buf, unsigned int bytes, unsigned int *rbytes) override;
    int RecvData(char *buf, unsigned int bytes, unsigned int *rbytes, int timeout) override;
    int AsyncRecvData(char *buf, unsigned int bytes, unsigned int *rbytes, int timeout,
                      void *pIOHandler) override;
    int SendDataNoTimeout(char *buf, unsigned int bytes, unsigned int *wbytes) override;
    int SendData(char *buf, unsigned int bytes, unsigned int *wbytes, int timeout) override;
    int AsyncSendData(char *buf, unsigned int bytes, unsigned int *wbytes, int timeout,
                      void *pIOHandler) override;
    void IOComplete(int bytes, int error, unsigned long eventid, void *handler) override;
    int IOReady(char *buf, unsigned int bytes, sockaddr *addr, void *handler, int IOType) override;

    /* AsyncInit - take the connection's I/O thread and make the records. */
    void AsyncInit();
    int GetFd() const { return fd; }
};

}  // namespace zod

#endif
