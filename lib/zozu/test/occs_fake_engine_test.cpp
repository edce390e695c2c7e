// The agent's callback and I/O request server, driven by a scripted engine:
// every request kind on a content whose head holds header bytes, the
// callback messages, and the parameter lists the agent sends.
#include <dlfcn.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "Reporter.h"
#include "occs_support.h"
#include "zozu/occs.h"
#include "zozu/occs_cfg.h"
#include "zozu/vapi.h"

using evrep::DetectionMode;
using evrep::ErrorMode;
using enum evrep::ReportableEvent;

using namespace zozu;

namespace {

// Must match the pointer type FakeQuendaSetScript takes, because the address found with dlsym is
// cast to a setter of this type.
typedef AV_ERROR (*FakeScript)(AV_CALLBACK, AV_SCANNERHANDLE *, void *, AV_SCANRESULT *);

// A std::function, so tests can install capturing lambdas. The library only stores a plain
// pointer, so it reaches this through trampoline. Each SetUp resets it to a clean-result script.
std::function<AV_ERROR(AV_CALLBACK, AV_SCANNERHANDLE *, void *, AV_SCANRESULT *)> g_script;

// The one plain function handed to the library, once per suite. Every AVScanObject call that is
// not a name check lands here and runs whatever script the current test installed.
AV_ERROR trampoline(AV_CALLBACK cb, AV_SCANNERHANDLE *h, void *io, AV_SCANRESULT *r)
{
    return g_script(cb, h, io, r);
}

class FakeEngine : public ::testing::Test {
protected:
    // Runs once for the suite. RTLD_NOLOAD makes dlopen return only a library already mapped into
    // the process, so a null here means libquenda.so was not loaded with the test binary.
    static void SetUpTestSuite()
    {
        open_test_log();
        ErrorMode = 1;
        DetectionMode = 1;
        // The scripted AVInitialise ignores its parameter list, so a directory that does not exist
        // does not stop pre-init.
        Rules rules({"dat-file-dir /nowhere"});
        ASSERT_EQ(ZozuPreInit(rules.list()), 0);
        void *lib = dlopen("libquenda.so", RTLD_LAZY | RTLD_NOLOAD);
        ASSERT_NE(lib, nullptr);
        auto set = reinterpret_cast<void (*)(FakeScript)>(dlsym(lib, "FakeQuendaSetScript"));
        // The vector behind this pointer is cleared and refilled by each AVScanObject call, so
        // reading it right after a call gives that call's parameter tags only.
        tagsOf = reinterpret_cast<const std::vector<int> *(*)()>(dlsym(lib, "FakeQuendaTags"));
        ASSERT_NE(set, nullptr);
        ASSERT_NE(tagsOf, nullptr);
        set(trampoline);
    }
    // Each test gets a fresh context over its own temporary directory, initialised for stream I/O.
    void SetUp() override
    {
        rules = std::make_unique<Rules>(
            std::vector<std::string>{"tmp-directory " + tmp.path, "dat-file-dir /nowhere"});
        ASSERT_EQ(ZozuParentInit(&ctx, rules->list(), ZOZU_AGENT_LOCAL, 1), 0);
        ASSERT_EQ(ZozuChildInit(&ctx, rules->list(), STREAM_IO), 0);
        // Default script: one clean object. A test that scans without its own script then ends
        // with ZOZU_RET_USE_ORIG, as the parameter-list test relies on.
        g_script = [](AV_CALLBACK, AV_SCANNERHANDLE *, void *, AV_SCANRESULT *r) {
            r->nobjects_clean = 1;
            return static_cast<AV_ERROR>(AVE_SUCCESS);
        };
    }
    // dropDeadTime is global, so a deadline left by one test would otherwise stop the scans of the
    // next.
    void TearDown() override
    {
        if (ctx)
            ZozuShutdown(&ctx);
        dropDeadTime = 0;
    }
    // Feeds one block of the given type with NOCRLF. A failed ASSERT inside this void helper
    // returns from the helper only, and the calling test goes on.
    void give(const std::string &bytes, int type)
    {
        ASSERT_EQ(ZozuInputData(ctx, reinterpret_cast<const unsigned char *>(bytes.data()),
                                static_cast<int>(bytes.size()), type, NOCRLF),
                  0);
    }
    // The agent's per-context record; the engine receives this same pointer as its I/O handle.
    VAPI_INIT_INFO_T *record() const { return static_cast<VAPI_INIT_INFO_T *>(ctx->agentContextPtr); }

