/* TextConvert - 7-bit and RFC 2047 tests, widening, UTF-8 and code page 932.
 *
 * The UTF-8 functions follow RFC 2279 (sequences of up to six bytes, values
 * up to 31 bits) and reject overlong forms.  The code-page descriptor is one
 * for the whole process; a lock keeps two threads from using it at once, and
 * each conversion starts from the initial shift state. */
#include "TextConvert.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <vector>

#include "IJOXHeaderString.h"

namespace evrep {

iconv_t CDBCS932ToWide::m_conversionID = INVALID_ICONV;
std::mutex CDBCS932ToWide::m_lock;

namespace {

/* Cp932Descriptor - opens the process-wide descriptor at start-up and closes
 * it at exit. */
struct Cp932Descriptor {
    Cp932Descriptor() { CDBCS932ToWide::m_conversionID = iconv_open("WCHAR_T", "CP932"); }
    ~Cp932Descriptor()
    {
        if (CDBCS932ToWide::m_conversionID != INVALID_ICONV)
            iconv_close(CDBCS932ToWide::m_conversionID);
        CDBCS932ToWide::m_conversionID = INVALID_ICONV;
    }
    Cp932Descriptor(const Cp932Descriptor &) = delete;
    Cp932Descriptor &operator=(const Cp932Descriptor &) = delete;
};
Cp932Descriptor cp932_descriptor;

/* run_iconv - one whole conversion from the initial state; false on error. */
bool run_iconv(iconv_t cd, const char *in, size_t inbytes, char *out, unsigned int *room)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *inp = const_cast<char *>(in);
    char *outp = out;
    size_t outleft = *room;
    if (iconv(cd, &inp, &inbytes, &outp, &outleft) == static_cast<size_t>(-1))
        return false;
    if (iconv(cd, nullptr, nullptr, &outp, &outleft) == static_cast<size_t>(-1))
        return false;
    *room = static_cast<unsigned int>(outp - out);
    return true;
}

}  // namespace

/* Is7BitData - every byte below 0x80. */
bool Is7BitData(const unsigned char *buf, unsigned int len)
{
    for (unsigned int i = 0; i < len; ++i)
        if (buf[i] >= 0x80)
            return false;
    return true;
}

/* ConvertToWide - one character per byte, same value, then a zero. */
void ConvertToWide(const unsigned char *pBuffer, unsigned int count, wchar_t *pwBuffer)
{
    for (unsigned int i = 0; i < count; ++i)
        pwBuffer[i] = static_cast<wchar_t>(pBuffer[i]);
    pwBuffer[count] = L'\0';
}

/* IsHandledByHeaderString - did the holder transform the text? */
bool IsHandledByHeaderString(const char *pszData, unsigned int length, IJOXHeaderString &hdrString)
{
    hdrString.SetValue(pszData);
    std::vector<wchar_t> widened(static_cast<size_t>(length) + 1);
    ConvertToWide(reinterpret_cast<const unsigned char *>(pszData), length, widened.data());
    return std::wcscmp(hdrString.GetWideValue(), widened.data()) != 0;
}

/* IsRFC2047Encoded - "=?" ... "?=", at least 9 characters. */
bool IsRFC2047Encoded(const char *text)
{
    if (!text)
        return false;
    size_t n = std::strlen(text);
    if (n < 9)
        return false;
    return text[0] == '=' && text[1] == '?' && text[n - 2] == '?' && text[n - 1] == '=';
}

/* getUTF8 - a whole wide text to UTF-8 through the caller's descriptor. */
bool getUTF8(iconv_t conversionID, const wchar_t *pStringToConvert, char *utf8Buffer,
             unsigned int *nBufferSize)
{
    if (conversionID == INVALID_ICONV || !pStringToConvert || !utf8Buffer || !nBufferSize)
        return false;
    if (*nBufferSize < 2 || *pStringToConvert == L'\0')
        return false;
    size_t inbytes = std::wcslen(pStringToConvert) * sizeof(wchar_t);
    return run_iconv(conversionID, reinterpret_cast<const char *>(pStringToConvert), inbytes, utf8Buffer,
                     nBufferSize);
}

