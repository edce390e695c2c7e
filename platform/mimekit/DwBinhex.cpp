/* DwBinhex, DwAppleFile - the Macintosh file coders (see DwCoders.h).
 *
 * Both read lengths out of their input; each length is checked against
 * the bytes that are there before anything is taken, so a forged header
 * can neither read past the data nor make the coder allocate for it. */
#include <cstring>
#include <string>

#include "mimekit/DwCoders.h"

namespace mimekit {

namespace {

// A character's index in this table is its 6-bit value; Encode writes kHqx[v] and hqxValue looks
// the index back up.
const char kHqx[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
// Decode searches for this line and looks for the opening ':' after it; Encode writes it first.
const char kBanner[] = "(This file must be converted with BinHex 4.0)";

/* crcHqx - CRC-16 (polynomial 0x1021, start 0) of the bytes, which is the
 * CRC of BinHex 4.0 (the same as feeding the bytes and two zero bytes
 * through the bit-serial form). */
uint16_t crcHqx(const unsigned char *p, size_t n, uint16_t crc = 0)
{
    // Each byte is folded into the high byte and shifted out most significant bit first; passing
    // crc continues a running CRC.
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

/* hqxValue - 6-bit value of a BinHex character; -1 for another. */
int hqxValue(unsigned char c)
{
    // NUL is refused because strchr would match the table's terminator and give 64.
    const char *hit = c ? std::strchr(kHqx, c) : nullptr;
    return hit ? static_cast<int>(hit - kHqx) : -1;
}

// put16, put32, get16 and get32 all use big-endian byte order.
void put16(std::string &out, unsigned v)
{
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

void put32(std::string &out, uint32_t v)
{
    put16(out, v >> 16);
    put16(out, v & 0xffff);
}

uint32_t get32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t get16(const unsigned char *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

/* fourBytes - a type or creator code: cut or NUL-padded to four bytes. */
std::string fourBytes(const DwString &s)
{
    // A shorter code is padded with NULs, so `TXT` becomes `TXT` followed by one NUL byte.
    std::string out(s.data(), s.size() < 4 ? s.size() : 4);
    out.resize(4, '\0');
    return out;
}

/* appendWithCrc - a fork followed by its CRC. */
void appendWithCrc(std::string &out, const std::string &bytes)
{
    out += bytes;
    put16(out, crcHqx(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()));
}

}  // namespace

void DwBinhex::Encode()
{
    // The name is cut to 63 bytes so its length fits the one length byte. The header is length,
    // name, NUL, type, creator, flags, data length and resource length: 20 bytes plus the name.
    std::string name(mFileName.data(), mFileName.size() > 63 ? 63 : mFileName.size());
    std::string header;
    header += static_cast<char>(name.size());
    header += name;
    header += '\0';
    header += fourBytes(mFileType);
    header += fourBytes(mFileCreator);
    put16(header, mFlags);
    put32(header, static_cast<uint32_t>(mDataFork.size()));
    put32(header, static_cast<uint32_t>(mResourceFork.size()));
    std::string raw;
    // The header, the data fork and the resource fork each get their CRC right after them, which
    // is the layout Decode checks.
    appendWithCrc(raw, header);
    appendWithCrc(raw, mDataFork.str());
    appendWithCrc(raw, mResourceFork.str());

    // Run-length coding: a run of four or more equal bytes is the byte,
    // 0x90 and the count; the byte 0x90 itself is 0x90 0x00.
    std::string rle;
    for (size_t i = 0; i < raw.size();) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        size_t run = 1;
        // Runs stop at 255 so the count fits one byte. `AAAAA` becomes 'A', 0x90, 5; runs of three
        // or fewer bytes are written as they are.
        while (i + run < raw.size() && static_cast<unsigned char>(raw[i + run]) == c && run < 255)
            ++run;
        // A 0x90 byte is always escaped on its own, even inside a run, so it is never taken for a
        // run marker.
        if (c == 0x90) {
            rle += '\x90';
            rle += '\0';
            i += 1;
        } else if (run >= 4) {
            rle += static_cast<char>(c);
            rle += '\x90';
            rle += static_cast<char>(run);
            i += run;
        } else {
            rle += static_cast<char>(c);
            i += 1;
        }
    }

    std::string out = kBanner;
    out += "\n\n:";
    // lineLen starts at 1 to count the opening ':'; a newline follows every 64th character.
    size_t lineLen = 1;
    auto emit = [&](unsigned v) {
        out += kHqx[v & 63];
        if (++lineLen == 64) {
            out += '\n';
            lineLen = 0;
        }
    };
    const unsigned char *p = reinterpret_cast<const unsigned char *>(rle.data());
    size_t n = rle.size();
    // Each three bytes give four characters; a final one or two bytes give two or three
    // characters, with no padding.
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = static_cast<unsigned>(p[i]) << 16;
        if (i + 1 < n)
            v |= static_cast<unsigned>(p[i + 1]) << 8;
        if (i + 2 < n)
            v |= p[i + 2];
        emit(v >> 18);
        emit(v >> 12);
        if (i + 1 < n)
            emit(v >> 6);
        if (i + 2 < n)
            emit(v);
    }
    out += ":\n";
    mBinhexChars = DwString(out);
}

int DwBinhex::Decode()
{
    const DwString &s = mBinhexChars;
    size_t n = s.size();
    // The banner is optional; without it the search starts at the beginning of the text.
    size_t from = s.find(kBanner);
    from = from == DwString::npos ? 0 : from + std::strlen(kBanner);
    size_t start = DwString::npos;
    for (size_t i = from; i < n; ++i) {
        // The data starts at a ':' that begins a line.
        if (s[i] == ':' && (i == 0 || s[i - 1] == '\n' || s[i - 1] == '\r')) {
            start = i;
            break;
        }
    }
    if (start == DwString::npos)
        return -1;

    // The 6-bit text up to the closing colon.
    std::string bytes;
    unsigned acc = 0;
    int bits = 0;
    bool closed = false, error = false;
    for (size_t i = start + 1; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ':') {
            closed = true;
            break;
        }
        // Line breaks and blanks are skipped. Any other character outside the alphabet, or a
        // missing closing ':', makes the decode return -1.
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t')
            continue;
        int v = hqxValue(c);
        if (v < 0) {
            error = true;
            break;
        }
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        // Bits left over at the end, fewer than eight, are dropped.
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    if (!closed || error)
        return -1;

    // Undo the run-length coding.
    std::string raw;
    bool haveLast = false;
    unsigned char last = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c != 0x90) {
            raw += static_cast<char>(c);
            last = c;
            haveLast = true;
            continue;
        }
        if (i + 1 >= bytes.size())
            return -1;
        unsigned char count = static_cast<unsigned char>(bytes[++i]);
        // 0x90 0 is a literal 0x90. 0x90 n repeats the previous byte n-1 more times, since that
        // byte was already written once: 'A', 0x90, 5 gives `AAAAA`. A marker with no count, or
        // with no byte before it, returns -1.
        if (count == 0) {
            raw += '\x90';
            last = 0x90;
            haveLast = true;
        } else {
            if (!haveLast)
                return -1;
            raw.append(count - 1u, static_cast<char>(last));
        }
    }

