/* DwCoders - base64, quoted-printable and uuencode (see DwCoders.h).
 *
 * Decoders never stop at bad input: they skip or keep what they cannot
 * read, hand out the rest and answer -1, so callers that ignore the answer
 * lose nothing that could be decoded. */
#include <string>

#include "MimeText.h"
#include "mimekit/DwCoders.h"

namespace mimekit {

using mimetext::HexValue;

namespace {

// A character's index here is its base64 value; base64Value inverts the table.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* base64Value - the 6-bit value of a base64 character; -1 for another. */
int base64Value(unsigned char c)
{
    static signed char table[256];
    // The lookup table is filled once, on the first call, by this static initializer; bytes not in
    // kBase64 map to -1.
    static bool ready = [] {
        for (int i = 0; i < 256; ++i)
            table[i] = -1;
        for (int i = 0; i < 64; ++i)
            table[static_cast<unsigned char>(kBase64[i])] = static_cast<signed char>(i);
        return true;
    }();
    (void)ready;
    return table[c];
}

/* uuChar - the uuencode character of a 6-bit value ("`" for zero). */
inline char uuChar(unsigned v)
{
    // Values 1–63 map to 33–95, and zero maps to '`' instead of a space; for example, 45 gives
    // 'M'.
    v &= 63;
    return v ? static_cast<char>(32 + v) : '`';
}

}  // namespace

int DwEncodeBase64(const DwString &src, DwString &dest)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(src.data());
    size_t n = src.size();
    std::string out;
    // 72 characters per line is 18 quanta, that is 54 input bytes, hence the n / 54 line breaks
    // reserved.
    out.reserve((n + 2) / 3 * 4 + n / 54 + 2);
    size_t lineChars = 0;
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = static_cast<unsigned>(p[i]) << 16;
        if (i + 1 < n)
            v |= static_cast<unsigned>(p[i + 1]) << 8;
        if (i + 2 < n)
            v |= p[i + 2];
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        // A short last quantum is padded: one byte gives two characters and "==", two bytes give
        // three characters and "=". Empty input gives empty output.
        out += i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
        out += i + 2 < n ? kBase64[v & 63] : '=';
        lineChars += 4;
        if (lineChars == 72) {
            out += '\n';
            lineChars = 0;
        }
    }
    // The last line always ends with a newline.
    if (lineChars > 0)
        out += '\n';
    dest = DwString(out);
    return 0;
}

int DwDecodeBase64(const DwString &src, DwString &dest)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(src.data());
    size_t n = src.size();
    std::string out;
    out.reserve(n / 4 * 3 + 3);
    unsigned acc = 0;
    int count = 0;  // characters of the current quantum
    bool padding = false;
    bool error = false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        // Whitespace is skipped anywhere, so line breaks may fall inside a quantum.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            // An '=' after two characters flushes one byte and after three flushes two, so `TWE=`
            // gives `Ma`. A further '=' right after is accepted; an '=' after one character, or
            // one with nothing pending and no padding before it, is an error.
            if (count >= 2) {
                out += static_cast<char>(acc >> (count == 2 ? 4 : 10));
                if (count == 3)
                    out += static_cast<char>((acc >> 2) & 0xff);
                padding = true;
            } else if (count == 1 || !padding) {
                error = true;
            }
            count = 0;
            acc = 0;
            continue;
        }
        int v = base64Value(c);
        // Characters outside the alphabet are skipped and flagged, and decoding goes on.
        if (v < 0) {
            error = true;
            continue;
        }
        padding = false;
        acc = (acc << 6) | static_cast<unsigned>(v);
        if (++count == 4) {
            out += static_cast<char>((acc >> 16) & 0xff);
            out += static_cast<char>((acc >> 8) & 0xff);
            out += static_cast<char>(acc & 0xff);
            count = 0;
            acc = 0;
        }
    }
    // A quantum left without '=' is still decoded as if padded; a lone trailing character is an
    // error.
    if (count == 1)
        error = true;
    else if (count == 2)
        out += static_cast<char>(acc >> 4);
    else if (count == 3) {
        out += static_cast<char>(acc >> 10);
        out += static_cast<char>((acc >> 2) & 0xff);
    }
    // The output is set even when -1 is returned.
    dest = DwString(out);
    return error ? -1 : 0;
}

