// TNEFBuilder - small TNEF streams for the unit tests, and a reader that
// checks the records of a rebuilt stream independently of the parser.
#ifndef TNEF_TEST_BUILDER_H
#define TNEF_TEST_BUILDER_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tnefbuild {

// Writes the value little-endian, low byte first; for example 0x1234 becomes the bytes 0x34 then
// 0x12.
inline std::string u16(uint16_t v)
{
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
// Low half first, then high half, giving four little-endian bytes, the byte order every field of a
// stream uses.
inline std::string u32(uint32_t v)
{
    return u16(static_cast<uint16_t>(v & 0xFFFF)) + u16(static_cast<uint16_t>(v >> 16));
}

// Adds every byte as unsigned into 32 bits and keeps the low 16 bits, so the sum wraps modulo
// 65536; for example two 0xFF bytes give 0x01FE.
inline uint16_t sum16(const std::string &data)
{
    uint32_t s = 0;
    for (unsigned char c : data)
        s += c;
    return static_cast<uint16_t>(s);
}

// Appends zero bytes up to the next multiple of four; the outer modulo makes an aligned size add
// nothing rather than four, so 5 bytes gain 3 and 8 bytes gain none.
inline std::string pad4(std::string data)
{
    data.append((4 - data.size() % 4) % 4, '\0');
    return data;
}

// The same signature as CTNEFParser::kSignature, then the 16-bit key: six bytes, which is why Walk
// starts reading records at offset 6.
inline std::string Header(uint16_t key = 0x1234)
{
    return u32(0x223E9F78) + u16(key);
}

// Level byte, attribute id, data length, data, then the checksum over the data alone, so each
// record has 11 bytes of framing.
inline std::string Record(int level, uint32_t id, const std::string &data)
{
    return std::string(1, static_cast<char>(level)) + u32(id) + u32(static_cast<uint32_t>(data.size())) +
           data + u16(sum16(data));
}

/* PropVar - one variable-length value of a property. */
inline std::string PropVar(uint16_t id, uint16_t type, const std::string &value)
{
    // The tag carries the id in its high 16 bits and the type in its low 16 bits, followed by a
    // count of one value and the unpadded byte length; the padding added by pad4 is not counted in
    // that length.
    return u32((static_cast<uint32_t>(id) << 16) | type) + u32(1) + u32(static_cast<uint32_t>(value.size())) +
           pad4(value);
}

// A type-3 property is a tag followed directly by a fixed four-byte value, with no count and no
// length.
inline std::string PropLong(uint16_t id, uint32_t value)
{
    return u32((static_cast<uint32_t>(id) << 16) | 3) + u32(value);
}

inline std::string Props(std::initializer_list<std::string> items)
{
    // The list starts with the number of already encoded properties.
    std::string out = u32(static_cast<uint32_t>(items.size()));
    for (const std::string &item : items)
        out += item;
    return out;
}

inline std::string Str(const std::string &text)
{
    return text + std::string(1, '\0');
}

/* LiteralLzfu - compressed RTF made of literals only (control bytes 0). */
inline std::string LiteralLzfu(const std::string &text)
{
    // Each run of up to 8 bytes is preceded by a zero control byte; for the 17-character "{\rtf1
    // repair-me}" the runs are 8, 8 and 1, so the body is 20 bytes.
    std::string body;
    for (size_t i = 0; i < text.size(); i += 8)
        body += std::string(1, '\0') + text.substr(i, 8);
    // The first word counts the body plus the 12 header bytes that follow it (32 in the example),
    // the second the raw text size, then the constant and a zero word.
    return u32(static_cast<uint32_t>(body.size() + 12)) + u32(static_cast<uint32_t>(text.size())) +
           u32(0x75465A4C) + u32(0) + body;
}

/* Rec - one record as read back. */
struct Rec {
    int level;
    uint32_t id;
    std::string data;
    // True when the stored 16-bit checksum equals sum16 of the data.
    bool checksumOK;
};

/* Walk - the records of a stream; ok is false when it does not end cleanly. */
inline std::vector<Rec> Walk(const std::string &s, bool &ok)
{
    std::vector<Rec> out;
    ok = false;
    // The six header bytes are skipped without being checked.
    size_t at = 6;
    auto get32 = [&s](size_t p) {
        return static_cast<uint32_t>(static_cast<unsigned char>(s[p])) |
               (static_cast<uint32_t>(static_cast<unsigned char>(s[p + 1])) << 8) |
               (static_cast<uint32_t>(static_cast<unsigned char>(s[p + 2])) << 16) |
               (static_cast<uint32_t>(static_cast<unsigned char>(s[p + 3])) << 24);
    };
    while (at < s.size()) {
        // Fewer than 9 bytes left for level, id and length: stop with ok still false.
        if (at + 9 > s.size())
            return out;
        Rec r{static_cast<unsigned char>(s[at]), get32(at + 1), "", false};
        uint32_t length = get32(at + 5);
        // The data and its two checksum bytes would run past the end: stop with ok still false.
        if (at + 9 + length + 2 > s.size())
            return out;
        r.data = s.substr(at + 9, length);
        uint16_t stored = static_cast<uint16_t>(static_cast<unsigned char>(s[at + 9 + length]) |
                                                (static_cast<unsigned char>(s[at + 10 + length]) << 8));
        r.checksumOK = stored == sum16(r.data);
        out.push_back(r);
        at += 9 + length + 2;
    }
    // ok only when the last record ends exactly at the end of the stream; trailing bytes or a
    // stream shorter than its header leave it false.
    ok = at == s.size();
    return out;
}

}  // namespace tnefbuild

#endif
