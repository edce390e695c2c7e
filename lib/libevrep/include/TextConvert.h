/* TextConvert - the small text conversions of event texts.
 *
 * Event texts travel as wide text (32-bit characters) and leave as UTF-8,
 * while programs hand in 8-bit bytes of unknown encoding (ASCII, UTF-8, code
 * page 932).  Here: a 7-bit test, byte widening, detection of what the header
 * string has decoded, an RFC 2047 test, wide to UTF-8 and CP932 to wide
 * through iconv, and a UTF-8 validator, decoder and encoder (RFC 2279: up to
 * six bytes, 31-bit values).
 *
 * Promises: output buffers always belong to the caller; nothing allocates,
 * throws or logs; failures are a false result or a count of 0.
 * Refuses: invalid descriptors, null or empty input, room below 2 bytes. */
#ifndef EVREP_TEXTCONVERT_H
#define EVREP_TEXTCONVERT_H

#include <iconv.h>

#include <mutex>

class IJOXHeaderString;

namespace evrep {

/* the invalid conversion descriptor (all bits set) */
inline iconv_t const INVALID_ICONV = reinterpret_cast<iconv_t>(-1);

/* Is7BitData - every byte below 0x80 (true for len 0). */
bool Is7BitData(const unsigned char *buf, unsigned int len);
/* ConvertToWide - widen each byte to one character and terminate;
 * pwBuffer holds count + 1 characters. */
void ConvertToWide(const unsigned char *pBuffer, unsigned int count, wchar_t *pwBuffer);
/* IsHandledByHeaderString - store the text and tell whether the holder's
 * wide value differs from the byte widening (it decoded the text). */
bool IsHandledByHeaderString(const char *pszData, unsigned int length, IJOXHeaderString &hdrString);
/* IsRFC2047Encoded - at least 9 characters, "=?" ... "?=". */
bool IsRFC2047Encoded(const char *text);
/* getUTF8 - whole wide text to UTF-8 through the caller's wchar->UTF-8
 * descriptor; on success *nBufferSize becomes the bytes written (no
 * terminator is written). */
bool getUTF8(iconv_t conversionID, const wchar_t *pStringToConvert, char *utf8Buffer,
             unsigned int *nBufferSize);

/* CDBCS932ToWide - code page 932 to wide text through one process-wide
 * descriptor, opened by static initialisation and closed at exit.  Calls are
 * serialised, since one iconv descriptor must not be used by two threads. */
class CDBCS932ToWide {
public:
    /* Convert - the whole text to wide; *nBufferSize is the room in bytes and
     * becomes the bytes written on success. */
    static bool Convert(iconv_t conversionID, const char *pStringToConvert, wchar_t *pwBuffer,
                        unsigned int *nBufferSize);

    static iconv_t m_conversionID;

private:
    static std::mutex m_lock;
};

/* utf8_valid - complete UTF-8 characters of 1 to 6 bytes, no overlong forms. */
bool utf8_valid(const unsigned char *buf, unsigned int count);
/* utf8_to_ucs4 - decode validated UTF-8; returns characters written (no
 * terminator). */
int utf8_to_ucs4(wchar_t *ucs4_buf, unsigned int utf8_len, const unsigned char *utf8_buf);
inline int utf8_to_ucs4(wchar_t *ucs4_buf, unsigned int utf8_len, const char *utf8_buf)
{
    return utf8_to_ucs4(ucs4_buf, utf8_len, reinterpret_cast<const unsigned char *>(utf8_buf));
}
/* ucs4_to_utf8 - encode characters (6 bytes of room each); returns bytes
 * written; characters at or above 0x80000000 are passed over. */
int ucs4_to_utf8(const wchar_t *ucs4_buf, unsigned int ucs4_len, unsigned char *utf8_buf);

}  // namespace evrep

#endif