int DwEncodeQuotedPrintable(const DwString &src, DwString &dest)
{
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(src.data());
    size_t n = src.size();
    std::string out;
    out.reserve(n + n / 8 + 16);
    size_t lineLen = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if (c == '\n') {
            out += '\n';
            lineLen = 0;
            continue;
        }
        bool atLineEnd = i + 1 == n || p[i + 1] == '\n';
        // Printable bytes other than '=' stay literal, and so do space and tab unless a line break
        // or the end of the text follows. Every other byte, CR included, becomes '=' and two
        // uppercase hex digits.
        bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !atLineEnd);
        size_t len = literal ? 1 : 3;
        // Room is kept for the "=" of a soft break: no line passes 72.
        if (lineLen + len > 71 && !(atLineEnd && lineLen + len <= 72)) {
            out += "=\n";
            lineLen = 0;
        }
        if (literal) {
            out += static_cast<char>(c);
        } else {
            out += '=';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        lineLen += len;
    }
    dest = DwString(out);
    return 0;
}

int DwDecodeQuotedPrintable(const DwString &src, DwString &dest)
{
    const char *p = src.data();
    size_t n = src.size();
    std::string out;
    out.reserve(n);
    bool error = false;
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        if (c != '=') {
            out += c;
            continue;
        }
        // An '=' followed by two digits HexValue accepts gives that byte, so `=3D` gives '='.
        int hi = i + 1 < n ? HexValue(p[i + 1]) : -1;
        int lo = i + 2 < n ? HexValue(p[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            continue;
        }
        // A soft break: "=", perhaps white space a transport added, then
        // the line end (or the end of the text).
        size_t j = i + 1;
        while (j < n && (p[j] == ' ' || p[j] == '\t'))
            ++j;
        // An '=' followed only by blanks up to the end of the text ends the decode without output.
        if (j == n) {
            i = n;
            continue;
        }
        if (p[j] == '\n') {
            i = j;
            continue;
        }
        if (p[j] == '\r' && j + 1 < n && p[j + 1] == '\n') {
            i = j + 1;
            continue;
        }
        // An '=' that is neither an escape nor a soft break is kept as written and flagged.
        out += c;
        error = true;
    }
    dest = DwString(out);
    return error ? -1 : 0;
}

// ----------------------------------------------------------------- DwUuencode

void DwUuencode::Encode()
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(mBinaryChars.data());
    size_t n = mBinaryChars.size();
    std::string out = "begin ";
    char mode[16];
    // The mode is masked to 07777 and printed in octal with at least three digits, so 0644 gives
    // `begin 644 `.
    snprintf(mode, sizeof mode, "%03o ", static_cast<unsigned>(mFileMode & 07777));
    out += mode;
    // Line breaks are dropped from the name so it cannot split the begin line.
    DwString name = mimetext::DropLineBreaks(mFileName);
    out.append(name.data(), name.size());
    out += '\n';
    // Each line holds up to 45 bytes: a length character, then four characters per three bytes, so
    // a full line has 61 characters. A short last group is padded with zero bits.
    for (size_t i = 0; i < n; i += 45) {
        size_t len = n - i < 45 ? n - i : 45;
        out += uuChar(static_cast<unsigned>(len));
        for (size_t k = 0; k < len; k += 3) {
            unsigned v = static_cast<unsigned>(p[i + k]) << 16;
            if (k + 1 < len)
                v |= static_cast<unsigned>(p[i + k + 1]) << 8;
            if (k + 2 < len)
                v |= p[i + k + 2];
            out += uuChar(v >> 18);
            out += uuChar(v >> 12);
            out += uuChar(v >> 6);
            out += uuChar(v);
        }
        out += '\n';
    }
    // A zero-length line ('`') and then `end` close the text; Decode returns -1 without the `end`
    // line.
    out += "`\nend\n";
    mAsciiChars = DwString(out);
}

