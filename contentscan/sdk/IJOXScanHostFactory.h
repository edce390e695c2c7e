/* IJOXScanHostFactory - chooses the format object that represents a stream.
 * The answered host belongs to the caller (one reference).  Not a component.
 * The dispatch order is binary contract. */
#ifndef JOX_IJOXSCANHOSTFACTORY_H
#define JOX_IJOXSCANHOSTFACTORY_H

#include "IJOXError.h"
#include "IJOXScanHost.h"

namespace joxsdk {

class IJOXScanHostFactory {
public:
    virtual ~IJOXScanHostFactory() = default;
    virtual IJOXScanHost *DelegateToScanHost(IJOXStreamTransport &stream, IJOXError &error,
                                             const char *componentType) = 0;
};

}  // namespace joxsdk

#endif
