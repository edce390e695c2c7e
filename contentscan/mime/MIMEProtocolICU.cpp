/* MIMEProtocolICU - ICU's C converter API behind the charset protocol.
 *
 * ICU warnings (an ambiguous alias, for one) count as success. */
#include "MIMEProtocolICU.h"

#include <cstring>

#include <unicode/ucnv.h>

using joxsdk::CMutableString;

namespace mimecharset {

int CMIMEProtocolIBMICU::g_ICULoadStatus = 0;

namespace {
const size_t kMaxCharsetName = 50;
const size_t kTableFrom = 1024;  // bytes of a body worth building a table for

/* Open - a converter for name, or null. */
ConverterPtr Open(const std::string &name)
{
    if (name.empty() || name.size() > kMaxCharsetName)
        return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    ConverterPtr conv(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status))
        return nullptr;
    return conv;
}
}  // namespace

void ConverterCloser::operator()(UConverter *c) const
{
    ucnv_close(c);
}

UConverter *LookUpConverter(const std::string &name, std::map<std::string, ConverterPtr> &cache)
{
    auto it = cache.find(name);
    return it == cache.end() ? nullptr : it->second.get();
}

/* ConvertWithICU - the input through the converter in pieces of a small
 * buffer, so that a large body needs no UTF-16 copy of itself; ICU
 * substitutes U+FFFD for bytes it cannot map, and a surrogate pair (which
 * may straddle two pieces) is joined into one character. */
bool ConvertWithICU(UConverter *conv, const char *data, size_t n, std::wstring &out)
{
    out.clear();
    if (n == 0)
        return true;
    ucnv_reset(conv);
    out.reserve(n);
    UChar units[8192];
    const char *source = data;
    const char *const limit = data + n;
    uint32_t high = 0;  // a high surrogate waiting for its pair
    for (;;) {
        UChar *target = units;
        UErrorCode status = U_ZERO_ERROR;
        ucnv_toUnicode(conv, &target, units + sizeof units / sizeof units[0], &source, limit, nullptr, true,
                       &status);
        bool more = status == U_BUFFER_OVERFLOW_ERROR;
        if (!more && U_FAILURE(status))
            return false;
        for (const UChar *u = units; u < target; ++u) {
            uint32_t c = *u;
            if (high != 0) {
                if (c >= 0xDC00 && c <= 0xDFFF) {
                    out.push_back(static_cast<wchar_t>(0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00)));
                    high = 0;
                    continue;
                }
                out.push_back(L'\uFFFD');
                high = 0;
            }
            if (c >= 0xD800 && c <= 0xDBFF)
                high = c;
            else
                out.push_back(static_cast<wchar_t>(c >= 0xDC00 && c <= 0xDFFF ? 0xFFFD : c));
        }
        if (!more)
            break;
    }
    if (high != 0)
        out.push_back(L'\uFFFD');
    return true;
}

/* SingleByteTable - each byte converted alone; only for the converter
 * types that are stateless with one byte per character, where that is
 * exactly what converting a whole text gives. */
bool SingleByteTable(UConverter *conv, std::array<wchar_t, 256> &table)
{
    UConverterType type = ucnv_getType(conv);
    if (type != UCNV_SBCS && type != UCNV_LATIN_1 && type != UCNV_US_ASCII)
        return false;
    for (unsigned b = 0; b < 256; ++b) {
        char byte = static_cast<char>(b);
        UChar unit[4];
        UErrorCode status = U_ZERO_ERROR;
        ucnv_reset(conv);
        int32_t len = ucnv_toUChars(conv, unit, 4, &byte, 1, &status);
        if (U_FAILURE(status) || len != 1 || (unit[0] >= 0xD800 && unit[0] <= 0xDFFF))
            return false;
        table[b] = static_cast<wchar_t>(unit[0]);
    }
    ucnv_reset(conv);
    return true;
}

CMIMEProtocolIBMICU::CMIMEProtocolIBMICU()
{
    CMIMEProtocolIBMICU::Clear();
}

CMIMEProtocolIBMICU::~CMIMEProtocolIBMICU()
{
    CMIMEProtocolIBMICU::Clear();
}

