/* Prototypes - creating rules by element name through the registry.
 * Any unit that creates rules from XML goes through here, which also
 * keeps the prototypes linked in. */
#ifndef CFENGINE_PROTOTYPES_H
#define CFENGINE_PROTOTYPES_H

#include "RuleTree.h"

namespace cfengine {

/* CreateRule - a clone of the prototype registered under the element. */
cs_Rule *CreateRule(const wchar_t *element);

}  // namespace cfengine

#endif
