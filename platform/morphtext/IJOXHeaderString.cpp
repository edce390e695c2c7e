/* IJOXHeaderString - text holder with 8-bit and wide form (stand-in for the
 * platform's text library).
 *
 * 8-bit text keeps its bytes; its wide form decodes RFC 2047 encoded words
 * through iconv and widens every other byte to the code point of its value.
 * Wide text keeps its characters; its 8-bit form keeps code points below 256
 * and writes "?" for the others.  An encoded word whose charset iconv does not
 * know, or whose content does not convert, stays as it was written. */
#include "IJOXHeaderString.h"

#include <iconv.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::atomic<unsigned int> codec_flags{0};

/* hex_value - value of one hex digit, -1 for others. */
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* decode_q - the "Q" encoding: "_" is a blank, "=XX" a byte. */
bool decode_q(const std::string &in, std::string &out)
{
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=') {
            if (i + 2 >= in.size())
                return false;
            int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

/* decode_b - the "B" (base64) encoding. */
bool decode_b(const std::string &in, std::string &out)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned int acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=')
            break;
        const char *p = c ? std::strchr(alphabet, c) : nullptr;
        if (!p)
            return false;
        acc = (acc << 6) | static_cast<unsigned int>(p - alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return true;
}

/* to_wide - bytes of charset to wide text through iconv; false when the
 * charset is unknown or the bytes do not convert. */
bool to_wide(const std::string &charset, const std::string &bytes, std::wstring &out)
{
    iconv_t cd = iconv_open("WCHAR_T", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    std::vector<wchar_t> buf(bytes.size() + 1);
    std::string in = bytes;
    char *inp = in.data();
    size_t inleft = in.size();
    char *outp = reinterpret_cast<char *>(buf.data());
    size_t outleft = (buf.size() - 1) * sizeof(wchar_t);
    size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
    if (rc != static_cast<size_t>(-1))
        rc = iconv(cd, nullptr, nullptr, &outp, &outleft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || inleft != 0)
        return false;
    out.append(buf.data(), reinterpret_cast<wchar_t *>(outp) - buf.data());
    return true;
}

/* parse_word - an encoded word at text[pos]; on success the wide text and
 * the position after it. */
bool parse_word(const std::string &text, size_t pos, std::wstring &wide, size_t &end)
{
    if (text.compare(pos, 2, "=?") != 0)
        return false;
    size_t q1 = text.find('?', pos + 2);
    if (q1 == std::string::npos || q1 + 2 >= text.size() || text[q1 + 2] != '?')
        return false;
    char enc = text[q1 + 1];
    size_t close = text.find("?=", q1 + 3);
    if (close == std::string::npos)
        return false;
    std::string charset = text.substr(pos + 2, q1 - pos - 2);
    size_t star = charset.find('*');
    if (star != std::string::npos)
        charset.resize(star);
    if (charset.empty())
        return false;
    std::string payload = text.substr(q1 + 3, close - q1 - 3);
    if (payload.find_first_of(" \t\r\n") != std::string::npos)
        return false;
    std::string bytes;
    bool ok = false;
    if (enc == 'Q' || enc == 'q')
        ok = decode_q(payload, bytes);
    else if (enc == 'B' || enc == 'b')
        ok = decode_b(payload, bytes);
    if (!ok || !to_wide(charset, bytes, wide))
        return false;
    end = close + 2;
    return true;
}

/* decode_8bit - the wide form of 8-bit text. */
std::wstring decode_8bit(const std::string &text)
{
    std::wstring out;
    size_t pos = 0;
    bool last_was_word = false;
    size_t pending_blank_start = std::string::npos;
    while (pos < text.size()) {
        std::wstring word;
        size_t end = 0;
        if (text[pos] == '=' && parse_word(text, pos, word, end)) {
            /* blanks between two adjacent encoded words are not part of the text */
            if (last_was_word && pending_blank_start != std::string::npos)
                out.resize(out.size() - (pos - pending_blank_start));
            out += word;
            pos = end;
            last_was_word = true;
            pending_blank_start = std::string::npos;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[pos]);
        bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (blank) {
            if (pending_blank_start == std::string::npos)
                pending_blank_start = pos;
        } else {
            last_was_word = false;
            pending_blank_start = std::string::npos;
        }
        out += static_cast<wchar_t>(c);
        ++pos;
    }
    return out;
}

}  // namespace

IJOXHeaderString::IJOXHeaderString() = default;
IJOXHeaderString::IJOXHeaderString(const IJOXHeaderString &other) = default;
IJOXHeaderString &IJOXHeaderString::operator=(const IJOXHeaderString &other) = default;
IJOXHeaderString::~IJOXHeaderString() = default;

/* SetValue - store 8-bit text; the wide form is its decoding. */
void IJOXHeaderString::SetValue(const char *text)
{
    m_ansi = text ? text : "";
    m_wide = decode_8bit(m_ansi);
}

/* SetValue - store wide text; the 8-bit form keeps code points below 256. */
void IJOXHeaderString::SetValue(const wchar_t *text)
{
    m_wide = text ? text : L"";
    m_ansi.clear();
    m_ansi.reserve(m_wide.size());
    for (wchar_t c : m_wide)
        m_ansi += (static_cast<uint32_t>(c) < 256) ? static_cast<char>(c) : '?';
}

/* GetAnsiValue - the 8-bit form, never null. */
const char *IJOXHeaderString::GetAnsiValue() const
{
    return m_ansi.c_str();
}

/* GetWideValue - the wide form, never null. */
const wchar_t *IJOXHeaderString::GetWideValue() const
{
    return m_wide.c_str();
}

/* InitialiseWideCODECLibrary - remember the flags; conversions open their
 * own descriptors, so nothing else needs preparing. */
void InitialiseWideCODECLibrary(unsigned int flags)
{
    codec_flags.store(flags);
}

/* ShutdownWideCODECLibrary - forget the flags. */
void ShutdownWideCODECLibrary()
{
    codec_flags.store(0);
}