/* CheckICUInstalledOK - ICU's converter count, asked once per process. */
bool CMIMEProtocolIBMICU::CheckICUInstalledOK()
{
    if (g_ICULoadStatus == 0)
        g_ICULoadStatus = ucnv_countAvailable() > 0 ? 3 : 1;
    return g_ICULoadStatus == 3;
}

unsigned CMIMEProtocolIBMICU::Size()
{
    return static_cast<unsigned>(m_decoded.size());
}

bool CMIMEProtocolIBMICU::CanDecodeUnicode()
{
    return TestIBM();
}

bool CMIMEProtocolIBMICU::CanDecodeASCII()
{
    return false;
}

/* DecodeBodyUnicode - the transfer-decoded body through the converter. */
const wchar_t *CMIMEProtocolIBMICU::DecodeBodyUnicode()
{
    if (!m_haveDecoded)
        DecodeIBM(TransferDecodedBody());
    return m_decoded.c_str();
}

const char *CMIMEProtocolIBMICU::DecodeBodyASCII()
{
    throw CBadMIMEConversionException();
}

/* Clear - forget the text and the part; the converters stay. */
void CMIMEProtocolIBMICU::Clear()
{
    m_decoded.clear();
    m_haveDecoded = false;
    CMIMEProtocol::Clear();
}

/* TestIBM - look the charset up, opening it on a miss; a failed name is
 * not remembered. */
bool CMIMEProtocolIBMICU::TestIBM()
{
    if (m_pEntity == nullptr)
        return false;
    std::string name = GetCharSetName().str();
    if (name.size() > kMaxCharsetName)
        return false;
    if (!m_cache)
        m_cache = std::make_unique<IBMConverterInfo>();
    else if (LookUpConverter(name, m_cache->converters) != nullptr)
        return true;
    ConverterPtr conv = Open(name);
    if (!conv)
        return false;
    m_cache->converters[name] = std::move(conv);
    return true;
}

/* DecodeIBM - convert with the converter TestIBM opened. */
void CMIMEProtocolIBMICU::DecodeIBM(const DwString &data)
{
    if (data.empty()) {
        m_decoded.clear();
        m_haveDecoded = true;
        return;
    }
    if (!m_cache && !TestIBM())
        throw CBadMIMEConversionException();
    UConverter *conv = m_cache ? LookUpConverter(GetCharSetName().str(), m_cache->converters) : nullptr;
    if (conv == nullptr)
        throw CBadMIMEConversionException();
    std::wstring decoded;
    const std::string name = GetCharSetName().str();
    // A large body in a single-byte charset goes through a table of its
    // 256 characters, read from the same converter, in place of a call into
    // ICU per piece.
    if (data.size() >= kTableFrom && m_cache->singleByte.count(name) == 0) {
        std::array<wchar_t, 256> table;
        if (SingleByteTable(conv, table))
            m_cache->singleByte.emplace(name, table);
    }
    auto table = m_cache->singleByte.find(name);
    if (table != m_cache->singleByte.end()) {
        decoded.resize(data.size());
        const auto *in = reinterpret_cast<const unsigned char *>(data.data());
        for (size_t i = 0; i < data.size(); ++i)
            decoded[i] = table->second[in[i]];
    } else if (!ConvertWithICU(conv, data.data(), data.size(), decoded)) {
        throw CBadMIMEConversionException();
    }
    m_decoded.swap(decoded);
    m_haveDecoded = true;
}

/* DecodeCharset - a converter for this call only. */
bool CMIMEProtocolIBMICU::DecodeCharset(const char *text, const char *charset, CMutableString *out)
{
    if (text == nullptr)
        return false;
    if (*text == '\0') {
        if (out != nullptr)
            out->SetWideValue(L"");
        return out != nullptr;
    }
    if (out == nullptr || charset == nullptr)
        return false;
    ConverterPtr conv = Open(charset);
    if (!conv)
        return false;
    std::wstring decoded;
    if (!ConvertWithICU(conv.get(), text, std::strlen(text), decoded))
        return false;
    out->SetWideValue(decoded.c_str(), static_cast<unsigned>(decoded.size()));
    return true;
}

}  // namespace mimecharset
