/* PropertyBag - the typed values an event carries, keyed by property id.
 *
 * A CPropertyBag maps a PropEnum to exactly one owned value (a "store").  The
 * stores know their type code (it travels in the archive), their property id,
 * and how to give their value as a number or text.  Numbers are 32-bit, as on
 * the wire.  The bag owns its values: Set replaces and deletes, Remove deletes,
 * destruction deletes.
 *
 * A store's Write and Read (type code, id and value in the archive) are
 * defined with the stores in PropertyBag.cpp; the bag's archive operators
 * (with the archive code) are friends so that they can restore name and
 * version, and put values back with Set(unique_ptr).
 *
 * Refuses: Get into a null buffer or a buffer of size 0 (returns false). */
#ifndef EVREP_PROPERTYBAG_H
#define EVREP_PROPERTYBAG_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "EventTypes.h"

namespace evrep {

class CArchive;

/* StorageType - type codes of stored values; they travel in the archive. */
enum StorageType : int32_t {
    ST_UNKNOWN = 0,
    ST_INT = 1,
    ST_LONG = 2,
    ST_STRING = 3,
    ST_WSTRING = 4,
    ST_BLOB = 5,
    ST_UINT = 6,
    ST_MAX = 7
};

/* CAbstractStorageType - root of the stores: a property id and a value.
 * The base answers 12 / ST_UNKNOWN / 0 / 0 / "" / L"" where a store does not
 * override. */
class CAbstractStorageType {
public:
    CAbstractStorageType() = default;
    explicit CAbstractStorageType(PropEnum index) : m_nIndex(index) {}
    CAbstractStorageType(const CAbstractStorageType &) = default;
    CAbstractStorageType &operator=(const CAbstractStorageType &) = delete;
    virtual ~CAbstractStorageType();

    virtual unsigned int GetStorageSize() const;
    virtual StorageType GetType() const;
    /* GetCopy - a new copy of this value; the caller owns it. */
    virtual CAbstractStorageType *GetCopy() = 0;
    virtual unsigned int GetSize() const;
    /* Write - type code, id and value into the archive. */
    virtual void Write(CArchive &ar) const = 0;
    /* Read - id and value, after the type code has been read; returns 0. */
    virtual long Read(CArchive &ar) = 0;
    virtual operator int() const;
    virtual operator unsigned int() const;
    virtual operator long() const;
    /* the value as 8-bit text; valid until the next request or destruction */
    virtual operator const char *();
    /* the value as wide text */
    virtual operator const wchar_t *();

    void SetIndex(PropEnum index) { m_nIndex = index; }
    PropEnum GetIndex() const { return m_nIndex; }
    operator StorageType() const { return GetType(); }

    PropEnum m_nIndex = EPROP_NOPROPERTY;
};

/* CIntStore - a signed 32-bit number. */
class CIntStore : public CAbstractStorageType {
public:
    CIntStore() = default;
    CIntStore(const PropEnum &index, int value);
    CIntStore(const CIntStore &other);
    unsigned int GetStorageSize() const override { return 16; }
    StorageType GetType() const override { return ST_INT; }
    CAbstractStorageType *GetCopy() override;
    unsigned int GetSize() const override { return 4; }
    void Write(CArchive &ar) const override;
    long Read(CArchive &ar) override;
    operator int() const override { return m_nValue; }
    operator long() const override { return m_nValue; }
    operator const char *() override;
    void SetValue(int value) { m_nValue = value; }

    int32_t m_nValue = 0;
    char m_szValue[32] = {};
};

/* CLongStore - a signed 32-bit number (a "long" on the wire). */
class CLongStore : public CAbstractStorageType {
public:
    CLongStore() = default;
    CLongStore(const PropEnum &index, long value);
    CLongStore(const CLongStore &other);
    unsigned int GetStorageSize() const override { return 16; }
    StorageType GetType() const override { return ST_LONG; }
    CAbstractStorageType *GetCopy() override;
    unsigned int GetSize() const override { return 4; }
    void Write(CArchive &ar) const override;
    long Read(CArchive &ar) override;
    operator int() const override { return m_lValue; }
    operator long() const override { return m_lValue; }
    operator const char *() override;

