// Standard configuration, reload and reference counting, and the service
// bindings, over fixture tables in a private installation directory.
#include "ConfigNumber.h"
#include "FWExceptions.h"
#include "ProxyCommon.h"
#include "getlocation.h"
#include "zod_core_events.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using evrep::DebugMode;
using evrep::DetailMode;
using evrep::ErrorMode;
using enum evrep::Reason;

using zod::CfgIOThreads;
using zod::ConfigNumber;
using zod::ConfigNumberError;
using zod::DefaultTimeout;
using zod::FWExceptionLogSink;
using zod::FWExceptionLogSinkFn;
using zod::MaxPermThreads;
using zod::MaxThreads;
using zod::ParseConfigNumber;
using zod::Policy;
using zod::ProxyCommon;
using zod::ProxyConfig;
using zod::Rule;
using zod::ServiceType;
using zod::SVC_TCP;
using zod::ZOD_ConfigException;

namespace fs = std::filesystem;

namespace {

// Every line the exception log sink writes during a test, in order; each SetUp clears it, so a
// case's checks count only the lines of that case.
std::vector<std::string> g_logged;
// Installed as FWExceptionLogSink by SetUp; it drops the priority and keeps the text, which the
// tests compare whole against the expected "ErrCode: ... LineNo: ..." form.
void capture(int, const char *line)
{
    g_logged.emplace_back(line);
}

/* webrelay_rules - each line of rules as a rule of the "webrelay" proxy. */
std::string webrelay_rules(const std::string &rules)
{
    // Splits on '\n' and prefixes each piece. For example "timeout 30\nconnect-timeout 0" gives
    // "webrelay: timeout 30\nwebrelay: connect-timeout 0\n". A trailing newline adds no empty
    // rule, because start then equals the size and the loop ends. Empty input gives an empty
    // table.
    std::string table;
    size_t start = 0;
    while (start < rules.size()) {
        size_t nl = rules.find('\n', start);
        // The last piece has no newline of its own; taking the rest of the text keeps it, and
        // setting start to size + 1 ends the loop.
        if (nl == std::string::npos)
            nl = rules.size();
        table += "webrelay: " + rules.substr(start, nl - start) + "\n";
        start = nl + 1;
    }
    return table;
}

/* TestProxy - a process object whose start-up hook the test chooses. */
class TestProxy : public ProxyCommon {
public:
    // Defaults to success so that ConfigureProxy goes on past the start-up hook;
    // StartUpHookDecides replaces it with one that returns 1 and one that throws.
    std::function<int()> init = [] { return 0; };
    int ProxyInit() override { return init(); }
};

// Gives each test a private installation directory holding one zazazed-table, known starting
// values for the globals that configuration changes, and a capturing log sink. The table-driven
// tests call SetUp again at the top of each case without TearDown in between, so every step here
// has to be repeatable.
class ConfigFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The directory name carries the process id, so separate test processes running at once do
        // not share a table. Repeated SetUp calls reuse the same path, and create_directories
        // accepts a directory that already exists.
        root = fs::temp_directory_path() / ("zod_core_config_" + std::to_string(getpid()));
        fs::create_directories(root / "usr/local/etc");
        // Configuration looks for the table below TARVENS, so pointing it at root makes write()
        // the only source of rules.
        setenv("TARVENS", root.c_str(), 1);
        logclient::reset_location_for_tests();
        // ConfigureProxy overwrites these globals, and later expectations depend on the starting
        // values. For example "timeout 0" expects 7200 (DefaultTimeout), and "max-connections 0"
        // expects 32 and 4 to stay.
        MaxThreads = 32;
        MaxPermThreads = 4;
        DefaultTimeout = 7200;
        CfgIOThreads = 0;
        ServiceType = SVC_TCP;
        g_logged.clear();
        // SetUp runs more than once per test. Without this guard the second call would save
        // capture itself, and TearDown would then leave capture installed instead of the sink that
        // was there before the test.
        if (FWExceptionLogSink != capture)
            savedSink = FWExceptionLogSink;
        FWExceptionLogSink = capture;
        clear_events();
    }
    void TearDown() override
    {
        FWExceptionLogSink = savedSink;
        // Cases set ErrorMode and DetailMode after SetUp, and SetUp does not reset them, so
        // TearDown is the only place they go back to zero.
        ErrorMode = DetailMode = 0;
        fs::remove_all(root);
        unsetenv("TARVENS");
        logclient::reset_location_for_tests();
    }
    void write(const std::string &text)
    {
        // Replaces the whole table at every call, so a later write in the same test (reload, next
        // case) fully replaces the earlier rules. Binary mode keeps the newlines exactly as given.
        std::ofstream(root / "usr/local/etc/zazazed-table", std::ios::binary) << text;
    }
    /* proxy - a process object named webrelay. */
    std::unique_ptr<TestProxy> proxy()
    {
        // A fresh object for each case. The name must be set before ConfigureProxy, because only
        // rules prefixed "webrelay:" belong to it (PolicySectionsLoadedOnce and
        // BadValuesStopStartUp show other prefixes being kept apart).
        auto p = std::make_unique<TestProxy>();
        p->ProxyName = "webrelay";
        return p;
    }
    /* bindings - the bindings as "a.b.c.d:port" texts. */
    static std::vector<std::string> bindings()
    {
        std::vector<std::string> out;
        // The bindings list is static on ProxyCommon and shared by all process objects. Ports are
        // stored in network order, hence ntohs.
        for (sockaddr_in *b : *ProxyCommon::GetSvcBindings())
            out.push_back(std::string(inet_ntoa(b->sin_addr)) + ":" + std::to_string(ntohs(b->sin_port)));
        return out;
    }
    fs::path root;
    FWExceptionLogSinkFn savedSink = nullptr;
};

