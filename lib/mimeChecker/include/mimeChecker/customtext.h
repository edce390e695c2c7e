/* customtext - the notice placeholders of the MIME checker: the same filler
 * as the scanning layer's own replacement messages (the message-cleaning
 * library's get_Custom_Text_Msg), so both fill a template alike: %c the
 * charset, %f and %l the file name, %s the scanning agent, %v the virus
 * name, every value HTML-escaped, at most 3072 characters, malloc'ed. */
#ifndef MIMECHECKER_CUSTOMTEXT_H
#define MIMECHECKER_CUSTOMTEXT_H

#include "dududid/textmsg.h"

namespace CVREX {

using dududid::get_Custom_Text_Msg;
using dududid::MaxCustomText;

}  // namespace CVREX

#endif
