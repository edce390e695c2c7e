/* MIMEProtocolJapanese - the Shift-JIS table and the Japanese protocols.
 *
 * The reference count goes through JOXOSWrapper's plain counters: the
 * content side is single-threaded, and the table belongs to the thread that
 * scans. */
#include "MIMEProtocolJapanese.h"

#include "JOXOSWrapper.h"
#include "JPCode.h"
#include "SJISTableData.h"

using joxsdk::JOXOSWrapper;

namespace mimecharset {

SJISTable *SJISTable::m_Table = nullptr;
long SJISTable::m_TableRefCount = 0;

namespace {
inline unsigned char U(char c)
{
    return static_cast<unsigned char>(c);
}
}  // namespace

SJISTable::~SJISTable()
{
    if (m_Table == this)
        m_Table = nullptr;
}

/* BuildLookupTables - single bytes, then one row per lead byte. */
void SJISTable::BuildLookupTables()
{
    m_built = true;
    ++m_builds;
    BuildSingleByteLookup();
    for (unsigned i = 0; i < kSJISPairCount; ++i) {
        const SJISPair &p = kSJISPairs[i];
        if (m_double[p.lead - 0x80][p.trail] == 0)
            m_double[p.lead - 0x80][p.trail] = p.code;
    }
}

/* BuildSingleByteLookup - 0x80, 0xA0, the half-width katakana, 0xFD-0xFF. */
void SJISTable::BuildSingleByteLookup()
{
    auto add = [this](unsigned b, wchar_t c) {
        m_single[b] = c;
        m_hasSingle[b] = true;
    };
    add(0x80, 0x0080);
    add(0xA0, 0xF8F0);
    for (unsigned b = 0xA1; b <= 0xDF; ++b)
        add(b, static_cast<wchar_t>(0xFF61 + (b - 0xA1)));
    add(0xFD, 0xF8F1);
    add(0xFE, 0xF8F2);
    add(0xFF, 0xF8F3);
}

/* ConstructTable - count a holder; the first one creates the instance. */
void SJISTable::ConstructTable()
{
    if (JOXOSWrapper::InterlockedIncrement(&m_TableRefCount) == 1 && m_Table == nullptr)
        m_Table = new SJISTable();
}

/* DeleteTable - release a holder; the last one destroys the instance. */
void SJISTable::DeleteTable()
{
    if (JOXOSWrapper::InterlockedDecrement(&m_TableRefCount) == 0 && m_Table != nullptr)
        delete m_Table;  // its destructor clears m_Table
}

/* CreateWide - convert with a reference held for the duration. */
bool SJISTable::CreateWide(const char *text, size_t n, std::wstring &out, bool strict)
{
    ConstructTable();
    bool ok = m_Table != nullptr && m_Table->CreateSJISToWide(text, n, out, strict);
    DeleteTable();
    return ok;
}

bool SJISTable::IsSingleByte(const char &b) const
{
    return U(b) <= 0x80 || m_hasSingle[U(b)];
}

wchar_t SJISTable::MapSingleByte(const char &b) const
{
    return U(b) <= 0x80 ? static_cast<wchar_t>(U(b)) : m_single[U(b)];
}

wchar_t SJISTable::MapDualByte(const char &lead, const char &trail) const
{
    return U(lead) < 0x80 ? 0 : static_cast<wchar_t>(m_double[U(lead) - 0x80][U(trail)]);
}

unsigned SJISTable::PairCount() const
{
    unsigned count = 0;
    for (const auto &row : m_double)
        for (uint16_t c : row)
            count += c != 0;
    return count;
}

/* CreateSJISToWide - byte by byte; an unmapped pair gives U+FFFD for its
 * lead byte and its second byte is read again, so no text is lost. */
bool SJISTable::CreateSJISToWide(const char *text, size_t n, std::wstring &out, bool strict)
{
    if (!m_built)
        BuildLookupTables();
    out.clear();
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        char b = text[i];
        if (IsSingleByte(b)) {
            out.push_back(MapSingleByte(b));
            ++i;
            continue;
        }
        wchar_t c = i + 1 < n ? MapDualByte(b, text[i + 1]) : 0;
        if (c != 0) {
            out.push_back(c);
            i += 2;
            continue;
        }
        if (strict)
            return false;
        out.push_back(L'\uFFFD');
        ++i;
    }
    return true;
}

void ConstructSJISTable()
{
    SJISTable::ConstructTable();
}

void DestroySJISTable()
{
    SJISTable::DeleteTable();
}

bool CreateSJISToWide(const char *text, size_t n, std::wstring &out, bool strict)
{
    return SJISTable::CreateWide(text, n, out, strict);
}

