// Scanning settings readers: defaults, conversions, malformed rules and
// their configuration errors.
#include <climits>
#include <cstdlib>
#include <functional>

#include "occs_support.h"
#include "zozu/occs_cfg.h"

using namespace zozu;

namespace {

using IntReader = int (*)(CServiceContext *, CConnectionContext *, cfgrec *, int *);
using UnsignedReader = int (*)(CServiceContext *, CConnectionContext *, cfgrec *, unsigned *);

// One table row: the reader under test, the single rule line it sees, the return code and stored
// value it must give, and a fragment of what it must log. An empty line means the list holds only
// an unrelated rule, so the reader finds a list without its keyword.
struct IntCase {
    IntReader reader;
    std::string line;  // empty: no rule
    // result is 0 or -1. Some rows return 0 yet still log, as "scan-files all standard" does: it
    // gives 2 and logs " using first entry.".
    int result, value;
    std::string logged;  // a fragment of the configuration error, or ""
};

class OccsCfg : public ::testing::Test {
protected:
    void SetUp() override { open_test_log(); }
};

// Each reader is run against one rule. The rows cover its default when the keyword is absent
// (agent-type -1, content-failunsafe 1, badcontent-handling 1, scan-files 1, avengine-abort-count
// 1000), case-sensitive words ("LOCAL" is refused), and extra or missing arguments. Those are
// fatal for some readers and tolerated with a logged note for others.
TEST_F(OccsCfg, WordSettings)
{
    // "avengine-abort-count 99999999999" still returns 0 but stores INT_MAX and logs "out of
    // range". "-3" is taken as it stands, and a non-number keeps 1000 and returns -1.
    const IntCase cases[] = {
        {ZozuCfg_agent_type, "", 0, -1, ""},
        {ZozuCfg_agent_type, "agent-type local", 0, 0, ""},
        {ZozuCfg_agent_type, "agent-type cvp", 0, 1, ""},
        {ZozuCfg_agent_type, "agent-type LOCAL", -1, -1,
         "cfgerr: illegal agent-type, line 1;  content scanning disabled."},
        {ZozuCfg_agent_type, "agent-type local cvp", -1, -1, "must have one and only one argument, line 1"},
        {ZozuCfg_content_failunsafe, "", 0, 1, ""},
        {ZozuCfg_content_failunsafe, "content-failunsafe on", 0, 0, ""},
        {ZozuCfg_content_failunsafe, "content-failunsafe off", 0, 1, ""},
        {ZozuCfg_content_failunsafe, "content-failunsafe", -1, 1, " failunsafe set to OFF."},
        {ZozuCfg_badcontent_handling, "", 0, 1, ""},
        {ZozuCfg_badcontent_handling, "badcontent-handling repair", 0, 0, ""},
        {ZozuCfg_badcontent_handling, "badcontent-handling reject", 0, 1, ""},
        {ZozuCfg_badcontent_handling, "badcontent-handling mend", 0, 1,
         "cfgerr: illegal badcontent-handling, line 1; Content Scanner using reject bad content mode by "
         "default."},
        {ZozuCfg_badcontent_handling, "badcontent-handling", -1, 1, "only one argument"},
        {ZozuCfg_scan_files, "", 0, 1, ""},
        {ZozuCfg_scan_files, "scan-files standard", 0, 0, ""},
        {ZozuCfg_scan_files, "scan-files all standard", 0, 2, " using first entry."},
        {ZozuCfg_scan_files, "scan-files", 0, 1, " assuming standard mode with compressed file scanning."},
        {ZozuCfg_scan_files, "scan-files most", 0, 1, ""},
        {ZozuCfg_heuristics_level, "scan-heuristics both", 0, 3, ""},
        {ZozuCfg_heuristics_level, "scan-heuristics program macro", 0, 2, " using first entry."},
        {ZozuCfg_heuristics_level, "scan-heuristics", 0, 0, " turning off heuristics."},
        {ZozuCfg_kill_attach, "strip-attachments yes", 0, 1, ""},
        {ZozuCfg_kill_attach, "strip-attachments on off", -1, 0, "may only be on or off"},
        {ZozuCfg_use_alternate, "attachment-message ALTERNATE", 0, 1, ""},
        {ZozuCfg_use_alternate, "attachment-message replace", 0, 0, ""},
        {ZozuCfg_use_alternate, "attachment-message on", -1, 0, "attachment-message"},
        {ZozuCfg_use_alternate, "attachment-message", -1, 0, "attachment-message"},
        {ZozuCfg_AV_Engine_Abort_Count, "", 0, 1000, ""},
        {ZozuCfg_AV_Engine_Abort_Count, "avengine-abort-count -3", 0, -3, ""},
        {ZozuCfg_AV_Engine_Abort_Count, "avengine-abort-count 99999999999", 0, INT_MAX, "out of range"},
        {ZozuCfg_AV_Engine_Abort_Count, "avengine-abort-count often", -1, 1000, "often"},
        {ZozuCfg_AV_Engine_Abort_Count, "avengine-abort-count", -1, 1000, "avengine-abort-count"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The list is never empty here: a missing keyword is tested with "other-key x", while a
        // null list is a separate case checked further down.
        Rules rules(c.line.empty() ? std::vector<std::string>{"other-key x"}
                                   : std::vector<std::string>{c.line});
        // 12345 matches no expected value, so every row proves that the reader wrote *value, even
        // when it fails (e.g. "agent-type LOCAL" gives -1 and stores -1).
        int value = 12345, result = 0;
        std::string log = Logged([&] { result = c.reader(nullptr, nullptr, rules.list(), &value); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(value, c.value);
        // An empty fragment demands that nothing at all was logged; otherwise only a substring
        // match is required.
        if (c.logged.empty())
            EXPECT_EQ(log, "");
        else
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // A null list keeps the default and says so with -1.
        int def = 12345;
        EXPECT_EQ(c.reader(nullptr, nullptr, nullptr, &def), -1);
    }
}

// For the unsigned readers, max-attachment-size and max-scan-mem are given in units of 1024: "10"
// stores 10240 and the max-scan-mem default 51200 is 50 * 1024. An oversized number clamps to
// (UINT_MAX / 1024) * 1024, the largest multiple of 1024 that fits. "-1" stores 0 but still
// returns 0.
TEST_F(OccsCfg, SizesAndCounts)
{
    struct Case {
        UnsignedReader reader;
        std::string line;
        int result;
        unsigned value;
        std::string logged;
    } cases[] = {
        {ZozuCfg_max_attach_sz, "", 0, 0, ""},
        {ZozuCfg_max_attach_sz, "max-attachment-size 10", 0, 10240, ""},
        {ZozuCfg_max_attach_sz, "max-attachment-size", -1, 0,
         "must be zero or positive integer, line 1;  attribute set to zero."},
        {ZozuCfg_max_attach_sz, "max-attachment-size 10k", -1, 0, "10k"},
        {ZozuCfg_max_attach_sz, "max-attachment-size -1", 0, 0, "out of range"},
        {ZozuCfg_max_attach_sz, "max-attachment-size 99999999999", 0, (UINT_MAX / 1024) * 1024,
         "out of range"},
        {ZozuCfg_max_attach_count, "max-attachment-count 7", 0, 7, ""},
        {ZozuCfg_max_scan_mem, "", 0, 51200, ""},
        {ZozuCfg_max_scan_mem, "max-scan-mem 100", 0, 102400, ""},
        {ZozuCfg_max_scan_mem, "max-scan-mem", -1, 51200, "attribute set to 50"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Rules rules(c.line.empty() ? std::vector<std::string>{"other-key x"}
                                   : std::vector<std::string>{c.line});
        // 777 matches no expected value, so each row shows that the reader overwrote it.
        unsigned value = 777;
        int result = 0;
        std::string log = Logged([&] { result = c.reader(nullptr, nullptr, rules.list(), &value); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(value, c.value);
        if (c.logged.empty())
            EXPECT_EQ(log, "");
        else
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

TEST_F(OccsCfg, TextsListsAndFtpChecks)
{
    // One list is shared by every reader below, so each reader must skip the rules that are not
    // its own.
    Rules rules({"tmp-directory /var/tmp/scan extra", "tmp-directory /second", "scanning-agent",
                 "strip-attachment-names a.exe b.com", "strip-attachment-types",
                 "content-ftpchk retr bogus"});
    char *text = nullptr;
    // Two tmp-directory rules and an extra argument still return 0; only the first rule's first
    // argument is used.
    EXPECT_EQ(ZozuCfg_tmp_dir(nullptr, nullptr, rules.list(), &text), 0);
    EXPECT_STREQ(text, "/var/tmp/scan");  // the first rule and its first argument
    free(text);
    struct Default {
        int (*reader)(CServiceContext *, CConnectionContext *, cfgrec *, char **);
        const char *value;
    } defaults[] = {{ZozuCfg_dat_file_dir, "/usr/local/etc/dat"},
                    {ZozuCfg_message_file_dir, "/usr/local/etc/dat"},
                    {ZozuCfg_allowLockedCab, "no"},
                    {ZozuCfg_useEngineApplicationParam, "yes"},
                    {ZozuCfg_dumpMailToTmp, "no"},
                    {ZozuCfg_quarantine_dir, nullptr},
                    {ZozuCfg_scanning_agent, nullptr}};
    for (const auto &d : defaults) {
        // A non-null dummy pointer shows that the reader always stores its result: the default
        // text, or nullptr when there is none.
        text = reinterpret_cast<char *>(1);
        EXPECT_EQ(d.reader(nullptr, nullptr, rules.list(), &text), 0);
        if (d.value)
            EXPECT_STREQ(text, d.value);
        else
            EXPECT_EQ(text, nullptr);
        free(text);
        // With a null list the reader returns -1 and leaves text null, so the next round's free is
        // of nullptr.
        EXPECT_EQ(d.reader(nullptr, nullptr, nullptr, &text), -1);
        EXPECT_EQ(text, nullptr);
    }
    cfgrec *list = nullptr;
    EXPECT_EQ(ZozuCfg_attach_denied_names(nullptr, nullptr, rules.list(), &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->argc, 2);
    // A strip-attachment-types rule with no arguments returns -1 and yields no list.
    EXPECT_EQ(ZozuCfg_attach_denied_extensions(nullptr, nullptr, rules.list(), &list), -1);
    EXPECT_EQ(list, nullptr);

    int stor = 0, retr = 0;
    // "retr bogus" returns 0: the unknown word is passed over, stor is left at -1 and retr at 0.
    EXPECT_EQ(ZozuCfg_content_ftpchk(nullptr, nullptr, rules.list(), &stor, &retr), 0);
    EXPECT_EQ(stor, -1);
    EXPECT_EQ(retr, 0);
    // With neither stor nor retr present, the reader returns -1 and logs the line number.
    Rules neither({"content-ftpchk put get"});
    std::string log = Logged(
        [&] { EXPECT_EQ(ZozuCfg_content_ftpchk(nullptr, nullptr, neither.list(), &stor, &retr), -1); });
    EXPECT_NE(log.find("content-ftpchk may only indicate stor and/or retr, line 1"), std::string::npos)
        << log;
}

}  // namespace