    int32_t m_lValue = 0;
    char m_szValue[32] = {};
};

/* CUnsignedIntStore - an unsigned 32-bit number. */
class CUnsignedIntStore : public CAbstractStorageType {
public:
    CUnsignedIntStore() = default;
    CUnsignedIntStore(const PropEnum &index, unsigned int value);
    CUnsignedIntStore(const CUnsignedIntStore &other);
    unsigned int GetStorageSize() const override { return 16; }
    StorageType GetType() const override { return ST_UINT; }
    CAbstractStorageType *GetCopy() override;
    unsigned int GetSize() const override { return 4; }
    void Write(CArchive &ar) const override;
    long Read(CArchive &ar) override;
    operator unsigned int() const override { return m_nValue; }
    operator long() const override { return static_cast<long>(m_nValue); }
    operator const char *() override;

    uint32_t m_nValue = 0;
    char m_szValue[32] = {};
};

/* CStringStore - 8-bit text. */
class CStringStore : public CAbstractStorageType {
public:
    CStringStore() = default;
    CStringStore(const PropEnum &index, const char *value);
    CStringStore(const CStringStore &other);
    unsigned int GetStorageSize() const override;
    StorageType GetType() const override { return ST_STRING; }
    CAbstractStorageType *GetCopy() override;
    unsigned int GetSize() const override;
    void Write(CArchive &ar) const override;
    long Read(CArchive &ar) override;
    operator int() const override;
    operator long() const override;
    operator const char *() override { return m_szValue.c_str(); }

    std::string m_szValue;
};

/* CWideStringStore - wide text, malloc-owned, may be absent (null). */
class CWideStringStore : public CAbstractStorageType {
public:
    CWideStringStore() = default;
    CWideStringStore(const PropEnum &index, const wchar_t *value);
    CWideStringStore(const CWideStringStore &other);
    ~CWideStringStore() override;
    unsigned int GetStorageSize() const override;
    StorageType GetType() const override { return ST_WSTRING; }
    CAbstractStorageType *GetCopy() override;
    unsigned int GetSize() const override;
    void Write(CArchive &ar) const override;
    long Read(CArchive &ar) override;
    operator int() const override;
    operator long() const override;
    operator const wchar_t *() override;

    wchar_t *m_szValue = nullptr;
};

/* CPropertyBag - map from property id to one owned value.
 * Invariants: at most one value per id; each value's m_nIndex is its key. */
class CPropertyBag {
public:
    using ElementMap = std::map<int, std::unique_ptr<CAbstractStorageType>>;

    explicit CPropertyBag(const char *szName);
    CPropertyBag(const CPropertyBag &other);
    CPropertyBag &operator=(const CPropertyBag &other);
    virtual ~CPropertyBag();

    bool Set(PropEnum property, const char *value);
    bool Set(PropEnum property, int value);
    bool Set(PropEnum property, unsigned int value);
    bool Set(PropEnum property, long value);
    bool Set(PropEnum property, const wchar_t *value);
    /* Set - put a ready-made store under its own id (taking ownership);
     * false for a null store. */
    bool Set(std::unique_ptr<CAbstractStorageType> value);
    /* Get - copy the value's 8-bit text (or szDefault when absent) into
     * szPropValue, at most propValueSize - 1 characters, always terminated;
     * true only when the property exists and the buffer is usable. */
    bool Get(PropEnum property, char *szPropValue, unsigned int propValueSize, const char *szDefault) const;
    /* Find - the value of the id, or null; the bag keeps it. */
    CAbstractStorageType *Find(PropEnum property) const { return FindIndex(property); }
    bool Remove(const PropEnum &property);
    unsigned int Count() const { return static_cast<unsigned int>(m_Elements.size()); }
    int Version() const { return m_nVersion; }
    const char *Identifier() const { return m_szName.c_str(); }
    /* the values in ascending order of id */
    const ElementMap &Elements() const { return m_Elements; }

    friend CArchive &operator<<(CArchive &ar, const CPropertyBag &bag);
    friend CArchive &operator>>(CArchive &ar, CPropertyBag &bag);

private:
    CAbstractStorageType *FindIndex(unsigned long property) const;
    void Cleanup();

    ElementMap m_Elements;
    std::string m_szName;
    int32_t m_nVersion;
};

/* xtoa - value in radix into buf (sign when is_neg); returns buf. */
char *xtoa(unsigned long val, char *buf, unsigned radix, int is_neg);
/* itoa - int to text; a sign only in radix 10. */
char *itoa(int val, char *buf, int radix);
/* ltoa - 32-bit long to text; a sign only in radix 10. */
char *ltoa(long val, char *buf, int radix);
/* ultoa - unsigned 32-bit long to text, never a sign. */
char *ultoa(unsigned long val, char *buf, int radix);

}  // namespace evrep

#endif
