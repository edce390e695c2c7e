/* IJOXScanPolContextElement - one node of a policy's scan-context tree
 * (the part being scanned: its type, index and name).  Not a component:
 * nodes belong to the policy's tree.  The dispatch order is binary contract. */
#ifndef JOX_IJOXSCANPOLCONTEXTELEMENT_H
#define JOX_IJOXSCANPOLCONTEXTELEMENT_H

namespace joxsdk {

class IJOXScanPolContextElement {
public:
    virtual ~IJOXScanPolContextElement() = default;
    virtual int GetComponentIndex() = 0;
    virtual const char *GetComponentType() = 0;
    virtual const wchar_t *GetComponentName() = 0;
    virtual void GetScanContextString(wchar_t *buffer, int size, wchar_t levelSeparator,
                                      wchar_t nameSeparator) = 0;
    virtual IJOXScanPolContextElement *GetParent() = 0;
    virtual IJOXScanPolContextElement *GetFirstChild(long &position) = 0;
    virtual IJOXScanPolContextElement *GetNextChild(long &position) = 0;
    virtual bool CheckInContext(const char *pattern, bool searchAncestors) = 0;
};

}  // namespace joxsdk

#endif