/* Convert - code page 932 to wide text, one conversion at a time. */
bool CDBCS932ToWide::Convert(iconv_t conversionID, const char *pStringToConvert, wchar_t *pwBuffer,
                             unsigned int *nBufferSize)
{
    if (conversionID == INVALID_ICONV || !pStringToConvert || !pwBuffer || !nBufferSize)
        return false;
    if (*nBufferSize < 2 || *pStringToConvert == '\0')
        return false;
    std::lock_guard<std::mutex> guard(m_lock);
    return run_iconv(conversionID, pStringToConvert, std::strlen(pStringToConvert),
                     reinterpret_cast<char *>(pwBuffer), nBufferSize);
}

/* utf8_valid - complete sequences of 1 to 6 bytes, no overlong forms. */
bool utf8_valid(const unsigned char *buf, unsigned int count)
{
    unsigned int pending = 0;
    unsigned char overlong_mask = 0;
    for (unsigned int i = 0; i < count; ++i) {
        unsigned char c = buf[i];
        if (pending == 0) {
            if (c < 0x80)
                continue;
            if ((c & 0xE0) == 0xC0) {
                if ((c & 0x1E) == 0)
                    return false;
                pending = 1;
                overlong_mask = 0;
            } else if ((c & 0xF0) == 0xE0) {
                pending = 2;
                overlong_mask = (c == 0xE0) ? 0x20 : 0;
            } else if ((c & 0xF8) == 0xF0) {
                pending = 3;
                overlong_mask = (c == 0xF0) ? 0x30 : 0;
            } else if ((c & 0xFC) == 0xF8) {
                pending = 4;
                overlong_mask = (c == 0xF8) ? 0x38 : 0;
            } else if ((c & 0xFE) == 0xFC) {
                pending = 5;
                overlong_mask = (c == 0xFC) ? 0x3C : 0;
            } else {
                return false;
            }
            continue;
        }
        if ((c & 0xC0) != 0x80)
            return false;
        if (overlong_mask) {
            if ((c & overlong_mask) == 0)
                return false;
            overlong_mask = 0;
        }
        --pending;
    }
    return pending == 0;
}

/* utf8_to_ucs4 - one character per sequence; stray bytes are passed over. */
int utf8_to_ucs4(wchar_t *ucs4_buf, unsigned int utf8_len, const unsigned char *utf8_buf)
{
    int written = 0;
    unsigned int i = 0;
    while (i < utf8_len) {
        unsigned char c = utf8_buf[i];
        unsigned int extra;
        uint32_t value;
        if (c < 0x80) {
            extra = 0;
            value = c;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            value = c & 0x07;
        } else if ((c & 0xFC) == 0xF8) {
            extra = 4;
            value = c & 0x03;
        } else if ((c & 0xFE) == 0xFC) {
            extra = 5;
            value = c & 0x01;
        } else {
            ++i;
            continue;
        }
        if (extra >= utf8_len - i)
            break; /* an incomplete sequence at the end */
        for (unsigned int k = 1; k <= extra; ++k)
            value = (value << 6) | (utf8_buf[i + k] & 0x3F);
        ucs4_buf[written++] = static_cast<wchar_t>(value);
        i += extra + 1;
    }
    return written;
}

/* ucs4_to_utf8 - 1 to 6 bytes per character, most significant bits first. */
int ucs4_to_utf8(const wchar_t *ucs4_buf, unsigned int ucs4_len, unsigned char *utf8_buf)
{
    int written = 0;
    for (unsigned int i = 0; i < ucs4_len; ++i) {
        uint32_t v = static_cast<uint32_t>(ucs4_buf[i]);
        unsigned int extra;
        unsigned char lead;
        if (v < 0x80) {
            utf8_buf[written++] = static_cast<unsigned char>(v);
            continue;
        } else if (v < 0x800) {
            extra = 1;
            lead = 0xC0;
        } else if (v < 0x10000) {
            extra = 2;
            lead = 0xE0;
        } else if (v < 0x200000) {
            extra = 3;
            lead = 0xF0;
        } else if (v < 0x4000000) {
            extra = 4;
            lead = 0xF8;
        } else if (v <= 0x7FFFFFFF) {
            extra = 5;
            lead = 0xFC;
        } else
            continue;
        utf8_buf[written++] = static_cast<unsigned char>(lead | (v >> (6 * extra)));
        for (unsigned int k = extra; k > 0; --k)
            utf8_buf[written++] = static_cast<unsigned char>(0x80 | ((v >> (6 * (k - 1))) & 0x3F));
    }
    return written;
}

}  // namespace evrep
