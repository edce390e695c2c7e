/* CMutableString - one text held narrow or wide, the other width on demand.
 *
 * The form that was set is authoritative; the other buffer is a cache
 * rebuilt by each get of that width.  Widening and narrowing are Latin-1:
 * a character above U+00FF narrows to "?" and sets the loss flag.
 * Also: AnsiStringToWString, WStringToAnsiString and strlower. */
#ifndef JOX_CMUTABLESTRING_H
#define JOX_CMUTABLESTRING_H

#include <string>

namespace joxsdk {

class CMutableString {
public:
    enum InitFrom { INIT_ANSI = 0, INIT_WIDE = 1, INIT_NONE = 2 };

    CMutableString();
    explicit CMutableString(const char *text);
    explicit CMutableString(const wchar_t *text);
    CMutableString(const CMutableString &other);
    CMutableString &operator=(const CMutableString &other);
    virtual ~CMutableString();

    virtual unsigned int GetLength() const;
    virtual bool IsConversionLoss();
    virtual bool ContainsUnicode();
    virtual const char *GetAnsiValue();
    virtual const wchar_t *GetWideValue();
    virtual void ClearValue();
    virtual void SetValue(const char *text);
    virtual void SetValue(const char *text, unsigned int length);
    virtual void SetValue(const wchar_t *text);
    virtual void SetValue(const wchar_t *text, unsigned int length);
    virtual void SetAnsiValue(const char *text);
    virtual void SetAnsiValue(const char *text, unsigned int length);
    virtual void SetWideValue(const wchar_t *text);
    virtual void SetWideValue(const wchar_t *text, unsigned int length);
    virtual const wchar_t *Get_TValue();

    /* AmendWideValue - replace the cached wide form only. */
    void AmendWideValue(const wchar_t *text);

protected:
    InitFrom m_state = INIT_NONE;
    std::string m_strAnsi;
    std::wstring m_strWide;
    bool m_bConversionLoss = false;
    unsigned int m_nLength = 0;
};

/* AnsiStringToWString - widen indexes [0, min(n, in.size())) into out. */
void AnsiStringToWString(const std::string &in, std::wstring &out, unsigned int n);
/* WStringToAnsiString - narrow the same range; loss set when a "?" was put. */
void WStringToAnsiString(const std::wstring &in, std::string &out, unsigned int n, bool &loss);
/* strlower - lower-case a narrow text in place. */
void strlower(char *text);

}  // namespace joxsdk

#endif