// Zero for timeout falls back to DefaultTimeout (7200), and an unset connect-timeout follows
// timeout. Zero for idle-timeout gives 600. With no source-cache-size rule the cache has 512
// entries and its table is allocated.
TEST_F(ConfigFixture, DefaultsAndConversions)
{
    write("webrelay: bind-port 8080\n"
          "webrelay: timeout 0\n"
          "webrelay: idle-timeout 0\n"
          "webrelay: memory-limit 4096\n"
          "webrelay: proxy-refresh-rate 3\n"
          "webrelay: tmp-directory /var/tmp/x\n"
          "webrelay: iothread-count 2\n");
    auto p = proxy();
    ASSERT_EQ(p->ConfigureProxy(), 0);
    EXPECT_EQ(p->ProxyTimeout, 7200);
    EXPECT_EQ(p->ProxyConnectTimeout, 7200);
    EXPECT_EQ(p->ProxyIdleTimeout, 600);
    EXPECT_EQ(ProxyCommon::GetProxyMemoryLimit(), 4096);
    EXPECT_EQ(ProxyCommon::GetProxyRefreshRate(), 3);
    EXPECT_EQ(ProxyCommon::GetProxyTmpDirectory(), "/var/tmp/x");
    EXPECT_EQ(CfgIOThreads, 2);
    EXPECT_FALSE(ProxyCommon::GetProxyHostName().empty());
    EXPECT_EQ(ProxyCommon::MasterConfig->GetSrcCacheSize(), 512u);
    EXPECT_NE(ProxyCommon::MasterConfig->srcCacheTable, nullptr);
}