int DwUuencode::Decode()
{
    const DwString &s = mAsciiChars;
    size_t n = s.size();
    mBinaryChars.clear();
    size_t pos = 0;
    for (;;) {
        // Only a `begin` at the start of a line is found. Text before it is skipped, and with no
        // such line the decode returns -1.
        if (s.view().substr(pos, 6) == "begin " || s.view().substr(pos, 6) == "begin\t")
            break;
        size_t nl = s.find('\n', pos);
        if (nl == DwString::npos)
            return -1;
        pos = nl + 1;
    }
    size_t nl = s.find('\n', pos);
    size_t lineEnd = nl == DwString::npos ? n : nl;
    size_t i = pos + 6;
    while (i < lineEnd && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    unsigned mode = 0;
    // The mode is read as octal digits and kept to 16 bits; the rest of the line, less a trailing
    // CR, is the file name.
    while (i < lineEnd && s[i] >= '0' && s[i] <= '7') {
        mode = (mode * 8 + static_cast<unsigned>(s[i] - '0')) & 0xffff;
        ++i;
    }
    mFileMode = static_cast<uint16_t>(mode);
    while (i < lineEnd && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    size_t nameEnd = lineEnd;
    if (nameEnd > i && s[nameEnd - 1] == '\r')
        --nameEnd;
    mFileName = s.substr(i, nameEnd - i);

    std::string out;
    bool error = false, ended = false;
    pos = nl == DwString::npos ? n : nl + 1;
    while (pos < n) {
        nl = s.find('\n', pos);
        size_t end = nl == DwString::npos ? n : nl;
        size_t cend = end;
        if (cend > pos && s[cend - 1] == '\r')
            --cend;
        std::string_view line = s.view().substr(pos, cend - pos);
        pos = nl == DwString::npos ? n : nl + 1;
        // `end` alone or followed by a blank stops decoding; without it the decoded data is still
        // kept but -1 is returned.
        if (line.substr(0, 3) == "end" && (line.size() == 3 || line[3] == ' ' || line[3] == '\t')) {
            ended = true;
            break;
        }
        if (line.empty())
            continue;
        unsigned char lc = static_cast<unsigned char>(line[0]);
        // The length character must lie in 32–96. count = (lc - 32) & 63, so '`' (96) means zero
        // bytes and 'M' means 45.
        if (lc < 32 || lc > 96) {
            error = true;
            continue;
        }
        size_t count = (lc - 32) & 63;
        size_t k = 1;
        for (size_t done = 0; done < count; done += 3) {
            unsigned v = 0;
            for (int q = 0; q < 4; ++q, ++k) {
                // Characters missing from a short line are read as spaces, that is zero bits;
                // characters out of range are flagged and read as zero too.
                unsigned char ch = k < line.size() ? static_cast<unsigned char>(line[k]) : ' ';
                if (ch < 32 || ch > 96) {
                    error = true;
                    ch = ' ';
                }
                v = (v << 6) | ((ch - 32u) & 63u);
            }
            // Only count bytes are kept from the last group, so the padding bits from the encoder
            // produce no output.
            out += static_cast<char>((v >> 16) & 0xff);
            if (done + 1 < count)
                out += static_cast<char>((v >> 8) & 0xff);
            if (done + 2 < count)
                out += static_cast<char>(v & 0xff);
        }
    }
    mBinaryChars = DwString(out);
    return (error || !ended) ? -1 : 0;
}

}  // namespace mimekit