    // Static because it is filled in the static SetUpTestSuite, before any test object exists.
    static const std::vector<int> *(*tagsOf)();
    TempDir tmp;
    std::unique_ptr<Rules> rules;
    PRIV_OCCS *ctx = nullptr;
};

const std::vector<int> *(*FakeEngine::tagsOf)() = nullptr;

// Io - requests through the agent's callback, as the engine sends them.
struct Io {
    AV_CALLBACK cb;
    AV_SCANNERHANDLE *h;
    void *io;
    // Shared buffer for name requests; text() overwrites it on every call.
    char name[AV_NAMEBUFSIZE];

    // Builds a zeroed request, passes its address as the last callback argument under
    // AVM_DEFERREDIO, and expects 0. The agent writes its answer into the same struct, so the
    // returned copy carries it.
    AV_IOREQUEST send(AV_WORD kind, AV_DWORD value = 0)
    {
        AV_IOREQUEST r{};
        r.structure_size = sizeof r;
        r.io_request = kind;
        r.io_handle = io;
        r.io_datapacket.value = value;
        EXPECT_EQ(cb(h, AVM_DEFERREDIO, 0, reinterpret_cast<uintptr_t>(&r)), 0);
        return r;
    }
    AV_DWORD value(AV_WORD kind, AV_DWORD v = 0) { return send(kind, v).io_datapacket.value; }
    // The buffer is first filled with 'Z', and strnlen stops at the buffer's end. A reply cut
    // without room for a terminator would therefore come back AV_NAMEBUFSIZE bytes long, which the
    // long-name test tells apart from AV_NAMEBUFSIZE-1.
    std::string text(AV_WORD kind)
    {
        std::memset(name, 'Z', sizeof name);
        AV_IOREQUEST r{};
        r.structure_size = sizeof r;
        r.io_request = kind;
        r.io_handle = io;
        r.io_datapacket.filename = name;
        cb(h, AVM_DEFERREDIO, 0, reinterpret_cast<uintptr_t>(&r));
        return std::string(name, strnlen(name, sizeof name));
    }
    // nbytes goes in as the byte count asked for and comes back as the count the agent moved.
    AV_DWORD rw(AV_WORD kind, void *buffer, AV_DWORD n)
    {
        AV_IOREQUEST r{};
        r.structure_size = sizeof r;
        r.io_request = kind;
        r.io_handle = io;
        r.io_datapacket.rw.nbytes = n;
        r.io_datapacket.rw.buffer = buffer;
        cb(h, AVM_DEFERREDIO, 0, reinterpret_cast<uintptr_t>(&r));
        return r.io_datapacket.rw.nbytes;
    }
};

TEST_F(FakeEngine, EveryIoRequestKind)
{
    ASSERT_EQ(ZozuSetUpScan(ctx, "dir/name.txt", E_ZOZU_HTTP), 0);
    // 200 header bytes 'H' are followed by 800 body bytes 'b'. Only the body is visible to the
    // engine.
    const std::string header(200, 'H'), body = std::string(800, 'b');
    give(header, HEADER);
    give(body, UNSPECIFIED);
    std::string log;
    g_script = [&](AV_CALLBACK cb, AV_SCANNERHANDLE *h, void *handle, AV_SCANRESULT *r) {
        // The object handle the agent hands the engine is its own per-context record.
        EXPECT_EQ(handle, record());
        Io io{cb, h, handle, {}};
        struct Step {
            AV_WORD kind;
            AV_DWORD in, out;
        };
        // Positions and sizes are those of the body: the 200 header bytes
        // in front of it are out of the engine's reach.
        const Step steps[] = {
            {AVIORQ_QUERY, 0, 1},         {AVIORQ_QUERY, 5, 0},
            {AVIORQ_SIZE, 0, 800},        {AVIORQ_SECTOR, 9, 0},
            {AVIORQ_SECTOR_READ, 9, 0},   {AVIORQ_SECTOR_WRITE, 9, 0},
            {AVIORQ_SECTOR_VERIFY, 9, 0}, {AVIORQ_DATE, 9, 0},
            {AVIORQ_OPENREAD, 0, 1},      {AVIORQ_TELL, 0, 0},
            {AVIORQ_ENDOFFILE, 0, 0},     {AVIORQ_SEEKSTART, 10, 1},
            {AVIORQ_TELL, 0, 10},         {AVIORQ_SEEKCURRENT, static_cast<AV_DWORD>(-4), 1},
            {AVIORQ_TELL, 0, 6},          {AVIORQ_SEEKEND, 0, 1},
            {AVIORQ_TELL, 0, 800},        {AVIORQ_ENDOFFILE, 0, 1},
            {AVIORQ_CLOSE, 77, 77},       {AVIORQ_TELL, 0, 0},
            {AVIORQ_OPENWRITE, 0, 1},     {AVIORQ_CHANGESIZE, 100, 1},
            {AVIORQ_SIZE, 0, 100},
        };
        // SCOPED_TRACE puts the request kind into any failure message of the step.
        for (const auto &s : steps) {
            SCOPED_TRACE(s.kind);
            // Example from the table: SEEKSTART 10 leaves TELL at 10. SEEKCURRENT with -4, wrapped
            // into an unsigned AV_DWORD, moves back to 6. SEEKEND lands at 800, where ENDOFFILE
            // turns 1. CLOSE echoes 77 and resets TELL to 0.
            EXPECT_EQ(io.value(s.kind, s.in), s.out);
        }
        EXPECT_EQ(io.text(AVIORQ_FILENAME), "dir/name.txt");
        std::string path = io.text(AVIORQ_PATHNAME);
        // rfind with start 0 is a prefix test: the scan file sits in the temporary directory under
        // a JOXOC name and ends with the object's own name.
        EXPECT_EQ(path.rfind(tmp.path + "/JOXOC", 0), 0u) << path;
        EXPECT_EQ(path.substr(path.size() - 8), "name.txt");
        EXPECT_EQ(io.text(AVIORQ_FILEEXTENSION), "txt");

        char buf[8];
        // After CHANGESIZE cut the body to 100 bytes, a fresh read still starts with body bytes:
        // five 'b's, then position 5.
        EXPECT_EQ(io.value(AVIORQ_OPENREAD), 1u);
        EXPECT_EQ(io.rw(AVIORQ_READ, buf, 5), 5u);
        EXPECT_EQ(std::string(buf, 5), "bbbbb");
        EXPECT_EQ(io.value(AVIORQ_TELL), 5u);
        // A rewrite: the content is cut to the header bytes and written anew.
        EXPECT_EQ(io.value(AVIORQ_OPENCREATE), 1u);
        // OPENCREATE empties the body but keeps the header bytes, so size and position both
        // restart at 0.
        EXPECT_EQ(io.value(AVIORQ_SIZE), 0u);
        EXPECT_EQ(io.value(AVIORQ_TELL), 0u);
        char fresh[] = "new body";
        EXPECT_EQ(io.rw(AVIORQ_WRITE, fresh, 8), 8u);
        EXPECT_EQ(io.value(AVIORQ_TELL), 8u);
        EXPECT_EQ(io.value(AVIORQ_SIZE), 8u);
        // At position 8 of an 8-byte body, a read reports 0 bytes.
        EXPECT_EQ(io.rw(AVIORQ_READ, nullptr, 8), 0u);

        // Built by hand rather than through text(), because text() fills the name buffer with 'Z'
        // and would wipe the new path.
        std::string renamed = tmp.path + "/plain";
        std::strcpy(io.name, renamed.c_str());
        AV_IOREQUEST rq{};
        rq.structure_size = sizeof rq;
        rq.io_request = AVIORQ_RENAME;
        rq.io_handle = handle;
        rq.io_datapacket.filename = io.name;
        cb(h, AVM_DEFERREDIO, 0, reinterpret_cast<uintptr_t>(&rq));
        // After the rename, value 1 reports success, and the path then reads back as the new name.
        // "plain" has no dot, so the extension is empty.
        EXPECT_EQ(rq.io_datapacket.value, 1u);
        EXPECT_EQ(io.text(AVIORQ_PATHNAME), renamed);
        EXPECT_EQ(io.text(AVIORQ_FILEEXTENSION), "");

        // An unknown request kind leaves the packet's value as sent (1234) and is only logged.
        log = Logged([&] { EXPECT_EQ(io.value(99, 1234), 1234u); });
        r->nobjects_clean = 1;
        return static_cast<AV_ERROR>(AVE_SUCCESS);
    };
    // The rewritten body comes back through the read-back below.
    EXPECT_EQ(ZozuScanData(ctx), ZOZU_RET_USE_ORIG);
    EXPECT_NE(log.find("Saw unknown IO request type 99"), std::string::npos) << log;
    // The header bytes read back first, then the rewritten body.
    std::string back;
    unsigned char buf[64];
    // Reads in 64-byte pieces until a read returns 0 or less.
    for (int n; (n = ZozuReadRetData(ctx, buf, sizeof buf)) > 0;)
        back.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    EXPECT_EQ(back, header + "new body");

    // A deletion leaves the header bytes alone.
    ASSERT_EQ(ZozuSetUpScan(ctx, "x", E_ZOZU_HTTP), 0);
    give("HDR", HEADER);
    give("gone", UNSPECIFIED);
    // Deleting the content makes its size 0; reading back then gives only the three header bytes.
    g_script = [](AV_CALLBACK cb, AV_SCANNERHANDLE *h, void *handle, AV_SCANRESULT *) {
        Io io{cb, h, handle, {}};
        EXPECT_EQ(io.value(AVIORQ_DELETE), 1u);
        EXPECT_EQ(io.value(AVIORQ_SIZE), 0u);
        return static_cast<AV_ERROR>(AVE_SUCCESS);
    };
    EXPECT_EQ(ZozuScanData(ctx), ZOZU_RET_USE_ORIG);
    int n = ZozuReadRetData(ctx, buf, sizeof buf);
    // n is clamped at 0, so a failed read compares an empty string instead of building one from a
    // negative length.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n > 0 ? n : 0)), "HDR");
}

// The object name is 3*AV_NAMEBUFSIZE 'n's plus ".exe".
TEST_F(FakeEngine, LongNamesAreCutToTheEngineBuffer)
{
    std::string name(3 * AV_NAMEBUFSIZE, 'n');
    name += ".exe";
    ASSERT_EQ(ZozuSetUpScan(ctx, name.c_str(), E_ZOZU_SMTP_STREAM), 0);
    give("data", UNSPECIFIED);
    std::string path;
    g_script = [&](AV_CALLBACK cb, AV_SCANNERHANDLE *h, void *handle, AV_SCANRESULT *) {
        Io io{cb, h, handle, {}};
        // The reply keeps the first AV_NAMEBUFSIZE-1 bytes, all 'n', so the ".exe" ending is lost
        // here while the scan file's name below keeps it.
        std::string got = io.text(AVIORQ_FILENAME);
        EXPECT_EQ(got.size(), static_cast<size_t>(AV_NAMEBUFSIZE - 1));
        EXPECT_EQ(got, name.substr(0, AV_NAMEBUFSIZE - 1));
        path = io.text(AVIORQ_PATHNAME);
        return static_cast<AV_ERROR>(AVE_SUCCESS);
    };
    EXPECT_EQ(ZozuScanData(ctx), ZOZU_RET_USE_ORIG);
    // The scan file's own name fits one directory entry.
    std::string entry = path.substr(path.rfind('/') + 1);
    // 255 bytes is the usual limit for one directory entry's name. The entry must stay under it
    // even with ".header.htm" appended.
    EXPECT_LE(entry.size() + std::strlen(".header.htm"), 255u) << entry;
    EXPECT_EQ(entry.substr(entry.size() - 4), ".exe");
}

TEST_F(FakeEngine, CallbackMessages)
{
    // Static, because a lambda converted to a plain function pointer may not capture.
    static int ticks;
    static void *tickContext;
    ticks = 0;
    int (*tick)(void *) = [](void *c) {
        ++ticks;
        tickContext = c;
        return 1;
    };
    int word = 42;
    void *wordPtr = &word;
    // The callback context is passed by address of a pointer; the tick later receives the
    // pointer's value, &word.
    EXPECT_EQ(ZozuSetValue(ctx, reinterpret_cast<void *>(tick), ZOZU_VALUE_CALLBACK_FN), 0);
    EXPECT_EQ(ZozuSetValue(ctx, &wordPtr, ZOZU_VALUE_CALLBACK_CONTEXT), 0);
    // An unknown value key is accepted and returns 0.
    EXPECT_EQ(ZozuSetValue(ctx, nullptr, 12345), 0);
    ASSERT_EQ(ZozuSetUpScan(ctx, "page", E_ZOZU_HTTP), 0);
    // After set-up, a null user or scanned-object value is refused. The scanned object stays
    // "page", as set by ZozuSetUpScan.
    EXPECT_EQ(ZozuSetValue(ctx, nullptr, ZOZU_VALUE_USER), -1);
    EXPECT_EQ(ZozuSetValue(ctx, nullptr, ZOZU_VALUE_SCANNED_OBJECT), -1);
    EXPECT_STREQ(record()->m_pszScannedObject, "page");
    give("content", UNSPECIFIED);
    std::string log;
    g_script = [&](AV_CALLBACK cb, AV_SCANNERHANDLE *h, void *, AV_SCANRESULT *) {
        // AVM_SLICE calls the installed tick once with the stored context.
        EXPECT_EQ(cb(h, AVM_SLICE, 0, 0), 0);
        EXPECT_EQ(ticks, 1);
        EXPECT_EQ(tickContext, &word);
        log = Logged([&] { EXPECT_EQ(cb(h, AVM_COMPONENTFAILURE, 0, 0), 0); });
        AV_INFECTION inf{};
        inf.structure_size = sizeof inf;
        // The engine's name field has no terminator; the reported virus name below is expected to
        // be 30 'V's.
        std::memset(inf.virus_name, 'V', sizeof inf.virus_name);  // unterminated
        EXPECT_EQ(cb(h, AVM_OBJECTINFECTED, 0, reinterpret_cast<uintptr_t>(&inf)), 0);
        // Five repair queries are allowed (0). The repair message then sets fRepaired, and the
        // sixth query is denied (1) and clears it.
        for (int i = 1; i <= 5; ++i)
            EXPECT_EQ(cb(h, AVM_QUERYDENYREPAIR, 0, 0), 0) << i;
        inf.action_taken = AV_ACTION_REPAIRED;
        EXPECT_EQ(cb(h, AVM_OBJECTREPAIRED, 0, reinterpret_cast<uintptr_t>(&inf)), 0);
        EXPECT_EQ(record()->fRepaired, 1);
        EXPECT_EQ(cb(h, AVM_QUERYDENYREPAIR, 0, 0), 1);  // the sixth
        EXPECT_EQ(record()->fRepaired, 0);
        // A handle without a record: nothing to do, nothing denied.
        AV_SCANNERHANDLE bare{h->engine_handle, nullptr};
        EXPECT_EQ(cb(&bare, AVM_QUERYDENYREPAIR, 0, 0), 0);
        // An unknown message number is answered 0.
        EXPECT_EQ(cb(h, 999, 0, 0), 0);
        return static_cast<AV_ERROR>(AVE_CRITICALERROR);
    };
    Events::Clear();
    // After six repair queries an engine error counts as too many viruses.
    EXPECT_EQ(ZozuScanData(ctx), ZOZU_RET_DONT_USE);
    EXPECT_NE(log.find("The content scanning engine reports an internal error."), std::string::npos) << log;
    EXPECT_EQ(ZozuGetVirusName(ctx), std::string(30, 'V'));
    EXPECT_EQ(Events::Count(EVENT_CI_VIRUS_FOUND), 1u);
    EXPECT_EQ(ZozuGetStatusString(ctx), std::string("Virus Scanner Reports: No status string available"));

    // Fewer repair queries: the same code is an engine error.
    ASSERT_EQ(ZozuSetUpScan(ctx, "page", E_ZOZU_SMTP_STREAM), 0);
    give("content", UNSPECIFIED);
    // No callback messages at all this time, so the same engine code counts as an engine error,
    // not as a virus.
    g_script = [](AV_CALLBACK, AV_SCANNERHANDLE *, void *, AV_SCANRESULT *) {
        return static_cast<AV_ERROR>(AVE_CRITICALERROR);
    };
    Events::Clear();
    log = Logged([&] { EXPECT_EQ(ZozuScanData(ctx), ZOZU_RET_DONT_USE); });
    EXPECT_EQ(ZozuGetStatusString(ctx), std::string("Virus Scanner Reports: Engine error"));
    EXPECT_NE(log.find("Quenda Engine returned: AVE_CRITICALERROR: Error: Terminate immediately"),
              std::string::npos);
    EXPECT_NE(log.find("Error: scanner reports error scanning"), std::string::npos);
    EXPECT_EQ(Events::Count(EVENT_CI_VIRUS_FOUND), 0u);
}

TEST_F(FakeEngine, AbortPolls)
{
    // With a count of 3, the deadline is looked at once every three polls.
    set_AV_Engine_Abort_Count(3);
    ASSERT_EQ(ZozuSetUpScan(ctx, "a", E_ZOZU_SMTP_STREAM), 0);
    give("content", UNSPECIFIED);
    g_script = [&](AV_CALLBACK cb, AV_SCANNERHANDLE *h, void *, AV_SCANRESULT *) {
        // No deadline: never a stop, however many polls.
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(cb(h, AVM_QUERYTERMINATE, 0, 0), 0);
            EXPECT_EQ(cb(h, AVM_QUERYQUITSCANNING, 0, 0), 0);
        }
        // A passed deadline is seen at the next full count, and then at
        // every poll.
        dropDeadTime = time(nullptr) - 1;
        int polls = 0;
        // The bound of 10 ends the loop should no poll ever report a stop.
        while (cb(h, AVM_QUERYQUITSCANNING, 0, 0) == 0 && polls < 10)
            ++polls;
        // Fewer than 3 polls pass before the stop, because the deadline is checked again within
        // one count of 3.
        EXPECT_LT(polls, 3);
        EXPECT_EQ(cb(h, AVM_QUERYTERMINATE, 0, 0), 1);
        dropDeadTime = 0;
        // An abandoned scan stops at once.
        ZozuAbort(ctx);
        EXPECT_EQ(cb(h, AVM_QUERYTERMINATE, 0, 0), 1);
        return static_cast<AV_ERROR>(AVE_USERTERMINATED);
    };
    EXPECT_EQ(ZozuScanData(ctx), ZOZU_RET_DONT_USE);
}

