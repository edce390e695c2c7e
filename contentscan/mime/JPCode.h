/* JPCode - conversions between the Japanese mail encodings: Shift-JIS,
 * 7-bit JIS with ISO-2022 escape sequences, and EUC-JP.
 *
 * JIS and EUC-JP are decoded by rewriting them into Shift-JIS, which the
 * Shift-JIS table maps to Unicode.  Output goes into a growable buffer that
 * always keeps a NUL after its result; lengths are explicit, so NUL bytes
 * of the input are carried through.
 * Refuses: EUC-JP text that ends inside a character, Shift-JIS bytes that
 * start no character (CvSJIStoJIS); undefined JIS X 0208 codes are not
 * judged here but left to the table. */
#ifndef MIMECHARSET_JPCODE_H
#define MIMECHARSET_JPCODE_H

#include <memory>

namespace mimecharset {

/* Byte classes (the byte compared as unsigned). */
bool IsAscii(const char &c);
bool IsnJIS(const char &c);
bool IsSJIS1st(const char &c);
bool IsSJIS2nd(const char &c);
bool IsJISKana(const char &c);
bool IsEUCKana(const char &c);
bool IsEUCExt(const char &c);
/* IsLowerSJIS - whether text[pos] is the second byte of a two-byte character. */
bool IsLowerSJIS(const char *text, unsigned long pos);
/* CheckJISStr - no byte of the n is 0x7F or above. */
bool CheckJISStr(const char *text, unsigned long n);

/* CCodeMem - a zero-filled byte buffer with a NUL after the result. */
class CCodeMem {
public:
    CCodeMem() = default;
    CCodeMem(const CCodeMem &) = delete;
    CCodeMem &operator=(const CCodeMem &) = delete;
    virtual ~CCodeMem();

    bool InitMem(unsigned long n);
    bool MemRealloc(unsigned long add);
    bool MemAdd(const char *bytes, unsigned long n);
    bool SetMem(const char *bytes, unsigned long n);
    const char *GetResultPt() const { return m_buffer.get(); }
    unsigned long GetResultSize() const { return m_size; }
    unsigned long GetCapacity() const { return m_capacity; }
    void ClearData();

private:
    std::unique_ptr<char[]> m_buffer;
    unsigned long m_capacity = 0;
    unsigned long m_size = 0;
    unsigned long m_step = 0;
};

/* CJPCode - one conversion at a time; its result is the buffer's. */
class CJPCode : public CCodeMem {
public:
    enum CODE_ST {
        ST_ASCII = 0,
        ST_SJIS = 1,
        ST_SJIS_KANA = 2,
        ST_JIS208 = 3,
        ST_JIS_KANA = 4,
        ST_JIS_SI = 5,
        ST_EUC = 6,
        ST_EUC_KANA = 7,
        ST_EUC_EXT = 8,
        ST_INVALID = 9,
    };

    bool CvSJIStoJIS(const char *text, unsigned long n);
    bool CvJIStoSJIS(const char *text, unsigned long n);
    bool CvEUCtoJIS(const char *text, unsigned long n);

    static CODE_ST CheckSJISCode(unsigned char c1, unsigned char c2);
    static CODE_ST CheckEUCCode(unsigned char c);
    /* CalculateJIS - a Shift-JIS pair to its JIS X 0208 pair, in place. */
    static void CalculateJIS(char *c1, char *c2);
    /* CvSJISHanToZen - a half-width katakana to full width; true when the
     * voicing mark in c2 was merged into it. */
    static bool CvSJISHanToZen(char *c1, char *c2);

private:
    /* Begin - a fresh conversion into a buffer of n bytes. */
    bool Begin(unsigned long n);
    /* Shift - append an escape sequence when the state changes. */
    bool Shift(CODE_ST to, const char *escape);

    unsigned long m_pos = 0;
    CODE_ST m_state = ST_ASCII;
};

}  // namespace mimecharset

#endif
