// What a program that links the message-cleaning library supplies: the
// reporter factory and the logging hook (silent here).
#include "Reporter.h"
#include "zozu/logging.h"

using evrep::AbstractReporter;
using evrep::Reporter;

AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}
void zozu::RVSendLog(EVENT_T, const char *, ...) {}
