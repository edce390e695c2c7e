// Without libquenda.so the daemon cannot scan: pre-init says why and ends
// the process with status 1.
#include "occs_support.h"
#include "zozu/occs.h"

TEST(OccsNoEngine, MissingLibraryEndsTheProgram)
{
    open_test_log();
    Rules rules({"dat-file-dir /nowhere"});
    EXPECT_EXIT(zozu::ZozuPreInit(rules.list()), ::testing::ExitedWithCode(1), "Failed to find libquenda.so");
}
