/* JOXDwStringStreamTransport - the SMTP daemon's stream over a message held
 * in memory as a MIME kit string, handed to the scan policy as its input
 * and taken back out once the format plug-in has rewritten it.
 *
 * Promises: a plain cursor over a growable byte string: writes inside the
 * string overwrite, writes at its end append, positions are clamped to the
 * string.  The caller's string is never changed (the kit's strings share
 * storage until one side is written).
 * Refuses: once the content has been taken out (GetString, GetWideString)
 * every positioned operation fails, so the wide terminator that
 * GetWideString appends is never read back as data. */
#ifndef MIMECHECKER_JOXDWSTRINGSTREAMTRANSPORT_H
#define MIMECHECKER_JOXDWSTRINGSTREAMTRANSPORT_H

#include <cstdint>

#include "IJOXStreamTransport.h"
#include "mimekit/DwString.h"

namespace CVREX {

class JOXDwStringStreamTransport : public IJOXStreamTransport {
public:
    JOXDwStringStreamTransport(const mimekit::DwString &s, RecommendedBaseType base);
    explicit JOXDwStringStreamTransport(RecommendedBaseType base);
    ~JOXDwStringStreamTransport() override;
    JOXDwStringStreamTransport(const JOXDwStringStreamTransport &) = delete;
    JOXDwStringStreamTransport &operator=(const JOXDwStringStreamTransport &) = delete;

    bool get(unsigned char &c) override;
    bool put(unsigned char c) override;
    long read(unsigned char *buffer, long n) override;
    long write(const unsigned char *buffer, long n) override;
    bool close() override { return true; }
    bool CanSeekTell() override { return true; }
    bool CanReportLength() override { return true; }
    bool seek(long p) override;
    long tell() override { return static_cast<long>(mPos); }
    long size() override { return static_cast<long>(mString.size()); }
    bool seteof() override;
    void SetRecommendedBase(RecommendedBaseType base) override { mRecommendedBase = base; }
    RecommendedBaseType GetRecommendedBase() override { return mRecommendedBase; }

    /* SetString - new content, position 0, not taken. */
    void SetString(const mimekit::DwString &s);
    /* SetString - the raw bytes of wide text (4 bytes a character). */
    void SetString(const wchar_t *text);
    /* GetString - mark taken and hand out a copy of the content. */
    mimekit::DwString GetString();
    /* GetWideString - mark taken, append a wide terminator and hand out the
     * content as wide text; valid while the stream lives unchanged. */
    const wchar_t *GetWideString();
    bool IsOpen() const { return true; }

private:
    mimekit::DwString mString;
    uint32_t mPos = 0;
    bool mStringTaken = false;
    RecommendedBaseType mRecommendedBase;
};

}  // namespace CVREX

#endif