TEST_F(ConfigFixture, NumericSettingsTable)
{
    struct Case {
        std::string rules;
        std::function<void(TestProxy &)> check;
    };
    // Each case's rules follow a "bind-port 80" line because a table with no binding rule fails
    // start-up; see the "timeout 5" case of BindingsTable.
    const std::vector<Case> cases = {
        {"timeout 30\nconnect-timeout 0",
         [](TestProxy &p) {
             EXPECT_EQ(p.ProxyTimeout, 30);
             EXPECT_EQ(p.ProxyConnectTimeout, 30);
         }},
        {"timeout 0\nconnect-timeout 9",
         [](TestProxy &p) {
             EXPECT_EQ(p.ProxyTimeout, 7200);
             // An explicit connect-timeout is kept apart from timeout, while a zero timeout still
             // falls back to 7200.
             EXPECT_EQ(ProxyCommon::GetProxyConnectTimeout(), 9);
         }},
        {"max-connections 250", [](TestProxy &) { EXPECT_EQ(MaxThreads, 200); }},
        {"max-connections +7", [](TestProxy &) { EXPECT_EQ(MaxThreads, 7); }},
        {"timeout 30", [](TestProxy &) { EXPECT_EQ(ProxyCommon::GetProxyHeaderTimeout(), 30); }},
        {"header-timeout 5", [](TestProxy &) { EXPECT_EQ(ProxyCommon::GetProxyHeaderTimeout(), 5); }},
        {"header-timeout 3600", [](TestProxy &) { EXPECT_EQ(ProxyCommon::GetProxyHeaderTimeout(), 3600); }},
        {"max-connections 3",
         [](TestProxy &p) {
             // A connection limit below MaxPermThreads (4 from SetUp) also lowers MaxPermThreads,
             // here to 3.
             EXPECT_EQ(MaxThreads, 3);
             EXPECT_EQ(MaxPermThreads, 3);
             EXPECT_EQ(ProxyCommon::GetProxyConnectLimit(), 3);
             (void)p;
         }},
        {"max-connections 0",
         [](TestProxy &) {
             EXPECT_EQ(MaxThreads, 32);
             EXPECT_EQ(MaxPermThreads, 4);
         }},
        {"source-cache-size 20",
         [](TestProxy &) {
             // The size is rounded up to a power of two and the exponent is kept. 20 becomes 32 =
             // 2^5; 33 becomes 64 = 2^6; 1024 = 2^10 stays as given.
             EXPECT_EQ(ProxyCommon::MasterConfig->GetSrcCacheSize(), 32u);
             EXPECT_EQ(ProxyCommon::MasterConfig->GetSrcCacheBits(), 5);
         }},
        {"source-cache-size 33",
         [](TestProxy &) {
             EXPECT_EQ(ProxyCommon::MasterConfig->GetSrcCacheSize(), 64u);
             EXPECT_EQ(ProxyCommon::MasterConfig->GetSrcCacheBits(), 6);
         }},
        {"source-cache-size 1024",
         [](TestProxy &) {
             EXPECT_EQ(ProxyCommon::MasterConfig->GetSrcCacheSize(), 1024u);
             EXPECT_EQ(ProxyCommon::MasterConfig->GetSrcCacheBits(), 10);
         }},
    };
    for (const Case &c : cases) {
        // Resets globals, log and events for this case, while the test as a whole keeps one
        // fixture and one TearDown.
        SetUp();
        std::string table = "webrelay: bind-port 80\n" + webrelay_rules(c.rules);
        write(table);
        auto p = proxy();
        // The failing case's rules go into the message, because ASSERT stops the remaining cases.
        ASSERT_EQ(p->ConfigureProxy(), 0) << c.rules;
        SCOPED_TRACE(c.rules);
        c.check(*p);
    }
}

