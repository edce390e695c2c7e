/* JOXScanContext - pushes a scan context on a policy for the life of a
 * block and pops it on every way out.  An empty or null type pushes (and
 * later pops) nothing.  The policy is not owned and must outlive the scope. */
#ifndef JOX_SCANCONTEXT_H
#define JOX_SCANCONTEXT_H

namespace joxsdk {

class IJOXScanPolicy;

class JOXScanContext {
public:
    JOXScanContext(IJOXScanPolicy &policy, const char *type, const wchar_t *name, int index);
    virtual ~JOXScanContext();
    JOXScanContext(const JOXScanContext &) = delete;
    JOXScanContext &operator=(const JOXScanContext &) = delete;
    JOXScanContext(JOXScanContext &&) = delete;
    JOXScanContext &operator=(JOXScanContext &&) = delete;

private:
    IJOXScanPolicy *m_pPolicy = nullptr;
};

}  // namespace joxsdk

#endif
