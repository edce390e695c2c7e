/* mimecharset_probe - decodes what the oracle test hands it, one request a
 * line on standard input, one answer a line on standard output:
 *   "B <hex of a part: headers, empty line, body>"  -> the body as text
 *   "H <hex of the default charset, or -> <hex of a header value>"
 * Each answer is "OK <hex of the text in UTF-8>" or "ERR" when the decoders
 * raised their conversion error.  A body is decoded as the plug-in does: the
 * narrow form when a protocol offers it (widened as Latin-1), else the wide
 * form, else the transfer decoding alone. */
#include <iostream>
#include <string>

#include "MIMEHeaderDecoder.h"
#include "MIMEProtocolBasic.h"

using namespace mimecharset;

namespace {

/* FromHex - bytes of a hex text ("-" is empty). */
std::string FromHex(const std::string &hex)
{
    std::string out;
    if (hex == "-")
        return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

/* ToHexUTF8 - wide text as hex of its UTF-8 form. */
std::string ToHexUTF8(const std::wstring &text)
{
    std::string bytes;
    for (wchar_t wc : text) {
        auto c = static_cast<uint32_t>(wc);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if (c < 0x800) {
            bytes += static_cast<char>(0xC0 | (c >> 6));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes += static_cast<char>(0xE0 | (c >> 12));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (c >> 18));
            bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

/* DecodeBody - the calling order of the plug-in. */
std::wstring DecodeBody(const std::string &entity)
{
    mimekit::DwBodyPart part{mimekit::DwString(entity.data(), entity.size())};
    part.Parse();
    CCompositeMessageDecoder decoder(true);
    decoder.SetMessage(part);
    std::wstring out;
    if (decoder.CanDecodeASCII()) {
        const char *text = decoder.DecodeBodyASCII();
        for (unsigned i = 0; i < decoder.Size(); ++i)
            out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(text[i])));
    } else if (decoder.CanDecodeUnicode()) {
        const wchar_t *text = decoder.DecodeBodyUnicode();
        out.assign(text, decoder.Size());
    } else {
        CMIMEProtocolDefault plain;
        plain.SetMessage(part);
        const char *text = plain.DecodeBodyASCII();
        for (unsigned i = 0; i < plain.Size(); ++i)
            out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(text[i])));
    }
    return out;
}

/* DecodeHeader - the header decoder, or Latin-1 for a simple header. */
std::wstring DecodeHeader(const std::string &charset, const std::string &value)
{
    CMIMEProtocolHeaderDecoder decoder(value.c_str(), charset.c_str());
    if (decoder.IsSimpleHeader()) {
        std::wstring out;
        for (char c : value)
            out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
        return out;
    }
    const wchar_t *text = decoder.DecodeHeaderString();
    return std::wstring(text, decoder.DecodedLength());
}

}  // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        try {
            std::wstring text;
            if (line.rfind("B ", 0) == 0) {
                text = DecodeBody(FromHex(line.substr(2)));
            } else if (line.rfind("H ", 0) == 0) {
                size_t sp = line.find(' ', 2);
                text = DecodeHeader(FromHex(line.substr(2, sp - 2)), FromHex(line.substr(sp + 1)));
            } else {
                std::cout << "ERR unknown request" << std::endl;
                continue;
            }
            std::cout << "OK " << ToHexUTF8(text) << std::endl;
        } catch (const CBadMIMEConversionException &) {
            std::cout << "ERR" << std::endl;
        }
    }
    return 0;
}