TEST_F(ConfigFixture, WrongValueCountsStopStartUp)
{
    struct Case {
        const char *rule;
        const char *logged;
    };
    const Case cases[] = {
        {"timeout 1 2", "ErrCode: 0xffffffff msg: 'timeout' needs argument LineNo: 00003"},
        {"connect-timeout", "ErrCode: 0xffffffff msg: 'connect-timeout' needs argument LineNo: 00003"},
        {"memory-limit", "ErrCode: 0xffffffff msg: 'memory limit' needs argument LineNo: 00003"},
        {"proxy-refresh-rate 1 2",
         "ErrCode: 0xffffffff msg: 'proxy-refresh-rate' needs argument LineNo: 00003"},
        {"idle-timeout", "ErrCode: 0xffffffff msg: 'idle-timeout' needs one argument LineNo: 00003"},
        {"tmp-directory a b", "ErrCode: 0xffffffff msg: 'tmp-directory' needs argument LineNo: 00003"},
        {"max-connections", "ErrCode: 0xffffffff msg: 'max-connections' needs an argument LineNo: 00003"},
        {"source-cache-size", "ErrCode: 0xffffffff msg: 'source-cache-size' needs an argument LineNo: 00003"},
        {"iothread-count", "ErrCode: 0xffffffff msg: 'iothread-count' needs an argument LineNo: 00003"},
        {"header-timeout", "ErrCode: 0xffffffff msg: 'header-timeout' needs one argument LineNo: 00003"},
        {"header-timeout 0", "ErrCode: 0xffffffff msg: 'header-timeout' value '0' is not a whole number from "
                             "1 to 3600 LineNo: 00003"},
        {"header-timeout 3601", "ErrCode: 0xffffffff msg: 'header-timeout' value '3601' is not a whole "
                                "number from 1 to 3600 LineNo: 00003"},
        {"header-timeout 30s", "ErrCode: 0xffffffff msg: 'header-timeout' value '30s' is not a whole number "
                               "from 1 to 3600 LineNo: 00003"},
        {"header-timeout -5", "ErrCode: 0xffffffff msg: 'header-timeout' value '-5' is not a whole number "
                              "from 1 to 3600 LineNo: 00003"},
        {"header-timeout 99999999999", "ErrCode: 0xffffffff msg: 'header-timeout' value '99999999999' is not "
                                       "a whole number from 1 to 3600 LineNo: 00003"},
        {"hosts a -policy", "ErrCode: 0xffffffff msg: ProxyConfig error -policy missing name LineNo: 00003"},
    };
    for (const Case &c : cases) {
        SetUp();
        // Set after SetUp, which leaves ErrorMode alone. The check below looks for the event
        // raised from ProxyCommon::ProxyMain with the exception reason.
        ErrorMode = 1;
        write(std::string("# a comment\nwebrelay: bind-port 80\nwebrelay: ") + c.rule + "\n");
        auto p = proxy();
        EXPECT_EQ(p->ConfigureProxy(), -1) << c.rule;
        // The failure must be logged exactly once, not once per layer it passes through.
        ASSERT_EQ(g_logged.size(), 1u) << c.rule;
        EXPECT_EQ(g_logged[0], c.logged);
        bool sawMainEvent = false;
        // Any matching event counts, because other events may be reported around it.
        for (const SeenEvent &e : seen_events())
            sawMainEvent |=
                e.id == 11500 && e.reason == Reason_Exception && e.location == "ProxyCommon::ProxyMain";
        EXPECT_TRUE(sawMainEvent) << c.rule;
    }
}

// A hook that returns nonzero fails start-up without logging anything. A hook that throws
// ZOD_ConfigException fails it too, and the exception's default form is logged once.
TEST_F(ConfigFixture, StartUpHookDecides)
{
    write("webrelay: bind-port 80\n");
    auto p = proxy();
    p->init = [] { return 1; };
    EXPECT_EQ(p->ConfigureProxy(), -1);
    EXPECT_TRUE(g_logged.empty());

    // The first object is destroyed before the second is made, as ProcessArgs also does, so only
    // one process object exists at a time.
    p.reset();
    auto q = proxy();
    q->init = []() -> int { throw ZOD_ConfigException(); };
    EXPECT_EQ(q->ConfigureProxy(), -1);
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0], "ErrCode: 0xffffffff LineNo: -0001");
}

TEST_F(ConfigFixture, PolicySectionsLoadedOnce)
{
    // "staff" is named on two rules but must load once. Policy sections are named with a "policy-"
    // prefix, and a timeout under policy-staff is not a rule of webrelay itself.
    write("webrelay: hosts 10.0.0.0:255.0.0.0 -policy staff\n"
          "webrelay: hosts 11.0.0.0 -policy staff -policy guest\n"
          "policy-staff: timeout 5\n"
          "policy-guest: timeout 6\n");
    auto p = proxy();
    // Load is called directly, without ConfigureProxy, so no binding rule is needed here.
    ASSERT_EQ(ProxyCommon::MasterConfig->Load(), 0);
    const auto &pols = ProxyCommon::MasterConfig->GetPolicies();
    // The proxy's own rules come first, then each policy in order of first mention. This gives 3
    // entries, not 4.
    ASSERT_EQ(pols.size(), 3u);
    EXPECT_EQ(pols[0], ProxyCommon::MasterConfig->GetProxyRules());
    EXPECT_EQ(pols[1]->GetName(), "policy-staff");
    EXPECT_EQ(pols[2]->GetName(), "policy-guest");
    Policy *staff = ProxyCommon::MasterConfig->GetPolicy("policy-staff");
    ASSERT_NE(staff, nullptr);
    EXPECT_EQ(staff->GetRule("timeout")->GetValues()[0], "5");
    EXPECT_EQ(ProxyCommon::MasterConfig->GetPolicy("staff"), nullptr);
    Rule r;
    EXPECT_TRUE(ProxyCommon::MasterConfig->GetProxyRule("hosts", r));
    EXPECT_EQ(r.GetLineNum(), 1);
    EXPECT_FALSE(ProxyCommon::MasterConfig->GetProxyRule("timeout", r));
}