TEST_F(FakeEngine, ParameterListsOfSetUpAndScan)
{
    // Tags are compared as raw numbers: setUp is the list left by the engine call made during
    // ZozuSetUpScan, and scan is the list from ZozuScanData.
    struct Case {
        int protocol;
        std::vector<int> setUp, scan;
    } cases[] = {
        {E_ZOZU_SMTP_STREAM,
         {100, 101, 403, 404, 424, 5, 203, 305, 412, 561},
         {100, 101, 403, 404, 424, 5, 205, 412, 561}},
        {E_ZOZU_SMTP_MSG_STREAM,
         {100, 101, 403, 404, 424, 5, 203, 305, 561},
         {100, 101, 403, 404, 424, 5, 205, 561}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.protocol);
        ASSERT_EQ(ZozuSetUpScan(ctx, "obj", c.protocol), 0);
        // Set-up sends 203 and 305 where the scan sends 205. 412 appears only for
        // E_ZOZU_SMTP_STREAM.
        EXPECT_EQ(*tagsOf(), c.setUp);
        give("content", UNSPECIFIED);
        EXPECT_EQ(ZozuScanData(ctx), ZOZU_RET_USE_ORIG);
        EXPECT_EQ(*tagsOf(), c.scan);
    }
}

}  // namespace
