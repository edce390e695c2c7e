#include <gtest/gtest.h>
#include "dududid/unmime.h"
#include "Reporter.h"
#include "zozu/logging.h"
AbstractReporter *Reporter::makeInstance() { return nullptr; }
void RVSendLog(EVENT_T, const char *, ...) {}
TEST(Dududid, Builds) {}