TEST_F(ConfigFixture, ConnectionKeepsItsConfigurationAcrossReload)
{
    write("webrelay: bind-port 80\nwebrelay: marker old\n");
    auto p = proxy();
    ASSERT_EQ(p->ConfigureProxy(), 0);
    ProxyConfig *held = ProxyCommon::GetCurrentConfig();
    // After ConfigureProxy the current configuration has two references, so a reload can drop the
    // master's reference while this holder keeps the object alive.
    EXPECT_EQ(held->GetRefCnt(), 2);

    write("webrelay: bind-port 80\nwebrelay: marker new\nwebrelay: timeout 77\n");
    // A reload installs a new master and leaves the held object with its old rules and a count of
    // 1, as the lines below check.
    EXPECT_EQ(p->ConfigUpdate(), 0);
    EXPECT_NE(ProxyCommon::MasterConfig, held);
    EXPECT_EQ(held->GetRefCnt(), 1);
    Rule r;
    ASSERT_TRUE(held->GetProxyRule("marker", r));
    EXPECT_EQ(r.GetValues()[0], "old");
    ASSERT_TRUE(ProxyCommon::MasterConfig->GetProxyRule("marker", r));
    EXPECT_EQ(r.GetValues()[0], "new");
    EXPECT_EQ(ProxyCommon::GetProxyTimeout(), 77);
    EXPECT_EQ(bindings().size(), 1u);  // bindings are read once per worker
    held->Dereference();               // the last holder deletes it (ASan checks)

    write("webrelay: timeout 1 2\n");
    // A bad table on reload throws out of ConfigUpdate, where ConfigureProxy would instead log it
    // and return -1.
    EXPECT_THROW(p->ConfigUpdate(), ZOD_ConfigException);
}