/* CreateJISToWide - JIS rewritten to Shift-JIS, then the table. */
bool CreateJISToWide(const char *text, size_t n, std::wstring &out)
{
    CJPCode code;
    if (!code.CvJIStoSJIS(text, n))
        return false;
    return CreateSJISToWide(code.GetResultPt(), code.GetResultSize(), out);
}

/* CreateEUCToWide - EUC-JP rewritten to JIS, then as JIS. */
bool CreateEUCToWide(const char *text, size_t n, std::wstring &out)
{
    CJPCode code;
    if (!code.CvEUCtoJIS(text, n))
        return false;
    return CreateJISToWide(code.GetResultPt(), code.GetResultSize(), out);
}

namespace {
/* SJISPlain - the lenient conversion, in the shape DecodeWith takes. */
bool SJISPlain(const char *text, size_t n, std::wstring &out)
{
    return CreateSJISToWide(text, n, out, false);
}
}  // namespace

CMIMEProtocolSJIS::CMIMEProtocolSJIS()
{
    if (CanSupportSJIS())
        ConstructSJISTable();
}

CMIMEProtocolSJIS::~CMIMEProtocolSJIS()
{
    if (CMIMEProtocolSJIS::CanSupportSJIS())
        DestroySJISTable();
    CMIMEProtocolSJIS::Clear();
}

unsigned CMIMEProtocolSJIS::Size()
{
    return static_cast<unsigned>(m_decoded.size());
}

bool CMIMEProtocolSJIS::CanDecodeUnicode()
{
    return CanSupportSJIS() && TestSJIS();
}

bool CMIMEProtocolSJIS::CanDecodeASCII()
{
    return false;
}

const wchar_t *CMIMEProtocolSJIS::DecodeBodyUnicode()
{
    if (!m_haveDecoded && !CanSupportSJIS())
        throw CBadMIMEConversionException();
    return DecodeWith(SJISPlain);
}

const char *CMIMEProtocolSJIS::DecodeBodyASCII()
{
    throw CBadMIMEConversionException();
}

/* Clear - forget the text, then the part. */
void CMIMEProtocolSJIS::Clear()
{
    m_decoded.clear();
    m_haveDecoded = false;
    CMIMEProtocol::Clear();
}

bool CMIMEProtocolSJIS::CanSupportSJIS()
{
    return true;
}

bool CMIMEProtocolSJIS::TestSJIS()
{
    return m_pEntity != nullptr && GetCharSetName() == "shift_jis";
}

/* DecodeWith - transfer-decode the whole body and convert it once. */
const wchar_t *CMIMEProtocolSJIS::DecodeWith(bool (*fn)(const char *, size_t, std::wstring &))
{
    if (!m_haveDecoded) {
        DwString body = TransferDecodedBody();
        std::wstring decoded;
        if (!fn(body.data(), body.size(), decoded))
            throw CBadMIMEConversionException();
        m_decoded.swap(decoded);
        m_haveDecoded = true;
    }
    return m_decoded.c_str();
}

bool CMIMEProtocolJIS::CanDecodeUnicode()
{
    return CanSupportJIS() && TestJIS();
}

const wchar_t *CMIMEProtocolJIS::DecodeBodyUnicode()
{
    if (!m_haveDecoded && !CanSupportJIS())
        throw CBadMIMEConversionException();
    return DecodeWith(CreateJISToWide);
}

bool CMIMEProtocolJIS::TestJIS()
{
    return m_pEntity != nullptr && GetCharSetName() == "jis";
}

bool CMIMEProtocolJIS::CanSupportJIS()
{
    return CanSupportSJIS();
}

bool CMIMEProtocolISO2022jp::CanDecodeUnicode()
{
    return CanSupportJIS() && TestISO2022();
}

bool CMIMEProtocolISO2022jp::TestISO2022()
{
    return m_pEntity != nullptr && GetCharSetName() == "iso-2022-jp";
}

bool CMIMEProtocolEUC::CanDecodeUnicode()
{
    return TestEUCJP() && CanSupportEUC();
}

const wchar_t *CMIMEProtocolEUC::DecodeBodyUnicode()
{
    if (!m_haveDecoded && !CanSupportEUC())
        throw CBadMIMEConversionException();
    return DecodeWith(CreateEUCToWide);
}

const char *CMIMEProtocolEUC::DecodeBodyASCII()
{
    throw CBadMIMEConversionException();
}

bool CMIMEProtocolEUC::CanSupportEUC()
{
    return CanSupportSJIS();
}

bool CMIMEProtocolEUC::TestEUCJP()
{
    return m_pEntity != nullptr && GetCharSetName() == "euc-jp";
}

}  // namespace mimecharset
