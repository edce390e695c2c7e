/* IJOXHeaderString - a text holder that keeps one value in 8-bit and wide form.
 *
 * Stand-in for the platform's text library (libmorphtext).  A value set as
 * 8-bit text keeps those bytes as its 8-bit form; its wide form is the text
 * decoded: RFC 2047 encoded words ("=?charset?B|Q?...?=") are decoded through
 * iconv, every other byte is widened to the code point of the same value.  A
 * value set as wide text keeps those characters as its wide form; its 8-bit
 * form keeps code points below 256 and writes "?" for every other one.
 * Both getters always return a terminated text, never null.
 *
 * Refuses: nothing; null texts store the empty value.  A holder belongs to one
 * thread at a time. */
#ifndef MORPHTEXT_IJOXHEADERSTRING_H
#define MORPHTEXT_IJOXHEADERSTRING_H

#include <cstddef>
#include <string>

class IJOXHeaderString {
public:
    IJOXHeaderString();
    IJOXHeaderString(const IJOXHeaderString &other);
    IJOXHeaderString &operator=(const IJOXHeaderString &other);
    virtual ~IJOXHeaderString();

    /* SetValue - store 8-bit text (decoding encoded words for the wide form). */
    void SetValue(const char *text);
    /* SetValue - store wide text. */
    void SetValue(const wchar_t *text);
    /* GetAnsiValue - the 8-bit form; empty text for an empty holder. */
    const char *GetAnsiValue() const;
    /* GetWideValue - the wide form; empty text for an empty holder. */
    const wchar_t *GetWideValue() const;

private:
    std::string m_ansi;
    std::wstring m_wide;
};

/* InitialiseWideCODECLibrary - prepare the library; may be called repeatedly.
 * The flags are kept for the caller; this stand-in decodes the same way
 * whatever they hold. */
void InitialiseWideCODECLibrary(unsigned int flags);
/* ShutdownWideCODECLibrary - release what initialisation took; may be called
 * repeatedly and without a matching initialisation. */
void ShutdownWideCODECLibrary();

#endif