// Ports given by "-port" are added before ConfigureProxy and come first. A "-port" replaces the
// port of a bind-address that names one, and supplies it for one that does not. An identical
// binding is kept once. transparent-port adds a binding only with transparent-inbound on. A port
// may be a service name such as "http" (80).
TEST_F(ConfigFixture, BindingsTable)
{
    struct Case {
        std::vector<int> ports;  // "-port" options
        std::string rules;
        std::vector<std::string> expected;
        const char *error;  // logged form of the start-up failure, or null
    };
    const std::vector<Case> cases = {
        {{}, "bind-address 10.0.0.1 8080", {"10.0.0.1:8080"}, nullptr},
        {{}, "bind-address 10.0.0.1 8080\nbind-address 10.0.0.1 8080", {"10.0.0.1:8080"}, nullptr},
        {{3128}, "bind-address 10.0.0.1 8080", {"10.0.0.1:3128"}, nullptr},
        {{3128}, "bind-port 81", {"0.0.0.0:3128", "0.0.0.0:81"}, nullptr},
        {{3128}, "bind-address 10.0.0.1", {"10.0.0.1:3128"}, nullptr},
        {{},
         "bind-address 10.0.0.1",
         {},
         "ErrCode: 0xffffffff msg: Missing bind-address IP Port & NO -port on cmdline LineNo: 00001"},
        {{}, "bind-port 80 8080", {"0.0.0.0:80", "0.0.0.0:8080"}, nullptr},
        {{},
         "bind-port 80 abc 8080",
         {},
         "ErrCode: 0xffffffff msg: 'bind-port' value 'abc' is not a whole number from 1 to 65535 LineNo: "
         "00001"},
        {{}, "bind-address 10.0.0.1 65535", {"10.0.0.1:65535"}, nullptr},
        {{},
         "bind-address 10.0.0.1 99999",
         {},
         "ErrCode: 0xffffffff msg: 'bind-address' value '99999' is not a whole number from 1 to 65535 "
         "LineNo: 00001"},
        {{}, "bind-port 80\ntransparent-port 8080", {"0.0.0.0:80"}, nullptr},
        {{},
         "bind-port 80\ntransparent-inbound on\ntransparent-port 8080",
         {"0.0.0.0:80", "0.0.0.0:8080"},
         nullptr},
        {{}, "timeout 5", {}, "ErrCode: 0xffffffff msg: Missing bind-address rule(s) LineNo: 00000"},
        {{80, 81}, "bind-address 10.0.0.1 8080", {"0.0.0.0:80", "0.0.0.0:81", "10.0.0.1:8080"}, nullptr},
        {{80, 81},
         "bind-address 10.0.0.1",
         {},
         "ErrCode: 0xffffffff msg: Missing bind-address IP Port & NO -port on cmdline LineNo: 00001"},
        {{},
         "bind-address",
         {},
         "ErrCode: 0xffffffff msg: bind-address needs at least 1 argument LineNo: 00001"},
        {{},
         "bind-address 1.2.3.4 80 x",
         {},
         "ErrCode: 0xffffffff msg: Too many bind-address arguments LineNo: 00001"},
        {{}, "bind-port", {}, "ErrCode: 0xffffffff msg: bind-port needs at least 1 argument LineNo: 00001"},
        {{},
         "transparent-outbound yes\ntransparent-port",
         {},
         "ErrCode: 0xffffffff msg: transparent-port needs at least 1 argument LineNo: 00002"},
        {{}, "bind-address 10.0.0.1 http", {"10.0.0.1:80"}, nullptr},
        {{},
         "bind-address not.an.address 80",
         {},
         "ErrCode: 0xffffffff msg: bind-address is not an IPv4 address LineNo: 00001"},
        {{},
         "bind-address 10.0.0.1 no-such-service-zodcore",
         {},
         "ErrCode: 0xffffffff msg: bind-address port is not a known service LineNo: 00001"},
    };
    for (const Case &c : cases) {
        SetUp();
        std::string table = webrelay_rules(c.rules);
        write(table);
        auto p = proxy();
        for (int port : c.ports)
            ProxyCommon::AddSvcBinding(0, static_cast<uint16_t>(port));
        int rc = p->ConfigureProxy();
        SCOPED_TRACE(c.rules);
        if (c.error) {
            EXPECT_EQ(rc, -1);
            ASSERT_EQ(g_logged.size(), 1u);
            EXPECT_EQ(g_logged[0], c.error);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(bindings(), c.expected);
        }
    }
}

TEST_F(ConfigFixture, DuplicateBindingReportedInDetailMode)
{
    // The duplicate is still dropped silently in the bindings. With DetailMode on it is also
    // reported, exactly once, as a duplicate under "Service definitions".
    write("webrelay: bind-address 10.0.0.1 8080\nwebrelay: bind-address 10.0.0.1 8080\n");
    DetailMode = 1;
    auto p = proxy();
    ASSERT_EQ(p->ConfigureProxy(), 0);
    int dups = 0;
    for (const SeenEvent &e : seen_events())
        dups += e.id == 10002 && e.reason == Reason_Duplicate &&
                e.location == "ProxyCommon::AddSvcBindingg" && e.attribute == "Service definitions";
    EXPECT_EQ(dups, 1);
}

TEST_F(ConfigFixture, ProcessArgs)
{
    write("web: bind-port 80\n");
    auto p = proxy();
    // The first element is the program path. "-as" sets the name, and words that are not options
    // are skipped. "-debug" followed by a non-number sets level 9 and leaves that word alone. Each
    // "-port" adds a binding, up to 65535.
    p->ProxyArgs = {"/usr/local/bin/webrelay.old", "-as",    "web",   "-port", "3128",  "stray", "-daemon",
                    "no-such-service-zodcore",     "-debug", "-port", "81",    "-port", "65535"};
    EXPECT_EQ(p->ProcessArgs(), 0);
    EXPECT_EQ(p->ProxyName, "web");
    EXPECT_EQ(DebugMode, 9);  // no numeric level follows
    EXPECT_EQ(bindings(), (std::vector<std::string>{"0.0.0.0:3128", "0.0.0.0:81", "0.0.0.0:65535"}));
    DebugMode = 0;
    p.reset();  // one process object at a time

    auto q = proxy();
    q->ProxyArgs = {"webrelay", "-debug", "25"};
    EXPECT_EQ(q->ProcessArgs(), 0);
    EXPECT_EQ(DebugMode, 25);
    DebugMode = 0;
    q.reset();

    auto r = proxy();
    // A "-port" with no value fails, and so does an empty argument list, since not even the
    // program path is there.
    r->ProxyArgs = {"webrelay", "-port"};
    EXPECT_EQ(r->ProcessArgs(), -1);
    r->ProxyArgs = {};
    EXPECT_EQ(r->ProcessArgs(), -1);
}

}  // namespace

