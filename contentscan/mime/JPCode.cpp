/* JPCode - Shift-JIS, JIS and EUC-JP rewriting.
 *
 * The JIS decoder follows the escape sequences of ISO-2022-JP and its older
 * forms (the 1978 JIS X 0208 designation, JIS X 0201 katakana by ESC ( I
 * or by SI/SO); an escape it does not know is kept as data. */
#include "JPCode.h"

#include <cstring>
#include <new>

namespace mimecharset {

namespace {

// Each multi-byte sequence is the two bytes that follow ESC. Shift writes ESC and then those two
// bytes.
const char CTRL_CODE_ESC[] = "\x1b";
const unsigned char CTRL_CODE_ESC_NUM = 0x1B;
const char CTRL_CODE_ASCII[] = "(B";
const char CTRL_CODE_JIS201_ROMAN[] = "(J";
const char CTRL_CODE_JIS208_78[] = "$@";
const char CTRL_CODE_JIS208_83[] = "$B";
const char CTRL_CODE_JIS201_KANA[] = "(I";
// SI and SO are single bytes. CvJIStoSJIS looks for them only directly after an ESC and consumes
// two bytes there.
const char CTRL_CODE_SI = 0x0F;
const char CTRL_CODE_SO = 0x0E;

/* Full-width forms of the half-width katakana 0xA1-0xDF, as Shift-JIS. */
const unsigned short kanaTBL[63] = {
    0x8142, 0x8175, 0x8176, 0x8141, 0x8145, 0x8392, 0x8340, 0x8342, 0x8344, 0x8346, 0x8348, 0x8383, 0x8385,
    0x8387, 0x8362, 0x815B, 0x8341, 0x8343, 0x8345, 0x8347, 0x8349, 0x834A, 0x834C, 0x834E, 0x8350, 0x8352,
    0x8354, 0x8356, 0x8358, 0x835A, 0x835C, 0x835E, 0x8360, 0x8363, 0x8365, 0x8367, 0x8369, 0x836A, 0x836B,
    0x836C, 0x836D, 0x836E, 0x8371, 0x8374, 0x8377, 0x837A, 0x837D, 0x837E, 0x8380, 0x8381, 0x8382, 0x8384,
    0x8386, 0x8388, 0x8389, 0x838A, 0x838B, 0x838C, 0x838D, 0x838F, 0x8393, 0x814A, 0x814B};
/* Voiced forms (ヴ, ガ..ド, バ..ボ); 0 where there is none. */
const unsigned short kanaTblDakuten[63] = {
    0,      0,      0,      0,      0,      0,      0,      0,      0,      0,      0,      0,      0,
    0,      0,      0,      0,      0,      0x8394, 0,      0,      0x834B, 0x834D, 0x834F, 0x8351, 0x8353,
    0x8355, 0x8357, 0x8359, 0x835B, 0x835D, 0x835F, 0x8361, 0x8364, 0x8366, 0x8368, 0,      0,      0,
    0,      0,      0x836F, 0x8372, 0x8375, 0x8378, 0x837B, 0,      0,      0,      0,      0,      0,
    0,      0,      0,      0,      0,      0,      0,      0,      0,      0,      0};
/* Semi-voiced forms (パ..ポ); 0 where there is none. */
const unsigned short kanaTblMaru[63] = {
    0,      0,      0,      0,      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0,      0,      0,      0,      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8370,
    0x8373, 0x8376, 0x8379, 0x837C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The conversion to unsigned makes range tests independent of whether `char` is signed.
inline unsigned char U(char c)
{
    return static_cast<unsigned char>(c);
}
inline char C(unsigned v)
{
    return static_cast<char>(v & 0xFF);
}
// Only ASCII letters are raised to upper case, so "$b" is accepted like "$B".
inline unsigned char Upper(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
}

}  // namespace

bool IsAscii(const char &c)
{
    return U(c) <= 0x7E;
}
// This is the complement of IsAscii: 0x7F and above.
bool IsnJIS(const char &c)
{
    return U(c) >= 0x7F;
}
bool IsSJIS1st(const char &c)
{
    return (U(c) >= 0x81 && U(c) <= 0x9F) || (U(c) >= 0xE0 && U(c) <= 0xFC);
}
bool IsSJIS2nd(const char &c)
{
    return (U(c) >= 0x40 && U(c) <= 0x7E) || (U(c) >= 0x80 && U(c) <= 0xFC);
}
bool IsJISKana(const char &c)
{
    return U(c) >= 0xA1 && U(c) <= 0xDF;
}
bool IsEUCKana(const char &c)
{
    return U(c) == 0x8E;
}
bool IsEUCExt(const char &c)
{
    return U(c) == 0x8F;
}

/* IsLowerSJIS - carry "the next byte is a second byte" over the text. */
bool IsLowerSJIS(const char *text, unsigned long pos)
{
    bool second = false;
    for (unsigned long i = 0; i < pos; ++i)
        second = !second && U(text[i]) >= 0x80;
    return second;
}

/* CheckJISStr - all n bytes below 0x7F. */
bool CheckJISStr(const char *text, unsigned long n)
{
    // An empty range (n = 0) answers true.
    for (unsigned long i = 0; i < n; ++i)
        if (U(text[i]) >= 0x7F)
            return false;
    return true;
}

CCodeMem::~CCodeMem() = default;

/* InitMem - a fresh zeroed buffer (at least one byte, for the NUL). */
bool CCodeMem::InitMem(unsigned long n)
{
    // Any earlier buffer is released first. On allocation failure the object is left empty and
    // false is returned.
    ClearData();
    unsigned long cap = n == 0 ? 1 : n;
    m_buffer.reset(new (std::nothrow) char[cap]());
    if (!m_buffer)
        return false;
    // The step equals the initial capacity, so later growth happens in chunks of that size.
    m_capacity = m_step = cap;
    m_size = 0;
    return true;
}

/* MemRealloc - grow by the step, or by twice a large addition. */
bool CCodeMem::MemRealloc(unsigned long add)
{
    // For example, with capacity 100, step 100 and an addition of 10, the capacity grows to 200.
    // An addition of 300 grows it to 700 instead. The final check guarantees room for the data
    // plus the NUL.
    unsigned long cap = add < m_step ? m_capacity + m_step : m_capacity + 2 * add;
    if (cap < m_size + add + 1)
        cap = m_size + add + 1;
    std::unique_ptr<char[]> grown(new (std::nothrow) char[cap]());
    if (!grown)
        return false;
    // The terminating NUL is copied as well whenever it fits in the old capacity.
    if (m_buffer)
        std::memcpy(grown.get(), m_buffer.get(), m_size + 1 <= m_capacity ? m_size + 1 : m_size);
    m_buffer.swap(grown);
    m_capacity = cap;
    return true;
}

/* MemAdd - append n bytes, keeping a NUL after them. */
bool CCodeMem::MemAdd(const char *bytes, unsigned long n)
{
    // The extra 1 reserves the NUL written after the data.
    if (m_size + n + 1 > m_capacity && !MemRealloc(n))
        return false;
    std::memcpy(m_buffer.get() + m_size, bytes, n);
    m_size += n;
    m_buffer[m_size] = '\0';
    return true;
}

/* SetMem - the result becomes exactly these n bytes. */
bool CCodeMem::SetMem(const char *bytes, unsigned long n)
{
    // A capacity of n + 1 means MemAdd never has to grow the buffer here.
    return InitMem(n + 1) && MemAdd(bytes, n);
}

/* ClearData - release the buffer. */
void CCodeMem::ClearData()
{
    m_buffer.reset();
    m_capacity = m_size = m_step = 0;
}

bool CJPCode::Begin(unsigned long n)
{
    // Each converter starts here, so every call discards the previous result and starts in ASCII
    // state.
    m_pos = 0;
    m_state = ST_ASCII;
    return InitMem(n);
}

/* Shift - enter state `to`, writing its escape sequence on a change. */
bool CJPCode::Shift(CODE_ST to, const char *escape)
{
    // Writes nothing when the state is unchanged. ST_SJIS, ST_EUC and ST_JIS208 are separate
    // states, even though the first two both write "$B".
    if (m_state == to)
        return true;
    m_state = to;
    return MemAdd(CTRL_CODE_ESC, 1) && MemAdd(escape, 2);
}

/* CheckSJISCode - class of the byte c1 followed by c2. */
CJPCode::CODE_ST CJPCode::CheckSJISCode(unsigned char c1, unsigned char c2)
{
    // The second byte is examined only after a Shift-JIS lead byte. The bytes 0x7F, 0x80, 0xA0 and
    // 0xFD to 0xFF are invalid.
    char a = C(c1), b = C(c2);
    if (IsAscii(a))
        return ST_ASCII;
    if (IsSJIS1st(a))
        return IsSJIS2nd(b) ? ST_SJIS : ST_INVALID;
    if (IsJISKana(a))
        return ST_SJIS_KANA;
    return ST_INVALID;
}

/* CheckEUCCode - class of one EUC-JP byte. */
CJPCode::CODE_ST CJPCode::CheckEUCCode(unsigned char c)
{
    if (IsAscii(C(c)))
        return ST_ASCII;
    if (c == 0x8E)
        return ST_EUC_KANA;
    if (c == 0x8F)
        return ST_EUC_EXT;
    // Every byte from 0x7F upward, other than 0x8E and 0x8F, is taken as the lead of a two-byte
    // pair.
    return ST_EUC;
}

/* CalculateJIS - Shift-JIS row/cell arithmetic, modulo 256. */
void CJPCode::CalculateJIS(char *c1, char *c2)
{
    unsigned a = U(*c1), b = U(*c2);
    // For example, 0x88 0x9F gives j1 = 0x12F, then j2 = 0x21 and j1 = 0x130. After the low byte
    // is kept, the result is 0x30 0x21.
    unsigned j1 = a < 0xA0 ? 2 * a + 0x1F : 2 * a - 0x61;
    unsigned j2;
    if (b < 0x9F) {
        j2 = b >= 0x80 ? b - 0x20 : b - 0x1F;
    } else {
        j2 = b - 0x7E;
        j1 += 1;
    }
    *c1 = C(j1);
    *c2 = C(j2);
}

/* CvSJISHanToZen - full-width form, merging a following voicing mark. */
bool CJPCode::CvSJISHanToZen(char *c1, char *c2)
{
    // Unsigned wrap makes a byte below 0xA1 give a large index, so any byte outside 0xA1 to 0xDF
    // returns false and leaves both bytes unchanged.
    unsigned idx = U(*c1) - 0xA1;
    if (idx >= 63)
        return false;
    unsigned short code = 0;
    bool merged = false;
    if (U(*c2) == 0xDE && kanaTblDakuten[idx] != 0) {
        code = kanaTblDakuten[idx];
        merged = true;
    } else if (U(*c2) == 0xDF && kanaTblMaru[idx] != 0) {
        code = kanaTblMaru[idx];
        merged = true;
    } else {
        // Without a merge, c2 is overwritten as well, since both bytes now hold the full-width
        // code. A true result tells the caller to skip the voicing-mark byte.
        code = kanaTBL[idx];
    }
    *c1 = C(code >> 8);
    *c2 = C(code);
    return merged;
}

/* CvJIStoSJIS - remove the escape sequences, shift JIS X 0208 pairs and
 * katakana into Shift-JIS. */
bool CJPCode::CvJIStoSJIS(const char *text, unsigned long n)
{
    if (!Begin(n))
        return false;
    while (m_pos < n) {
        // A sequence is examined only while at least three bytes remain. A shorter trailing ESC,
        // or an escape it does not know, falls through and is copied as data in the current state.
        while (U(text[m_pos]) == CTRL_CODE_ESC_NUM && m_pos + 3 <= n) {
            unsigned char b1 = U(text[m_pos + 1]), b2 = Upper(U(text[m_pos + 2]));
            // While SI is in effect, only ESC followed by SO (two bytes) is recognised, and it
            // returns to ASCII.
            if (m_state == ST_JIS_SI) {
                if (b1 != U(CTRL_CODE_SO))
                    break;
                m_pos += 2;
                m_state = ST_ASCII;
            } else if ((b1 == U(CTRL_CODE_ASCII[0]) && b2 == U(CTRL_CODE_ASCII[1])) ||
                       (b1 == U(CTRL_CODE_JIS201_ROMAN[0]) && b2 == U(CTRL_CODE_JIS201_ROMAN[1]))) {
                m_pos += 3;
                m_state = ST_ASCII;
            } else if ((b1 == U(CTRL_CODE_JIS208_83[0]) && b2 == U(CTRL_CODE_JIS208_83[1])) ||
                       (b1 == U(CTRL_CODE_JIS208_78[0]) && b2 == U(CTRL_CODE_JIS208_78[1]))) {
                m_pos += 3;
                m_state = ST_JIS208;
            } else if (b1 == U(CTRL_CODE_JIS201_KANA[0]) && b2 == U(CTRL_CODE_JIS201_KANA[1])) {
                m_pos += 3;
                m_state = ST_JIS_KANA;
            } else if (b1 == U(CTRL_CODE_SI)) {
                m_pos += 2;
                m_state = ST_JIS_SI;
            } else {
                break;
            }
        }
        // The input may end right after an escape sequence.
        if (m_pos >= n)
            break;
        char out[2];
        if (m_state == ST_JIS208) {
            int j1 = U(text[m_pos]);
            int j2 = m_pos + 1 < n ? U(text[m_pos + 1]) : 0;
            // For example, 0x30 0x21 gives s1 = 7 + 0x81 = 0x88. Because j1 is even, s2 = 0x21 +
            // 0x7E = 0x9F. A lone final byte is paired with 0.
            int s1 = ((j1 - 0x21) >> 1) + (j1 <= 0x5E ? 0x81 : 0xC1);
            int s2 = (j1 % 2 == 0) ? j2 + 0x7E : (j2 <= 0x5F ? j2 + 0x1F : j2 + 0x20);
            out[0] = C(static_cast<unsigned>(s1));
            out[1] = C(static_cast<unsigned>(s2));
            if (!MemAdd(out, 2))
                return false;
            m_pos += 2;
        } else if (m_state == ST_JIS_KANA || m_state == ST_JIS_SI) {
            // Katakana bytes gain the top bit. For example, 0x31 becomes 0xB1.
            out[0] = C(U(text[m_pos]) + 0x80);
            if (!MemAdd(out, 1))
                return false;
            ++m_pos;
        } else {
            if (!MemAdd(text + m_pos, 1))
                return false;
            ++m_pos;
        }
    }
    return true;
}

/* CvEUCtoJIS - EUC-JP to JIS; JIS X 0212 characters become "??". */
bool CJPCode::CvEUCtoJIS(const char *text, unsigned long n)
{
    // Twice the input size is only the starting capacity; MemAdd grows the buffer as needed.
    if (!Begin(2 * n))
        return false;
    while (m_pos < n) {
        char out[2];
        switch (CheckEUCCode(U(text[m_pos]))) {
        case ST_ASCII:
            if (!Shift(ST_ASCII, CTRL_CODE_ASCII) || !MemAdd(text + m_pos, 1))
                return false;
            break;
        case ST_EUC_KANA:
            // A kana prefix at the very end of the input fails the whole conversion. The second
            // byte is written with its top bit cleared, and two bytes are consumed.
            if (!Shift(ST_EUC_KANA, CTRL_CODE_JIS201_KANA) || m_pos + 1 >= n)
                return false;
            out[0] = C(U(text[m_pos + 1]) & 0x7F);
            if (!MemAdd(out, 1))
                return false;
            ++m_pos;
            break;
        case ST_EUC_EXT:
            if (!Shift(ST_ASCII, CTRL_CODE_ASCII) || !MemAdd("??", 2))
                return false;
            m_pos += 2;
            break;
        default:
            if (!Shift(ST_EUC, CTRL_CODE_JIS208_83) || m_pos + 1 >= n)
                return false;
            // For example, 0xB0 0xA1 becomes 0x30 0x21.
            out[0] = C(U(text[m_pos]) & 0x7F);
            out[1] = C(U(text[m_pos + 1]) & 0x7F);
            if (!MemAdd(out, 2))
                return false;
            ++m_pos;
            break;
        }
        ++m_pos;
    }
    // The output always ends in ASCII state, adding ESC ( B unless the text already ended there.
    return Shift(ST_ASCII, CTRL_CODE_ASCII);
}

/* CvSJIStoJIS - Shift-JIS to JIS, half-width katakana made full width. */
bool CJPCode::CvSJIStoJIS(const char *text, unsigned long n)
{
    if (!Begin(2 * n))
        return false;
    while (m_pos < n) {
        char c1 = text[m_pos];
        // Past the end, the second byte is NUL, so a lead byte in last position is classed
        // invalid.
        char c2 = m_pos + 1 < n ? text[m_pos + 1] : '\0';
        switch (CheckSJISCode(U(c1), U(c2))) {
        case ST_SJIS:
            if (!Shift(ST_SJIS, CTRL_CODE_JIS208_83))
                return false;
            CalculateJIS(&c1, &c2);
            if (!MemAdd(&c1, 1) || !MemAdd(&c2, 1))
                return false;
            ++m_pos;
            break;
        case ST_ASCII:
            if (!Shift(ST_ASCII, CTRL_CODE_ASCII) || !MemAdd(&c1, 1))
                return false;
            break;
        case ST_SJIS_KANA:
            // Katakana shares the ST_SJIS state, so runs of katakana and kanji sit under a single
            // "$B" escape.
            if (!Shift(ST_SJIS, CTRL_CODE_JIS208_83))
                return false;
            if (CvSJISHanToZen(&c1, &c2))
                ++m_pos;
            CalculateJIS(&c1, &c2);
            if (!MemAdd(&c1, 1) || !MemAdd(&c2, 1))
                return false;
            break;
        default:
            // An invalid byte stops the conversion with false. The buffer keeps whatever was
            // written before it.
            return false;
        }
        ++m_pos;
    }
    return Shift(ST_ASCII, CTRL_CODE_ASCII);
}

}  // namespace mimecharset
