/* DebugTrace - the scanning layer's debug trace hook.  Traces are not kept:
 * the hook exists so that trace points cost a call and nothing more. */
#include "zozu/logging.h"

namespace zozu {

void impDebugSendLogNoop(const char *, ...) {}

}  // namespace zozu
