/* MIMEProtocolJapanese - Shift-JIS, JIS, ISO-2022-JP and EUC-JP bodies, and
 * the one Shift-JIS table they all end in.
 *
 * The table is code page 932 less the duplicate codes (see
 * gen_sjis_table.py), built on first use and kept while anyone holds a
 * reference (every message object and Japanese protocol does).
 * Promises: the whole text is decoded: a byte pair with no character and a
 * lead byte at the end become U+FFFD and decoding goes on (the byte after
 * an unmapped lead byte is read again, as a character of its own); NUL bytes
 * are characters.  Lengths are explicit.
 * Refuses: in strict mode (used to tell whether an unlabelled text is
 * Shift-JIS at all) the first such pair fails the conversion. */
#ifndef MIMECHARSET_MIMEPROTOCOLJAPANESE_H
#define MIMECHARSET_MIMEPROTOCOLJAPANESE_H

#include <cstdint>
#include <string>

#include "MIMEProtocol.h"

namespace mimecharset {

/* SJISTable - the Shift-JIS to Unicode lookup; one instance at most. */
class SJISTable {
public:
    SJISTable() = default;
    SJISTable(const SJISTable &) = delete;
    SJISTable &operator=(const SJISTable &) = delete;
    virtual ~SJISTable();
    /* BuildLookupTables - fill the single- and double-byte tables. */
    virtual void BuildLookupTables();

    /* ConstructTable, DeleteTable - take and release a reference. */
    static void ConstructTable();
    static void DeleteTable();
    /* CreateWide - convert with a reference held for the call. */
    static bool CreateWide(const char *text, size_t n, std::wstring &out, bool strict);
    /* Instance, RefCount, BuildCount - for tests of the lifetime. */
    static SJISTable *Instance() { return m_Table; }
    static long RefCount() { return m_TableRefCount; }
    unsigned BuildCount() const { return m_builds; }

    bool IsSingleByte(const char &b) const;
    wchar_t MapSingleByte(const char &b) const;
    /* MapDualByte - the character of a pair; 0 when it has none. */
    wchar_t MapDualByte(const char &lead, const char &trail) const;
    /* CreateSJISToWide - n bytes to wide text (see the file comment). */
    bool CreateSJISToWide(const char *text, size_t n, std::wstring &out, bool strict);
    /* PairCount - the number of double-byte codes held. */
    unsigned PairCount() const;

private:
    void BuildSingleByteLookup();

    bool m_built = false;
    unsigned m_builds = 0;
    wchar_t m_single[256] = {};
    bool m_hasSingle[256] = {};
    uint16_t m_double[128][256] = {};  // [lead - 0x80][trail]; 0: no character
    static SJISTable *m_Table;
    static long m_TableRefCount;
};

/* The table's interface for the rest of the plug-in. */
void ConstructSJISTable();
void DestroySJISTable();
/* CreateSJISToWide, CreateJISToWide, CreateEUCToWide - n bytes to wide
 * text; false when the conversion failed (EUC-JP ending inside a
 * character, memory, or a strict Shift-JIS mismatch). */
bool CreateSJISToWide(const char *text, size_t n, std::wstring &out, bool strict = false);
bool CreateJISToWide(const char *text, size_t n, std::wstring &out);
bool CreateEUCToWide(const char *text, size_t n, std::wstring &out);

/* CMIMEProtocolSJIS - bodies labelled shift_jis. */
class CMIMEProtocolSJIS : public CMIMEProtocol {
public:
    CMIMEProtocolSJIS();
    ~CMIMEProtocolSJIS() override;
    unsigned Size() override;
    bool CanDecodeUnicode() override;
    bool CanDecodeASCII() override;
    const wchar_t *DecodeBodyUnicode() override;
    const char *DecodeBodyASCII() override;
    void Clear() override;
    virtual bool CanSupportSJIS();
    virtual bool TestSJIS();

protected:
    /* DecodeWith - decode the body once with fn, or throw. */
    const wchar_t *DecodeWith(bool (*fn)(const char *, size_t, std::wstring &));

    std::wstring m_decoded;
    bool m_haveDecoded = false;
};

/* CMIMEProtocolJIS - bodies labelled jis. */
class CMIMEProtocolJIS : public CMIMEProtocolSJIS {
public:
    bool CanDecodeUnicode() override;
    const wchar_t *DecodeBodyUnicode() override;
    virtual bool TestJIS();
    virtual bool CanSupportJIS();
};

/* CMIMEProtocolISO2022jp - bodies labelled iso-2022-jp. */
class CMIMEProtocolISO2022jp : public CMIMEProtocolJIS {
public:
    bool CanDecodeUnicode() override;
    bool TestISO2022();
};

/* CMIMEProtocolEUC - bodies labelled euc-jp. */
class CMIMEProtocolEUC : public CMIMEProtocolSJIS {
public:
    bool CanDecodeUnicode() override;
    const wchar_t *DecodeBodyUnicode() override;
    const char *DecodeBodyASCII() override;
    virtual bool CanSupportEUC();
    virtual bool TestEUCJP();
};

}  // namespace mimecharset

#endif