    const unsigned char *p = reinterpret_cast<const unsigned char *>(raw.data());
    size_t len = raw.size();
    if (len < 1)
        return -1;
    size_t nameLen = p[0];
    // The header is nameLen + 20 bytes. With a 5-byte name it is 25 bytes, its CRC sits at 25–26,
    // and the data fork starts at 27.
    size_t headerLen = 1 + nameLen + 1 + 4 + 4 + 2 + 4 + 4;
    if (len < headerLen + 2)
        return -1;
    if (crcHqx(p, headerLen) != get16(p + headerLen))
        return -1;
    // h points past the name and its NUL: the type is at h, the creator at h+4, the flags at h+8
    // and the lengths at h+10 and h+14.
    const unsigned char *h = p + 1 + nameLen + 1;
    uint32_t dataLen = get32(h + 10);
    uint32_t rsrcLen = get32(h + 14);
    size_t pos = headerLen + 2;
    // Each length is compared with the bytes left, written as subtractions so no sum can overflow,
    // and two bytes must remain for each CRC.
    if (dataLen > len - pos || len - pos - dataLen < 2)
        return -1;
    if (crcHqx(p + pos, dataLen) != get16(p + pos + dataLen))
        return -1;
    size_t rpos = pos + dataLen + 2;
    if (rsrcLen > len - rpos || len - rpos - rsrcLen < 2)
        return -1;
    if (crcHqx(p + rpos, rsrcLen) != get16(p + rpos + rsrcLen))
        return -1;
    // Members are set only after all three CRCs match, so a failed decode leaves them as they
    // were.
    mFileName = DwString(reinterpret_cast<const char *>(p + 1), nameLen);
    mFileType = DwString(reinterpret_cast<const char *>(h), 4);
    mFileCreator = DwString(reinterpret_cast<const char *>(h + 4), 4);
    mFlags = get16(h + 8);
    mDataFork = DwString(reinterpret_cast<const char *>(p + pos), dataLen);
    mResourceFork = DwString(reinterpret_cast<const char *>(p + rpos), rsrcLen);
    return 0;
}

// ---------------------------------------------------------------- DwAppleFile

int DwAppleFile::Decode()
{
    // The outputs are cleared first; a failure part way through keeps only the entries read before
    // it.
    mDataFork.clear();
    mResourceFork.clear();
    mFileName.clear();
    const unsigned char *p = reinterpret_cast<const unsigned char *>(mPacked.data());
    size_t n = mPacked.size();
    // The fixed header is 26 bytes, with its entry count at offset 24. Each entry is 12 bytes of
    // id, offset and length, and the count must fit in the bytes after the header.
    if (n < 26)
        return -1;
    uint32_t magic = get32(p);
    uint32_t version = get32(p + 4);
    // Only these two magic values and two versions are accepted; the second magic value sets
    // mIsDouble.
    if ((magic != 0x00051600 && magic != 0x00051607) || (version != 0x00010000 && version != 0x00020000))
        return -1;
    mIsDouble = magic == 0x00051607;
    size_t entries = get16(p + 24);
    if (entries > (n - 26) / 12)
        return -1;
    for (size_t e = 0; e < entries; ++e) {
        const unsigned char *d = p + 26 + 12 * e;
        uint32_t id = get32(d);
        uint64_t off = get32(d + 4);
        uint64_t len = get32(d + 8);
        // off and len are 64-bit, and len is checked against n - off, so a range past the end of
        // the data is refused without overflow.
        if (off > n || len > n - off)
            return -1;
        DwString bytes = mPacked.substr(static_cast<size_t>(off), static_cast<size_t>(len));
        // Id 1 is kept as the data fork, 2 as the resource fork and 3 as the file name. Other ids
        // are skipped, and a repeated id overwrites the earlier one.
        if (id == 1)
            mDataFork = bytes;
        else if (id == 2)
            mResourceFork = bytes;
        else if (id == 3)
            mFileName = bytes;
    }
    return 0;
}

}  // namespace mimekit
