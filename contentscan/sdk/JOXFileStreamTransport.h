/* JOXFileStreamTransport - an IJOXStreamTransport over a file.
 *
 * Modes: 0 read only (the stream then refuses every write), 1 read and
 * write an existing file, 2 create or truncate for read and write.  Mode 2
 * refuses to follow a symbolic link at the name, so that a planted link
 * cannot make the daemon truncate another file.  The stream owns its open
 * file and closes it on destruction. */
#ifndef JOX_FILESTREAMTRANSPORT_H
#define JOX_FILESTREAMTRANSPORT_H

#include <cstdio>
#include <string>

#include "IJOXStreamTransport.h"

namespace joxsdk {

class JOXFileStreamTransport : public IJOXStreamTransport {
public:
    enum OPEN_MODE { OPEN_READ = 0, OPEN_READWRITE = 1, OPEN_CREATE = 2 };
    static constexpr size_t kMaxFileName = 512;

    JOXFileStreamTransport(const char *fileName, OPEN_MODE mode);
    ~JOXFileStreamTransport() override;
    JOXFileStreamTransport(const JOXFileStreamTransport &) = delete;
    JOXFileStreamTransport &operator=(const JOXFileStreamTransport &) = delete;

    bool get(unsigned char &c) override;
    bool put(unsigned char c) override;
    long read(unsigned char *buffer, long n) override;
    long write(const unsigned char *buffer, long n) override;
    bool close() override;
    bool CanSeekTell() override { return true; }
    bool CanReportLength() override { return true; }
    bool seek(long position) override;
    long tell() override;
    long size() override;
    bool seteof() override;
    void SetRecommendedBase(RecommendedBaseType base) override { m_base = base; }
    RecommendedBaseType GetRecommendedBase() override { return m_base; }
    bool IsReadOnly() override { return m_bReadOnly; }
    void SetReadOnly(bool readOnly) override { m_bReadOnly = readOnly; }

    /* open - reopen the stored name with the stored mode. */
    bool open();
    /* open - open a file; false when one is already open or it fails. */
    bool open(const char *fileName, OPEN_MODE mode);
    bool IsOpen() const { return m_pFile != nullptr; }
    const char *GetFileName() const { return m_strFileName.c_str(); }

private:
    std::string m_strFileName;
    bool m_bReadOnly = false;
    OPEN_MODE m_mode;
    RecommendedBaseType m_base = RB_NARROW;
    FILE *m_pFile = nullptr;
};

}  // namespace joxsdk

#endif