/* The strict reader itself: whole text, range, no wrapping. */
TEST(ConfigNumber, ParseTable)
{
    const struct {
        const char *text;
        long long min, max;
        bool ok;
        long long value;
    } rows[] = {
        {"80", 1, 65535, true, 80},
        {"+80", 1, 65535, true, 80},
        {"0080", 1, 65535, true, 80},
        {"65535", 1, 65535, true, 65535},
        {"65536", 1, 65535, false, 0},
        {"99999", 1, 65535, false, 0},
        {"0", 1, 65535, false, 0},
        {"-1", 1, 65535, false, 0},
        {"80x80", 1, 65535, false, 0},
        {"abc", 1, 65535, false, 0},
        {"", 0, 10, false, 0},
        {"+", 0, 10, false, 0},
        {" 5", 0, 10, false, 0},
        {"5 ", 0, 10, false, 0},
        {"1e3", 0, 100000, false, 0},
        {"0x10", 0, 100, false, 0},
        {"-5", -10, 10, true, -5},
        {"99999999999999999999", 0, INT64_MAX, false, 0},
        {"9223372036854775807", 0, INT64_MAX, true, INT64_MAX},
        {"4294967295", 0, UINT32_MAX, true, 4294967295LL},
        {"4294967296", 0, UINT32_MAX, false, 0},
    };
    for (const auto &r : rows) {
        // Starting at -42 shows that a failed parse leaves the output untouched, and that a
        // successful one overwrites it.
        long long v = -42;
        EXPECT_EQ(ParseConfigNumber(r.text, r.min, r.max, v), r.ok) << '"' << r.text << '"';
        EXPECT_EQ(v, r.ok ? r.value : -42) << '"' << r.text << '"';
    }
    // Control characters in the value appear as '?', so "8\n0\x01" is shown as '8?0?' and the
    // logged line stays on one line.
    EXPECT_EQ(ConfigNumberError("bind-port", std::string("8\n0\x01", 4), 1, 65535),
              "'bind-port' value '8?0?' is not a whole number from 1 to 65535");
}

/* A value that is no number in range, a line that is no rule, or an
 * unknown scanning agent stops start-up with the setting, the value and
 * the line, in the form of the wrong value counts. */
