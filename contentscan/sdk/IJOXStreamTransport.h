/* IJOXStreamTransport - the seekable byte stream that carries every piece of
 * content between the mail daemon, rulebook, format plug-ins and scanners.
 *
 * The recommended base tells what the bytes hold (narrow text, wide text of
 * 32-bit characters, binary data).  Streams are never owned by a callee and
 * outlive the call.  The dispatch order is binary contract.
 * The interface supplies IsReadOnly (false), SetReadOnly (ignored) and
 * CopyData (replace this stream's content by another's, in 1024-byte blocks). */
#ifndef JOX_IJOXSTREAMTRANSPORT_H
#define JOX_IJOXSTREAMTRANSPORT_H

namespace joxsdk {

class IJOXStreamTransport {
public:
    enum RecommendedBaseType { RB_NARROW = 0, RB_WIDE = 1, RB_BINARY = 2 };

    virtual ~IJOXStreamTransport() = default;
    virtual bool get(unsigned char &c) = 0;
    virtual bool put(unsigned char c) = 0;
    virtual long read(unsigned char *buffer, long n) = 0;
    virtual long write(const unsigned char *buffer, long n) = 0;
    virtual bool close() = 0;
    virtual bool CanSeekTell() = 0;
    virtual bool CanReportLength() = 0;
    virtual bool seek(long position) = 0;
    virtual long tell() = 0;
    virtual long size() = 0;
    virtual bool seteof() = 0;
    virtual void SetRecommendedBase(RecommendedBaseType base) = 0;
    virtual RecommendedBaseType GetRecommendedBase() = 0;
    /* IsReadOnly - false unless an implementation keeps the flag. */
    virtual bool IsReadOnly() { return false; }
    /* SetReadOnly - ignored unless an implementation keeps the flag. */
    virtual void SetReadOnly(bool readOnly) { (void)readOnly; }
    /* CopyData - replace this stream's content by the source's. */
    virtual bool CopyData(IJOXStreamTransport &source);
};

/* IJOXContiguousBytes - offered beside IJOXStreamTransport by transports
 * that keep all their bytes in one block of memory, so that readers can
 * look at them in place instead of copying.  Found with dynamic_cast: the
 * transport's own table of functions stays as it is, and a reader that
 * does not find it reads as before. */
class IJOXContiguousBytes {
public:
    /* ContiguousBytes - the whole content and its size in bytes, or null
     * when it cannot be read now; valid until the stream is next written,
     * resized or handed out. */
    virtual const unsigned char *ContiguousBytes(long &size) = 0;

protected:
    ~IJOXContiguousBytes() = default;
};

}  // namespace joxsdk

#endif
