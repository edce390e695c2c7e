// Standard configuration, reload and reference counting, and the service
// bindings, over fixture tables in a private installation directory.
#include "FWExceptions.h"
#include "ProxyCommon.h"
#include "getlocation.h"
#include "zod_core_events.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> g_logged;
void capture(int, const char *line) { g_logged.emplace_back(line); }

/* webrelay_rules - each line of rules as a rule of the "webrelay" proxy. */
std::string webrelay_rules(const std::string &rules)
{
    std::string table;
    size_t start = 0;
    while (start < rules.size()) {
        size_t nl = rules.find('\n', start);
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
    std::function<int()> init = [] { return 0; };
    int ProxyInit() override { return init(); }
};

class ConfigFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("zod_core_config_" + std::to_string(getpid()));
        fs::create_directories(root / "usr/local/etc");
        setenv("TARVENS", root.c_str(), 1);
        logclient::reset_location_for_tests();
        MaxThreads = 32;
        MaxPermThreads = 4;
        DefaultTimeout = 7200;
        CfgIOThreads = 0;
        ServiceType = SVC_TCP;
        g_logged.clear();
        if (FWExceptionLogSink != capture)
            savedSink = FWExceptionLogSink;
        FWExceptionLogSink = capture;
        clear_events();
    }
    void TearDown() override
    {
        FWExceptionLogSink = savedSink;
        ErrorMode = DetailMode = 0;
        fs::remove_all(root);
        unsetenv("TARVENS");
        logclient::reset_location_for_tests();
    }
    void write(const std::string &text)
    {
        std::ofstream(root / "usr/local/etc/zazazed-table", std::ios::binary) << text;
    }
    /* proxy - a process object named webrelay. */
    std::unique_ptr<TestProxy> proxy()
    {
        auto p = std::make_unique<TestProxy>();
        p->ProxyName = "webrelay";
        return p;
    }
    /* bindings - the bindings as "a.b.c.d:port" texts. */
    static std::vector<std::string> bindings()
    {
        std::vector<std::string> out;
        for (sockaddr_in *b : *ProxyCommon::GetSvcBindings())
            out.push_back(std::string(inet_ntoa(b->sin_addr)) + ":" +
                          std::to_string(ntohs(b->sin_port)));
        return out;
    }
    fs::path root;
    FWExceptionLogSinkFn savedSink = nullptr;
};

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
    const std::vector<Case> cases = {
        {"timeout 30\nconnect-timeout 0", [](TestProxy &p) {
             EXPECT_EQ(p.ProxyTimeout, 30);
             EXPECT_EQ(p.ProxyConnectTimeout, 30);
         }},
        {"timeout word\nconnect-timeout 9", [](TestProxy &p) {
             EXPECT_EQ(p.ProxyTimeout, 7200);
             EXPECT_EQ(ProxyCommon::GetProxyConnectTimeout(), 9);
         }},
        {"max-connections 250", [](TestProxy &) { EXPECT_EQ(MaxThreads, 200); }},
        {"timeout 30", [](TestProxy &) { EXPECT_EQ(ProxyCommon::GetProxyHeaderTimeout(), 30); }},
        {"header-timeout 5", [](TestProxy &) { EXPECT_EQ(ProxyCommon::GetProxyHeaderTimeout(), 5); }},
        {"header-timeout 3600", [](TestProxy &) { EXPECT_EQ(ProxyCommon::GetProxyHeaderTimeout(), 3600); }},
        {"max-connections -1", [](TestProxy &) { EXPECT_EQ(MaxThreads, 200); }},
        {"max-connections 3", [](TestProxy &p) {
             EXPECT_EQ(MaxThreads, 3);
             EXPECT_EQ(MaxPermThreads, 3);
             EXPECT_EQ(ProxyCommon::GetProxyConnectLimit(), 3);
             (void)p;
         }},
        {"max-connections 0", [](TestProxy &) {
             EXPECT_EQ(MaxThreads, 32);
             EXPECT_EQ(MaxPermThreads, 4);
         }},
        {"source-cache-size 20", [](TestProxy &) {
             EXPECT_EQ(ProxyCommon::MasterConfig->GetSrcCacheSize(), 32u);
             EXPECT_EQ(ProxyCommon::MasterConfig->GetSrcCacheBits(), 5);
         }},
        {"source-cache-size 33", [](TestProxy &) {
             EXPECT_EQ(ProxyCommon::MasterConfig->GetSrcCacheSize(), 64u);
             EXPECT_EQ(ProxyCommon::MasterConfig->GetSrcCacheBits(), 6);
         }},
        {"source-cache-size 1024", [](TestProxy &) {
             EXPECT_EQ(ProxyCommon::MasterConfig->GetSrcCacheSize(), 1024u);
             EXPECT_EQ(ProxyCommon::MasterConfig->GetSrcCacheBits(), 10);
         }},
    };
    for (const Case &c : cases) {
        SetUp();
        std::string table = "webrelay: bind-port 80\n" + webrelay_rules(c.rules);
        write(table);
        auto p = proxy();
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
        {"source-cache-size",
         "ErrCode: 0xffffffff msg: 'source-cache-size' needs an argument LineNo: 00003"},
        {"iothread-count", "ErrCode: 0xffffffff msg: 'iothread-count' needs an argument LineNo: 00003"},
        {"header-timeout", "ErrCode: 0xffffffff msg: 'header-timeout' needs one argument LineNo: 00003"},
        {"header-timeout 0", "ErrCode: 0xffffffff msg: 'header-timeout' must be a whole number of seconds "
                             "from 1 to 3600, not '0' LineNo: 00003"},
        {"header-timeout 3601", "ErrCode: 0xffffffff msg: 'header-timeout' must be a whole number of seconds "
                                "from 1 to 3600, not '3601' LineNo: 00003"},
        {"header-timeout 30s", "ErrCode: 0xffffffff msg: 'header-timeout' must be a whole number of seconds "
                               "from 1 to 3600, not '30s' LineNo: 00003"},
        {"header-timeout -5", "ErrCode: 0xffffffff msg: 'header-timeout' must be a whole number of seconds "
                              "from 1 to 3600, not '-5' LineNo: 00003"},
        {"header-timeout 99999999999", "ErrCode: 0xffffffff msg: 'header-timeout' must be a whole number of "
                                       "seconds from 1 to 3600, not '99999999999' LineNo: 00003"},
        {"hosts a -policy",
         "ErrCode: 0xffffffff msg: ProxyConfig error -policy missing name LineNo: 00003"},
    };
    for (const Case &c : cases) {
        SetUp();
        ErrorMode = 1;
        write(std::string("# a comment\nwebrelay: bind-port 80\nwebrelay: ") + c.rule + "\n");
        auto p = proxy();
        EXPECT_EQ(p->ConfigureProxy(), -1) << c.rule;
        ASSERT_EQ(g_logged.size(), 1u) << c.rule;
        EXPECT_EQ(g_logged[0], c.logged);
        bool sawMainEvent = false;
        for (const SeenEvent &e : seen_events())
            sawMainEvent |= e.id == 11500 && e.reason == Reason_Exception &&
                            e.location == "ProxyCommon::ProxyMain";
        EXPECT_TRUE(sawMainEvent) << c.rule;
    }
}

