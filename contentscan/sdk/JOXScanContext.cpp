/* JOXScanContext - scope of one pushed scan context. */
#include "JOXScanContext.h"

#include "IJOXScanPolicy.h"

namespace joxsdk {

/* JOXScanContext - push when a type is given. */
JOXScanContext::JOXScanContext(IJOXScanPolicy &policy, const char *type, const wchar_t *name, int index)
{
    if (type != nullptr && type[0] != '\0') {
        policy.PushScanContext(type, name, index);
        m_pPolicy = &policy;
    }
}

/* ~JOXScanContext - pop what was pushed. */
JOXScanContext::~JOXScanContext()
{
    if (m_pPolicy != nullptr)
        m_pPolicy->PopScanContext();
}

}  // namespace joxsdk
