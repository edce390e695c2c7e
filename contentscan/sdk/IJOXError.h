/* IJOXError - the error object that travels through the component model.
 *
 * Callers pass one in; the callee clears and sets it.  It is not a
 * component (no reference counting).  The dispatch order below is binary
 * contract across shared objects.
 * Level: 0 no error, 1 the surrounding work goes on, 2 the operation stops. */
#ifndef JOX_IJOXERROR_H
#define JOX_IJOXERROR_H

namespace joxsdk {

class IJOXError {
public:
    enum level { JOXERR_NONE = 0, JOXERR_WARNING = 1, JOXERR_ERROR = 2, JOXERR_FATAL = 3 };

    virtual ~IJOXError() = default;
    virtual bool IsError() = 0;
    virtual void Set(unsigned long id, const wchar_t *context, const wchar_t *description, level lvl) = 0;
    virtual void Clear() = 0;
    virtual unsigned long GetID() = 0;
    virtual level GetLevel() = 0;
    virtual const wchar_t *GetContext() = 0;
    virtual const wchar_t *GetDescription() = 0;
    virtual void SetAttribute(const wchar_t *name, const wchar_t *value) = 0;
    virtual const wchar_t *GetAttribute(const wchar_t *name) = 0;
    virtual const wchar_t *GetAttribute(unsigned int index) = 0;
    virtual const wchar_t *FindFirstAttributeName(unsigned int &position) = 0;
    virtual const wchar_t *FindNextAttributeName(unsigned int &position) = 0;
    virtual const wchar_t *FindFirstAttributeData() = 0;
    virtual const wchar_t *FindNextAttributeData() = 0;
};

}  // namespace joxsdk

#endif