TEST_F(ConfigFixture, StartUpHookDecides)
{
    write("webrelay: bind-port 80\n");
    auto p = proxy();
    p->init = [] { return 1; };
    EXPECT_EQ(p->ConfigureProxy(), -1);
    EXPECT_TRUE(g_logged.empty());

    p.reset();
    auto q = proxy();
    q->init = []() -> int { throw ZOD_ConfigException(); };
    EXPECT_EQ(q->ConfigureProxy(), -1);
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0], "ErrCode: 0xffffffff LineNo: -0001");
}

TEST_F(ConfigFixture, PolicySectionsLoadedOnce)
{
    write("webrelay: hosts 10.0.0.0:255.0.0.0 -policy staff\n"
          "webrelay: hosts 11.0.0.0 -policy staff -policy guest\n"
          "policy-staff: timeout 5\n"
          "policy-guest: timeout 6\n");
    auto p = proxy();
    ASSERT_EQ(ProxyCommon::MasterConfig->Load(), 0);
    const auto &pols = ProxyCommon::MasterConfig->GetPolicies();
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
    EXPECT_EQ(held->GetRefCnt(), 2);

    write("webrelay: bind-port 80\nwebrelay: marker new\nwebrelay: timeout 77\n");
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
    EXPECT_THROW(p->ConfigUpdate(), ZOD_ConfigException);
}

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
        {{}, "bind-address 10.0.0.1", {},
         "ErrCode: 0xffffffff msg: Missing bind-address IP Port & NO -port on cmdline LineNo: 00001"},
        {{}, "bind-port 80 abc 8080", {"0.0.0.0:80", "0.0.0.0:8080"}, nullptr},
        {{}, "bind-port 80\ntransparent-port 8080", {"0.0.0.0:80"}, nullptr},
        {{}, "bind-port 80\ntransparent-inbound on\ntransparent-port 8080",
         {"0.0.0.0:80", "0.0.0.0:8080"}, nullptr},
        {{}, "timeout 5", {}, "ErrCode: 0xffffffff msg: Missing bind-address rule(s) LineNo: 00000"},
        {{80, 81}, "bind-address 10.0.0.1 8080", {"0.0.0.0:80", "0.0.0.0:81", "10.0.0.1:8080"},
         nullptr},
        {{80, 81}, "bind-address 10.0.0.1", {},
         "ErrCode: 0xffffffff msg: Missing bind-address IP Port & NO -port on cmdline LineNo: 00001"},
        {{}, "bind-address", {},
         "ErrCode: 0xffffffff msg: bind-address needs at least 1 argument LineNo: 00001"},
        {{}, "bind-address 1.2.3.4 80 x", {},
         "ErrCode: 0xffffffff msg: Too many bind-address arguments LineNo: 00001"},
        {{}, "bind-port", {}, "ErrCode: 0xffffffff msg: bind-port needs at least 1 argument LineNo: 00001"},
        {{}, "transparent-outbound yes\ntransparent-port", {},
         "ErrCode: 0xffffffff msg: transparent-port needs at least 1 argument LineNo: 00002"},
        {{}, "bind-address 10.0.0.1 http", {"10.0.0.1:80"}, nullptr},
        {{}, "bind-address not.an.address 80", {},
         "ErrCode: 0xffffffff msg: bind-address is not an IPv4 address LineNo: 00001"},
        {{}, "bind-address 10.0.0.1 no-such-service-zodcore", {},
         "ErrCode: 0xffffffff msg: bind-address port is not a known service LineNo: 00001"},
    };
    for (const Case &c : cases) {
        SetUp();
        std::string table = webrelay_rules(c.rules);
        write(table);
        auto p = proxy();
        for (int port : c.ports)
            ProxyCommon::AddSvcBinding(0, static_cast<short>(port));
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
    p->ProxyArgs = {"/usr/local/bin/webrelay.old", "-as", "web", "-port", "3128", "stray",
                    "-daemon", "no-such-service-zodcore", "-debug", "-port", "81"};
    EXPECT_EQ(p->ProcessArgs(), 0);
    EXPECT_EQ(p->ProxyName, "web");
    EXPECT_EQ(DebugMode, 9);  // no numeric level follows
    EXPECT_EQ(bindings(), (std::vector<std::string>{"0.0.0.0:3128", "0.0.0.0:81"}));
    DebugMode = 0;
    p.reset();  // one process object at a time

    auto q = proxy();
    q->ProxyArgs = {"webrelay", "-debug", "25"};
    EXPECT_EQ(q->ProcessArgs(), 0);
    EXPECT_EQ(DebugMode, 25);
    DebugMode = 0;
    q.reset();

    auto r = proxy();
    r->ProxyArgs = {"webrelay", "-port"};
    EXPECT_EQ(r->ProcessArgs(), -1);
    r->ProxyArgs = {};
    EXPECT_EQ(r->ProcessArgs(), -1);
}

}  // namespace
