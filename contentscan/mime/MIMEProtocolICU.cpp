/* MIMEProtocolICU - ICU's C converter API behind the charset protocol.
 *
 * ICU warnings (an ambiguous alias, for one) count as success. */
#include "MIMEProtocolICU.h"

#include <cstring>
#include <vector>

#include <unicode/ucnv.h>

namespace mimecharset {

int CMIMEProtocolIBMICU::g_ICULoadStatus = 0;

namespace {
const size_t kMaxCharsetName = 50;

/* Open - a converter for name, or null. */
ConverterPtr Open(const std::string& name)
{
    if (name.empty() || name.size() > kMaxCharsetName)
        return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    ConverterPtr conv(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status))
        return nullptr;
    return conv;
}
} // namespace

void ConverterCloser::operator()(UConverter* c) const { ucnv_close(c); }

UConverter* LookUpConverter(const std::string& name, std::map<std::string, ConverterPtr>& cache)
{
    auto it = cache.find(name);
    return it == cache.end() ? nullptr : it->second.get();
}

/* ConvertWithICU - the whole input in one call; ICU substitutes U+FFFD for
 * bytes it cannot map, and a surrogate pair is joined into one character. */
bool ConvertWithICU(UConverter* conv, const char* data, size_t n, std::wstring& out)
{
    out.clear();
    if (n == 0)
        return true;
    if (n > static_cast<size_t>(INT32_MAX / 2 - 1))
        return false;
    ucnv_reset(conv);
    std::vector<UChar> units(2 * n + 1);
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = ucnv_toUChars(conv, units.data(), static_cast<int32_t>(units.size()), data,
                                static_cast<int32_t>(n), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && len > 0) {
        units.assign(static_cast<size_t>(len) + 1, 0);
        status = U_ZERO_ERROR;
        ucnv_reset(conv);
        len = ucnv_toUChars(conv, units.data(), static_cast<int32_t>(units.size()), data, static_cast<int32_t>(n),
                            &status);
    }
    if (U_FAILURE(status))
        return false;
    out.reserve(static_cast<size_t>(len));
    for (int32_t i = 0; i < len; ++i) {
        uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < len && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        }
        out.push_back(static_cast<wchar_t>(u));
    }
    return true;
}

CMIMEProtocolIBMICU::CMIMEProtocolIBMICU() { CMIMEProtocolIBMICU::Clear(); }

CMIMEProtocolIBMICU::~CMIMEProtocolIBMICU() { CMIMEProtocolIBMICU::Clear(); }

/* CheckICUInstalledOK - ICU's converter count, asked once per process. */
bool CMIMEProtocolIBMICU::CheckICUInstalledOK()
{
    if (g_ICULoadStatus == 0)
        g_ICULoadStatus = ucnv_countAvailable() > 0 ? 3 : 1;
    return g_ICULoadStatus == 3;
}

unsigned CMIMEProtocolIBMICU::Size() { return static_cast<unsigned>(m_decoded.size()); }

bool CMIMEProtocolIBMICU::CanDecodeUnicode() { return TestIBM(); }

bool CMIMEProtocolIBMICU::CanDecodeASCII() { return false; }

/* DecodeBodyUnicode - the transfer-decoded body through the converter. */
const wchar_t* CMIMEProtocolIBMICU::DecodeBodyUnicode()
{
    if (!m_haveDecoded)
        DecodeIBM(TransferDecodedBody());
    return m_decoded.c_str();
}

const char* CMIMEProtocolIBMICU::DecodeBodyASCII() { throw CBadMIMEConversionException(); }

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
void CMIMEProtocolIBMICU::DecodeIBM(const DwString& data)
{
    if (data.empty()) {
        m_decoded.clear();
        m_haveDecoded = true;
        return;
    }
    if (!m_cache && !TestIBM())
        throw CBadMIMEConversionException();
    UConverter* conv = m_cache ? LookUpConverter(GetCharSetName().str(), m_cache->converters) : nullptr;
    if (conv == nullptr)
        throw CBadMIMEConversionException();
    std::wstring decoded;
    if (!ConvertWithICU(conv, data.data(), data.size(), decoded))
        throw CBadMIMEConversionException();
    m_decoded.swap(decoded);
    m_haveDecoded = true;
}

/* DecodeCharset - a converter for this call only. */
bool CMIMEProtocolIBMICU::DecodeCharset(const char* text, const char* charset, CMutableString* out)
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

} // namespace mimecharset
