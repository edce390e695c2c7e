/* XMLLoading - receiver of one scan-policy section as SAX-style callbacks.
 *
 * NewObject answers the loader that takes the element's children (null:
 * they are ignored).  Loaders are destroyed through their concrete class,
 * never through this interface.  The dispatch order is binary contract.
 * Attributes arrive as the Xerces-C SAX attribute list (16-bit XMLCh);
 * JOXXMLText.h converts at that boundary. */
#ifndef JOX_XMLLOADING_H
#define JOX_XMLLOADING_H

#include <xercesc/util/XercesDefs.hpp>

XERCES_CPP_NAMESPACE_BEGIN
class AttributeList;
XERCES_CPP_NAMESPACE_END

namespace joxsdk {

class XMLLoading {
public:
    virtual XMLLoading *NewObject(const wchar_t *element,
                                  XERCES_CPP_NAMESPACE::AttributeList &attributes) = 0;
    virtual void EndObject() = 0;
    virtual void Characters(const wchar_t *text, int length) = 0;
    virtual void Spaces(const wchar_t *text, int length) = 0;

protected:
    ~XMLLoading() = default;
};

}  // namespace joxsdk

#endif
