/* rfc2047 - encoded-word names: CCodeMem, CRFC2047 and the base64 decoder
 * they use.  Only "B" words are decoded; see rfc2047.h. */
#include "dududid/rfc2047.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "hooks.h"

namespace dududid {

/* InitMem - drop any data and allocate n zero bytes. */
bool CCodeMem::InitMem(int n)
{
    ClearData();
    if (n < 1)
        n = 1;
    buffer = static_cast<char *>(calloc(n, 1));
    if (!buffer)
        return false;
    capacity = step = n;
    size = 0;
    return true;
}

/* MemRealloc - grow by step, or by twice n when n is not below step. */
bool CCodeMem::MemRealloc(int n)
{
    long grow = n < step ? step : 2L * n;
    long want = capacity + grow;
    if (want > (1L << 30))
        return false;
    char *p = static_cast<char *>(realloc(buffer, want));
    if (!p)
        return false;
    memset(p + size, 0, want - size);
    buffer = p;
    capacity = static_cast<int>(want);
    return true;
}

/* SetMem - a fresh buffer holding the n bytes at p. */
bool CCodeMem::SetMem(const char *p, int n)
{
    return InitMem(n + 1) && MemAdd(p, n);
}

/* MemAdd - append n bytes, growing first when the zero byte would not fit. */
bool CCodeMem::MemAdd(const char *p, int n)
{
    if (n < 0)
        return false;
    if (!buffer && !InitMem(n + 1))
        return false;
    while (static_cast<long>(size) + n >= capacity)
        if (!MemRealloc(n))
            return false;
    memcpy(buffer + size, p, n);
    size += n;
    buffer[size] = 0;
    return true;
}

/* GetResult - copy the data out. */
void CCodeMem::GetResult(char *dst) const
{
    if (size > 0)
        memcpy(dst, buffer, size);
}

/* ClearData - release the buffer and zero every field. */
void CCodeMem::ClearData()
{
    free(buffer);
    buffer = nullptr;
    capacity = size = step = 0;
}

namespace {

int b64value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

/* ConvertFromBase64 - groups of four give three bytes; "=" ends the data. */
int ConvertFromBase64(const char *in, char *out, int inLen, int *outLen)
{
    int group[4];
    int have = 0;
    int written = 0;
    for (int i = 0; i < inLen; i++) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == 0xFF)
            break;
        if (c == '=') {
            if (have >= 2) {
                out[written++] = static_cast<char>(group[0] << 2 | group[1] >> 4);
                if (have == 3)
                    out[written++] = static_cast<char>(group[1] << 4 | group[2] >> 2);
            }
            have = 0;
            break;
        }
        int v = b64value(c);
        if (v < 0)
            continue;
        group[have++] = v;
        if (have == 4) {
            out[written++] = static_cast<char>(group[0] << 2 | group[1] >> 4);
            out[written++] = static_cast<char>(group[1] << 4 | group[2] >> 2);
            out[written++] = static_cast<char>(group[2] << 6 | group[3]);
            have = 0;
        }
    }
    if (have != 0) {
        hookWarn("Premature EOF");
        return 0;
    }
    *outLen = written;
    return 1;
}

/* DecodeContents - decode one word's text in place; only "B" is known. */
int CRFC2047::DecodeContents(CCodeMem *word, const char *encoding, int length)
{
    if (length > 0 && strncasecmp(encoding, "B", length) != 0)
        return 0;
    if (length > 1)
        return 0;
    int inLen = word->GetResultSize();
    char *out = static_cast<char *>(malloc(3L * inLen + 1));
    if (!out)
        return 0;
    int outLen = 0;
    if (!ConvertFromBase64(word->GetResultPt() ? word->GetResultPt() : "", out, inLen, &outLen) ||
        !word->SetMem(out, outLen)) {
        free(out);
        return 0;
    }
    free(out);
    return 1;
}

/* Decode - decode every encoded word of text; 1 when one was decoded. */
int CRFC2047::Decode(const char *text, char **charset, int len)
{
    if (charset)
        *charset = nullptr;
    if (!text || len < 0 || !InitMem(2 * len + 1))
        return 0;
    const char *end = text + len;
    pos = text;
    int decoded = 0;
    while (pos < end) {
        const char *open = static_cast<const char *>(memmem(pos, end - pos, "=?", 2));
        if (!open)
            break;
        if (!decoded && !MemAdd(pos, static_cast<int>(open - pos)))
            return 0;
        const char *cs = open + 2;
        const char *q1 = static_cast<const char *>(memchr(cs, '?', end - cs));
        if (!q1) {
            pos = cs;
            break;
        }
        if (charset && !*charset) {
            *charset = strndup(cs, q1 - cs);
            if (!*charset)
                return 0;
        }
        const char *enc = q1 + 1;
        const char *q2 = enc < end ? static_cast<const char *>(memchr(enc, '?', end - enc)) : nullptr;
        if (!q2) {
            pos = enc;
            break;
        }
        const char *body = q2 + 1;
        const char *close =
            body < end ? static_cast<const char *>(memmem(body, end - body, "?=", 2)) : nullptr;
        if (!close) {
            pos = body;
            break;
        }
        CCodeMem word;
        if (!word.SetMem(body, static_cast<int>(close - body)))
            return 0;
        if (!DecodeContents(&word, enc, static_cast<int>(q2 - enc))) {
            pos = close;
            break;
        }
        if (!MemAdd(word.GetResultPt(), word.GetResultSize()))
            return 0;
        pos = close + 2;
        decoded = 1;
    }
    if (pos < end && !MemAdd(pos, static_cast<int>(end - pos)))
        return 0;
    return decoded;
}

}  // namespace dududid
