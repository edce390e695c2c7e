/* MIMEProtocolICU - every other charset, through ICU's converters.
 *
 * Converters are opened by the part's charset name and kept, per protocol
 * object, for its life.  Bytes a charset does not map become U+FFFD (ICU's
 * substitution), so a body is always decoded whole.  Characters beyond the
 * BMP are written once, as one wide character.
 * Refuses: names longer than 50 characters and the empty name (a part that
 * is not text), which ICU would otherwise read as "the default converter". */
#ifndef MIMECHARSET_MIMEPROTOCOLICU_H
#define MIMECHARSET_MIMEPROTOCOLICU_H

#include <array>
#include <map>
#include <memory>
#include <string>

#include "CMutableString.h"
#include "MIMEProtocol.h"

struct UConverter;

namespace mimecharset {

/* ConverterCloser - close an ICU converter. */
struct ConverterCloser {
    void operator()(UConverter *c) const;
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

/* IBMConverterInfo - converters by exact charset name, and for those of
 * single-byte charsets the character of each byte (read once from ICU). */
struct IBMConverterInfo {
    std::map<std::string, ConverterPtr> converters;
    std::map<std::string, std::array<wchar_t, 256>> singleByte;
};

/* LookUpConverter - the cached converter for exactly name, or null. */
UConverter *LookUpConverter(const std::string &name, std::map<std::string, ConverterPtr> &cache);

class CMIMEProtocolIBMICU : public CMIMEProtocol {
public:
    CMIMEProtocolIBMICU();
    ~CMIMEProtocolIBMICU() override;

    /* CheckICUInstalledOK - whether ICU has any converter (asked once). */
    static bool CheckICUInstalledOK();

    unsigned Size() override;
    bool CanDecodeUnicode() override;
    bool CanDecodeASCII() override;
    const wchar_t *DecodeBodyUnicode() override;
    const char *DecodeBodyASCII() override;
    void Clear() override;
    /* TestIBM - a converter exists for the part's charset (opened, cached). */
    virtual bool TestIBM();

    /* DecodeIBM - data through the part's converter into the result. */
    void DecodeIBM(const DwString &data);
    /* DecodeCharset - one narrow text in charset into out; false (out
     * unchanged) when it cannot be converted. */
    static bool DecodeCharset(const char *text, const char *charset, joxsdk::CMutableString *out);
    /* CachedConverters - how many converters this protocol holds open. */
    size_t CachedConverters() const { return m_cache ? m_cache->converters.size() : 0; }

    static int g_ICULoadStatus;

private:
    std::wstring m_decoded;
    bool m_haveDecoded = false;
    std::unique_ptr<IBMConverterInfo> m_cache;
};

/* ConvertWithICU - n bytes through conv into out (UTF-16 pairs joined);
 * false when ICU reports a failure. */
bool ConvertWithICU(UConverter *conv, const char *data, size_t n, std::wstring &out);
/* SingleByteTable - the character of each byte of a stateless single-byte
 * converter, as ICU converts it alone; false for any other converter. */
bool SingleByteTable(UConverter *conv, std::array<wchar_t, 256> &table);

}  // namespace mimecharset

#endif