TEST_F(ConfigFixture, BadValuesStopStartUp)
{
    const struct {
        const char *lines;  // after "# a comment\nwebrelay: bind-port 80\n"
        const char *logged;
    } cases[] = {
        {"webrelay: bind-port 80x80\n",
         "'bind-port' value '80x80' is not a whole number from 1 to 65535 LineNo: 00003"},
        {"webrelay: bind-port 99999\n",
         "'bind-port' value '99999' is not a whole number from 1 to 65535 LineNo: 00003"},
        {"webrelay: bind-port 0\n",
         "'bind-port' value '0' is not a whole number from 1 to 65535 LineNo: 00003"},
        {"webrelay: transparent-port -8080\n",
         "'transparent-port' value '-8080' is not a whole number from 1 to 65535 LineNo: 00003"},
        {"webrelay: max-connections lots\n",
         "'max-connections' value 'lots' is not a whole number from 0 to 1000000 LineNo: 00003"},
        {"webrelay: max-connections -1\n",
         "'max-connections' value '-1' is not a whole number from 0 to 1000000 LineNo: 00003"},
        {"webrelay: timeout 30s\n",
         "'timeout' value '30s' is not a whole number from 0 to 2147483 LineNo: 00003"},
        {"webrelay: connect-timeout 99999999999\n",
         "'connect-timeout' value '99999999999' is not a whole number from 0 to 2147483 LineNo: 00003"},
        {"webrelay: idle-timeout -5\n",
         "'idle-timeout' value '-5' is not a whole number from 0 to 2147483 LineNo: 00003"},
        {"webrelay: memory-limit 4G\n",
         "'memory-limit' value '4G' is not a whole number from 0 to 2147483647 LineNo: 00003"},
        {"webrelay: proxy-refresh-rate 1.5\n",
         "'proxy-refresh-rate' value '1.5' is not a whole number from 0 to 2147483647 LineNo: 00003"},
        {"webrelay: source-cache-size 9999999\n",
         "'source-cache-size' value '9999999' is not a whole number from 0 to 1048576 LineNo: 00003"},
        {"webrelay: iothread-count two\n",
         "'iothread-count' value 'two' is not a whole number from 0 to 1024 LineNo: 00003"},
        {"webrelay: authserver 127.0.0.1 70000\n",
         "'authserver' value '70000' is not a whole number from 1 to 65535 LineNo: 00003"},
        {"webrelay: max-scan-mem 512k\n",
         "'max-scan-mem' value '512k' is not a whole number from 0 to 4294967295 LineNo: 00003"},
        {"webrelay: hosts 10.* -policy p\npolicy-p: cvp-server 127.0.0.1 x\n",
         "'cvp-server' value 'x' is not a whole number from 1 to 65535 LineNo: 00004"},
        {"webrelay: hosts 10.* -logLevel high\n",
         "'-logLevel' value 'high' is not a whole number from 0 to 2147483647 LineNo: 00003"},
        {"webrelay bind-port 81\n", "line is no rule (no 'program: setting') LineNo: 00003"},
        {"webrelay:\n", "rule has no setting after its ':' LineNo: 00003"},
        {"ftprelay: timeout 5\nstray text\n", "line is no rule (no 'program: setting') LineNo: 00004"},
        {"webrelay: scanning-agent nonesuch\n",
         "'scanning-agent' value 'nonesuch' names no known scanning agent LineNo: 00003"},
        {"webrelay: agent-type remote\n",
         "'agent-type' value 'remote' is not one of local, cvp LineNo: 00003"},
    };
    for (const auto &c : cases) {
        SetUp();
        write(std::string("# a comment\nwebrelay: bind-port 80\n") + c.lines);
        auto p = proxy();
        EXPECT_EQ(p->ConfigureProxy(), -1) << c.lines;
        ASSERT_EQ(g_logged.size(), 1u) << c.lines;
        EXPECT_EQ(g_logged[0], std::string("ErrCode: 0xffffffff msg: ") + c.logged) << c.lines;
    }
    // Long lines count too; a long comment stays a comment.
    SetUp();
    write("webrelay: bind-port 80\n#" + std::string(300, 'c') + "\nwebrelay: timeout " +
          std::string(260, '1') + "\n");
    auto p = proxy();
    EXPECT_EQ(p->ConfigureProxy(), -1);
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0],
              "ErrCode: 0xffffffff msg: line longer than 254 characters is no rule LineNo: 00003");
}

/* The names the scanning agents know: "default", and a name whose notice
 * files lie in the message-file directory. */
TEST_F(ConfigFixture, KnownScanningAgents)
{
    fs::create_directories(root / "usr/local/etc/notices");
    // The file named acme_replace.txt in the message-file directory is what makes "acme" a known
    // agent in the second table.
    std::ofstream(root / "usr/local/etc/notices/acme_replace.txt") << "x";
    for (const char *lines :
         {"webrelay: scanning-agent default\nwebrelay: agent-type local\n",
          "webrelay: scanning-agent acme\nwebrelay: message-file-dir /usr/local/etc/notices\n"
          "webrelay: agent-type cvp\n"}) {
        SetUp();
        fs::create_directories(root / "usr/local/etc/notices");
        std::ofstream(root / "usr/local/etc/notices/acme_replace.txt") << "x";
        write(std::string("webrelay: bind-port 80\n") + lines);
        auto p = proxy();
        EXPECT_EQ(p->ConfigureProxy(), 0) << lines;
        EXPECT_TRUE(g_logged.empty()) << lines;
    }
}
