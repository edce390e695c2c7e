/* PropertyBag - the stores (typed values) and the bag that owns them.
 *
 * Numbers are 32-bit as on the wire; their text is made on demand into the
 * store's own 32-character buffer.  A store's archive form is its type code,
 * its id and its value (Write), and Read takes id and value after the type
 * code; reads that come up short leave the value as it was. */
#include "PropertyBag.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "Archive.h"

namespace evrep {

/* ---- number to text ---- */

/* xtoa - digits least significant first, then reversed. */
char *xtoa(unsigned long val, char *buf, unsigned radix, int is_neg)
{
    char *p = buf;
    if (radix < 2 || radix > 36) {
        *p = '\0';
        return buf;
    }
    uint32_t v = static_cast<uint32_t>(val);
    if (is_neg) {
        *p++ = '-';
        v = static_cast<uint32_t>(0u - v);
    }
    char *first = p;
    do {
        unsigned digit = v % radix;
        v /= radix;
        *p++ = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    } while (v > 0);
    *p-- = '\0';
    while (first < p) {
        char t = *p;
        *p-- = *first;
        *first++ = t;
    }
    return buf;
}

/* itoa - a minus sign only in radix 10. */
char *itoa(int val, char *buf, int radix)
{
    bool neg = radix == 10 && val < 0;
    return xtoa(static_cast<uint32_t>(val), buf, static_cast<unsigned>(radix), neg);
}

/* ltoa - as itoa for a 32-bit long. */
char *ltoa(long val, char *buf, int radix)
{
    int32_t v = static_cast<int32_t>(val);
    bool neg = radix == 10 && v < 0;
    return xtoa(static_cast<uint32_t>(v), buf, static_cast<unsigned>(radix), neg);
}

/* ultoa - never a sign. */
char *ultoa(unsigned long val, char *buf, int radix)
{
    return xtoa(static_cast<uint32_t>(val), buf, static_cast<unsigned>(radix), 0);
}

/* ---- base store ---- */

CAbstractStorageType::~CAbstractStorageType() = default;
unsigned int CAbstractStorageType::GetStorageSize() const
{
    return 12;
}
StorageType CAbstractStorageType::GetType() const
{
    return ST_UNKNOWN;
}
unsigned int CAbstractStorageType::GetSize() const
{
    return 0;
}
CAbstractStorageType::operator int() const
{
    return 0;
}
CAbstractStorageType::operator unsigned int() const
{
    return 0;
}
CAbstractStorageType::operator long() const
{
    return 0;
}
CAbstractStorageType::operator const char *()
{
    return "";
}
CAbstractStorageType::operator const wchar_t *()
{
    return L"";
}

namespace {

/* read_index - the id that follows a type code. */
void read_index(CArchive &ar, PropEnum &index)
{
    unsigned int v = static_cast<unsigned int>(index);
    ar >> v;
    index = static_cast<PropEnum>(v);
}

}  // namespace

/* ---- CIntStore ---- */

CIntStore::CIntStore(const PropEnum &index, int value) : CAbstractStorageType(index), m_nValue(value) {}
CIntStore::CIntStore(const CIntStore &other) : CAbstractStorageType(other), m_nValue(other.m_nValue) {}
CAbstractStorageType *CIntStore::GetCopy()
{
    return new CIntStore(*this);
}
CIntStore::operator const char *()
{
    return itoa(m_nValue, m_szValue, 10);
}
/* Write - type 1, id, i32 value. */
void CIntStore::Write(CArchive &ar) const
{
    ar << static_cast<int>(ST_INT) << static_cast<unsigned int>(m_nIndex) << static_cast<int>(m_nValue);
}
/* Read - id and i32 value; a short read keeps the old value. */
long CIntStore::Read(CArchive &ar)
{
    read_index(ar, m_nIndex);
    int v = m_nValue;
    ar >> v;
    m_nValue = v;
    return 0;
}

/* ---- CLongStore ---- */

/* CLongStore - the value is kept as 32 bits, as it travels. */
CLongStore::CLongStore(const PropEnum &index, long value)
    : CAbstractStorageType(index), m_lValue(static_cast<int32_t>(value))
{}
CLongStore::CLongStore(const CLongStore &other) : CAbstractStorageType(other), m_lValue(other.m_lValue) {}
CAbstractStorageType *CLongStore::GetCopy()
{
    return new CLongStore(*this);
}
CLongStore::operator const char *()
{
    return ltoa(m_lValue, m_szValue, 10);
}
/* Write - type 2, id, i32 value. */
void CLongStore::Write(CArchive &ar) const
{
    ar << static_cast<int>(ST_LONG) << static_cast<unsigned int>(m_nIndex) << static_cast<int>(m_lValue);
}
/* Read - id and i32 value. */
long CLongStore::Read(CArchive &ar)
{
    read_index(ar, m_nIndex);
    int v = m_lValue;
    ar >> v;
    m_lValue = v;
    return 0;
}

/* ---- CUnsignedIntStore ---- */

/* CUnsignedIntStore - an unsigned 32-bit value under an id. */
CUnsignedIntStore::CUnsignedIntStore(const PropEnum &index, unsigned int value)
    : CAbstractStorageType(index), m_nValue(value)
{}
/* CUnsignedIntStore - copy of id and value. */
CUnsignedIntStore::CUnsignedIntStore(const CUnsignedIntStore &other)
    : CAbstractStorageType(other), m_nValue(other.m_nValue)
{}
CAbstractStorageType *CUnsignedIntStore::GetCopy()
{
    return new CUnsignedIntStore(*this);
}
CUnsignedIntStore::operator const char *()
{
    return ultoa(m_nValue, m_szValue, 10);
}
/* Write - type 6, id, u32 value. */
void CUnsignedIntStore::Write(CArchive &ar) const
{
    ar << static_cast<int>(ST_UINT) << static_cast<unsigned int>(m_nIndex)
       << static_cast<unsigned int>(m_nValue);
}
/* Read - id and u32 value. */
long CUnsignedIntStore::Read(CArchive &ar)
{
    read_index(ar, m_nIndex);
    unsigned int v = m_nValue;
    ar >> v;
    m_nValue = v;
    return 0;
}

/* ---- CStringStore ---- */

/* CStringStore - a copy of the text (null reads as empty). */
CStringStore::CStringStore(const PropEnum &index, const char *value)
    : CAbstractStorageType(index), m_szValue(value ? value : "")
{}
CStringStore::CStringStore(const CStringStore &other)
    : CAbstractStorageType(other), m_szValue(other.m_szValue)
{}
unsigned int CStringStore::GetStorageSize() const
{
    return 12 + GetSize();
}
unsigned int CStringStore::GetSize() const
{
    return static_cast<unsigned int>(m_szValue.size() + 1);
}
CAbstractStorageType *CStringStore::GetCopy()
{
    return new CStringStore(*this);
}
CStringStore::operator int() const
{
    return std::atoi(m_szValue.c_str());
}
CStringStore::operator long() const
{
    return std::atol(m_szValue.c_str());
}
/* Write - type 3, id, 8-bit text. */
void CStringStore::Write(CArchive &ar) const
{
    ar << static_cast<int>(ST_STRING) << static_cast<unsigned int>(m_nIndex) << m_szValue;
}
/* Read - id and 8-bit text; an empty text keeps the old one. */
long CStringStore::Read(CArchive &ar)
{
    read_index(ar, m_nIndex);
    ar >> m_szValue;
    return 0;
}

/* ---- CWideStringStore ---- */

namespace {

/* wide_dup - a malloc copy of wide text; null stays null. */
wchar_t *wide_dup(const wchar_t *text)
{
    if (!text)
        return nullptr;
    size_t n = std::wcslen(text) + 1;
    wchar_t *copy = static_cast<wchar_t *>(std::malloc(n * sizeof(wchar_t)));
    if (copy)
        std::wmemcpy(copy, text, n);
    return copy;
}

}  // namespace

/* CWideStringStore - a malloc copy of the text; null stays absent. */
CWideStringStore::CWideStringStore(const PropEnum &index, const wchar_t *value)
    : CAbstractStorageType(index), m_szValue(wide_dup(value))
{}
/* CWideStringStore - copy; an absent text stays absent. */
CWideStringStore::CWideStringStore(const CWideStringStore &other)
    : CAbstractStorageType(other), m_szValue(wide_dup(other.m_szValue))
{}
CWideStringStore::~CWideStringStore()
{
    std::free(m_szValue);
}
/* GetSize - characters plus one, 0 when absent. */
unsigned int CWideStringStore::GetSize() const
{
    return m_szValue ? static_cast<unsigned int>(std::wcslen(m_szValue) + 1) : 0;
}
unsigned int CWideStringStore::GetStorageSize() const
{
    return m_szValue ? 12 + GetSize() : 12;
}
CAbstractStorageType *CWideStringStore::GetCopy()
{
    return new CWideStringStore(*this);
}
/* operator long - the text as a decimal number; 0 when absent or out of range. */
CWideStringStore::operator long() const
{
    if (!m_szValue)
        return 0;
    errno = 0;
    long v = std::wcstol(m_szValue, nullptr, 10);
    if (errno == ERANGE)
        return 0;
    return v;
}
CWideStringStore::operator int() const
{
    return static_cast<int>(static_cast<long>(*this));
}
CWideStringStore::operator const wchar_t *()
{
    return m_szValue ? m_szValue : L"";
}
/* Write - type 4, id, wide text (absent writes as empty). */
void CWideStringStore::Write(CArchive &ar) const
{
    ar << static_cast<int>(ST_WSTRING) << static_cast<unsigned int>(m_nIndex)
       << static_cast<const wchar_t *>(m_szValue ? m_szValue : L"");
}
/* Read - id and wide text; an empty text keeps the old one. */
long CWideStringStore::Read(CArchive &ar)
{
    read_index(ar, m_nIndex);
    wchar_t *text = nullptr;
    ar >> &text;
    if (text) {
        std::free(m_szValue);
        m_szValue = text;
    }
    return 0;
}

/* ---- CPropertyBag ---- */

CPropertyBag::CPropertyBag(const char *szName)
    : m_szName(szName ? szName : ""), m_nVersion(PROPERTY_BAG_VERSION)
{}

CPropertyBag::CPropertyBag(const CPropertyBag &other) : m_nVersion(PROPERTY_BAG_VERSION)
{
    *this = other;
}

/* operator= - the name and a copy of every value; the version stays. */
CPropertyBag &CPropertyBag::operator=(const CPropertyBag &other)
{
    if (this == &other)
        return *this;
    Cleanup();
    m_szName = other.m_szName;
    for (const auto &[key, value] : other.m_Elements)
        m_Elements[key].reset(value->GetCopy());
    return *this;
}

CPropertyBag::~CPropertyBag()
{
    Cleanup();
}

/* Cleanup - delete every value. */
void CPropertyBag::Cleanup()
{
    m_Elements.clear();
}

/* FindIndex - the value of the id, or null. */
CAbstractStorageType *CPropertyBag::FindIndex(unsigned long property) const
{
    auto it = m_Elements.find(static_cast<int>(property));
    return it == m_Elements.end() ? nullptr : it->second.get();
}

/* Set - put a ready-made store under its id, replacing any value there. */
bool CPropertyBag::Set(std::unique_ptr<CAbstractStorageType> value)
{
    if (!value)
        return false;
    int key = static_cast<int>(value->GetIndex());
    m_Elements[key] = std::move(value);
    return true;
}

/* Set - replace the id's value with text, int, unsigned, long or wide text. */
bool CPropertyBag::Set(PropEnum property, const char *value)
{
    return Set(std::make_unique<CStringStore>(property, value));
}
bool CPropertyBag::Set(PropEnum property, int value)
{
    return Set(std::make_unique<CIntStore>(property, value));
}
bool CPropertyBag::Set(PropEnum property, unsigned int value)
{
    return Set(std::make_unique<CUnsignedIntStore>(property, value));
}
bool CPropertyBag::Set(PropEnum property, long value)
{
    return Set(std::make_unique<CLongStore>(property, value));
}
bool CPropertyBag::Set(PropEnum property, const wchar_t *value)
{
    return Set(std::make_unique<CWideStringStore>(property, value));
}

/* Get - the value's text (or the default) into the caller's buffer. */
bool CPropertyBag::Get(PropEnum property, char *szPropValue, unsigned int propValueSize,
                       const char *szDefault) const
{
    if (!szPropValue || propValueSize == 0)
        return false;
    CAbstractStorageType *value = FindIndex(property);
    const char *text = value ? static_cast<const char *>(*value) : szDefault;
    if (!text)
        text = "";
    // Only the text and its terminator: strncpy would also zero the rest
    // of the buffer, which callers with large buffers paid on every call.
    std::size_t n = strnlen(text, propValueSize - 1);
    std::memcpy(szPropValue, text, n);
    szPropValue[n] = '\0';
    return value != nullptr;
}

/* Remove - delete the value of the id; true when there was one. */
bool CPropertyBag::Remove(const PropEnum &property)
{
    return m_Elements.erase(static_cast<int>(property)) > 0;
}

}  // namespace evrep
