/* rfc2047 - decoding of attachment names written as RFC 2047 encoded
 * words ("=?charset?B?text?="), into a growable byte buffer.
 *
 * Promises: the buffer is always followed by a zero byte; the first word's
 * charset is handed out; text before the first word and after the last is
 * kept, text between words is dropped.  Refuses: every encoding but "B";
 * base64 text cut inside a group.  Allocation failures give 0, nothing is
 * logged. */
#ifndef DUDUDID_RFC2047_H
#define DUDUDID_RFC2047_H

namespace dududid {

/* CCodeMem - a growable byte buffer followed by a zero byte; owns it. */
class CCodeMem {
public:
    CCodeMem() = default;
    ~CCodeMem() { ClearData(); }
    CCodeMem(const CCodeMem &) = delete;
    CCodeMem &operator=(const CCodeMem &) = delete;

    bool InitMem(int n);
    bool MemRealloc(int n);
    bool SetMem(const char *p, int n);
    bool MemAdd(const char *p, int n);
    void GetResult(char *dst) const;
    char *GetResultPt() const { return buffer; }
    int GetResultSize() const { return size; }
    void ClearData();

protected:
    char *buffer = nullptr;
    int capacity = 0;
    int size = 0;
    int step = 0;
};

/* CRFC2047 - the encoded-word decoder; the decoded text is its buffer. */
class CRFC2047 : public CCodeMem {
public:
    int Decode(const char *text, char **charset, int len);
    int DecodeContents(CCodeMem *word, const char *encoding, int length);

private:
    const char *pos = nullptr;
};

/* ConvertFromBase64 - decode inLen characters of base64 into out: 1 and
 * *outLen bytes, or 0 when the input ends inside a group. */
int ConvertFromBase64(const char *in, char *out, int inLen, int *outLen);

}  // namespace dududid

#endif
