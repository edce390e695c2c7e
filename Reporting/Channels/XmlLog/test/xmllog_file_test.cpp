/* xmllog_file_test - the file side of the XML log: escaping, the bounded
 * buffer, templates, appends, batches that survive kill -9 before their sync,
 * files closed again after a write cut short, repair after failed writes, files that are not ours, compression without
 * overwriting, tidying and ageing. */
#include "CBWXMLLogFile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using xmllog::CBWXMLLogFile;

namespace {

std::vector<std::string> g_log;
time_t g_now = 0;

void capture(int, const char *message)
{
    g_log.emplace_back(message);
}
time_t fixed_clock()
{
    return g_now;
}

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool logged(const std::string &part)
{
    for (const auto &line : g_log)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

/* run - exit status of a shell command. */
int run(const std::string &cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

/* TestLog - the file part with its protected steps reachable. */
class TestLog : public CBWXMLLogFile {
public:
    using CBWXMLLogFile::CBWXMLLogFile;
    bool open(long t)
    {
        if (!OpenFile(t))
            return false;
        if (!m_fHeaderValid)
            GenerateLogTemplate();
        return true;
    }
    void record(const std::string &body)
    {
        AddToBuffer(("<MANAGEMENT " + body + "/>\n").c_str());
        CommitRecord();
    }
    int flush(Sync sync = Sync::Now) { return WriteBuffer(sync); }
    void close() { CloseFile(); }
};

class xmllog_file : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_log.clear();
        xmllog::setLogSink(capture);
        g_now = 994000000;  // 2001-07-01
        xmllog::setClock(fixed_clock);
        char tmpl[] = "/tmp/xmllog_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        xmllog::setLogSink(nullptr);
        xmllog::setClock(nullptr);
        fs::remove_all(dir);
    }
    std::string d() const { return dir.string() + "/"; }
    bool wellFormed(const fs::path &p) { return run("xmllint --noout '" + p.string() + "'") == 0; }

    fs::path dir;
};

const long k1000 = 993945600 + 10 * 3600;  // 2001-07-01 10:00:00 GMT

TEST(xmllog_escape, wide_and_narrow_values)
{
    struct Case {
        std::wstring in;
        std::string out;
    } wide[] = {
        {L"\t&\u00e9", "\\0x09&amp;\xC3\xA9"},
        {L"<a href=\"x\">'", "&lt;a href=&quot;x&quot;&gt;&apos;"},
        {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},  // a pair
        {std::wstring{wchar_t(0xD83D)}, "\xEF\xBF\xBD"},                       // lone high at end
        {std::wstring{wchar_t(0xD83D), L'a'}, "\xEF\xBF\xBD"
                                              "a"},         // high, no low
        {std::wstring{wchar_t(0xDE00)}, "\xEF\xBF\xBD"},    // lone low
        {std::wstring{wchar_t(0x110000)}, "\xEF\xBF\xBD"},  // beyond Unicode
        {std::wstring{wchar_t(0x7FFFFFFF)}, "\xEF\xBF\xBD"},
        {std::wstring{wchar_t(0xFFFE)}, "\xEF\xBF\xBD"},  // no XML char
        {std::wstring{static_cast<wchar_t>(0x80000000u)}, " "},
        {std::wstring{wchar_t(0x10FFFF)}, "\xF4\x8F\xBF\xBF"},
        {L"", ""},
        {L"plain run & more\u00e9 text<", "plain run &amp; more\xC3\xA9 text&lt;"},  // runs between escapes
    };
    for (const auto &c : wide) {
        std::string out;
        xmllog::escapeWide(out, c.in.c_str());
        EXPECT_EQ(out, c.out);
    }
    std::string narrow;
    xmllog::escapeNarrow(narrow, "a\xE9\n&\x7F");
    EXPECT_EQ(narrow, "a&#xe9;\\0x0A&amp;\x7F");
    narrow.clear();
    xmllog::escapeNarrow(narrow, "first run<b>second run\x01 last run");
    EXPECT_EQ(narrow, "first run&lt;b&gt;second run\\0x01 last run");
    std::string none;
    xmllog::escapeWide(none, nullptr);
    xmllog::escapeNarrow(none, nullptr);
    EXPECT_EQ(none, "");
}

TEST(xmllog_escape, buffer_keeps_its_limit)
{
    xmllog::XMLBuffer b(10);
    EXPECT_FALSE(b.AddToBuffer(nullptr, 3));
    EXPECT_FALSE(b.AddToBuffer(std::string()));
    EXPECT_TRUE(b.AddToBuffer(std::string("123456")));
    EXPECT_FALSE(b.AddToBuffer(std::string("12345"))) << "would pass the limit";
    EXPECT_EQ(b.getLength(), 6u);
    EXPECT_TRUE(b.AddToBuffer(std::string("1234")));
    b.reset();
    EXPECT_EQ(b.getLength(), 0u);
    EXPECT_EQ(b.getContent(), nullptr);
}

TEST(xmllog_escape, file_stamps_are_half_hours)
{
    EXPECT_EQ(CBWXMLLogFile::fileStamp(k1000 + 29 * 60 + 59), "200107011000");
    EXPECT_EQ(CBWXMLLogFile::fileStamp(k1000 + 30 * 60), "200107011030");
    EXPECT_EQ(CBWXMLLogFile::fileStamp(0), "197001010000");
}

TEST_F(xmllog_file, new_file_gets_template_and_stays_well_formed)
{
    TestLog log(d(), 180);
    ASSERT_TRUE(log.open(k1000));
    fs::path file = dir / "Log200107011000.xml";
    EXPECT_EQ(log.fileName(), file.string());
    EXPECT_EQ(slurp(file), std::string(CBWXMLLogFile::kDeclaration) + "\n<BWLOG>\n</BWLOG>");
    EXPECT_TRUE(wellFormed(file));

    log.record("EVENTID=\"1\"");
    log.record("EVENTID=\"2\"");
    EXPECT_GT(log.flush(), 0);
    std::string text = slurp(file);
    EXPECT_NE(text.find("<MANAGEMENT EVENTID=\"2\"/>\n</BWLOG>"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 8), "</BWLOG>");
    EXPECT_TRUE(wellFormed(file));
    EXPECT_EQ(log.flush(), 0) << "nothing buffered";
    log.close();
    EXPECT_TRUE(wellFormed(file));
}

TEST_F(xmllog_file, batches_are_in_the_file_at_once_and_survive_kill9)
{
    // A batch left to the background sync is in the file (the kernel's
    // copy) when the flush returns: a process killed right after it loses
    // none of its records, and the file ends with its closing tag.
    fs::path file = dir / "Log200107011000.xml";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        TestLog log(d(), 180);
        if (!log.open(k1000))
            _exit(10);
        for (int batch = 0; batch < 50; ++batch) {
            for (int i = 0; i < 21; ++i)
                log.record("EVENTID=\"" + std::to_string(batch * 21 + i) + "\"");
            if (log.flush(CBWXMLLogFile::Sync::Soon) <= 0)
                _exit(11);
        }
        raise(SIGKILL);
        _exit(12);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
    EXPECT_TRUE(wellFormed(file));
    std::string text = slurp(file);
    EXPECT_NE(text.find("EVENTID=\"1049\"/>\n</BWLOG>"), std::string::npos);
    std::size_t count = 0;
    for (std::size_t at = text.find("<MANAGEMENT "); at != std::string::npos;
         at = text.find("<MANAGEMENT ", at + 1))
        ++count;
    EXPECT_EQ(count, 1050u);

    // In this process: later and earlier batches mix, a flush asking for
    // the disk with nothing new buffered writes nothing, and the file is
    // appended to in order.
    TestLog log(d(), 180);
    ASSERT_TRUE(log.open(k1000 + 60));
    for (CBWXMLLogFile::Sync sync :
         {CBWXMLLogFile::Sync::Soon, CBWXMLLogFile::Sync::Now, CBWXMLLogFile::Sync::Soon}) {
        log.record("EVENTID=\"x\"");
        EXPECT_GT(log.flush(sync), 0);
        EXPECT_TRUE(wellFormed(file));
    }
    EXPECT_EQ(log.flush(CBWXMLLogFile::Sync::Now), 0) << "nothing buffered";
    log.close();
    text = slurp(file);
    EXPECT_NE(text.find("EVENTID=\"x\"/>\n</BWLOG>"), std::string::npos);
    EXPECT_TRUE(wellFormed(file));
    EXPECT_TRUE(g_log.empty());
}

TEST(xmllog_sync, background_sync_failure_is_logged)
{
    // A pipe cannot be synced: the thread must say so, and finish the
    // request it holds before it is joined.
    g_log.clear();
    xmllog::setLogSink(capture);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        xmllog::BackgroundSync syncer;
        syncer.request(fds[1], "the-pipe");
    }
    close(fds[0]);
    close(fds[1]);
    xmllog::setLogSink(nullptr);
    EXPECT_TRUE(logged("could not write 'the-pipe' to the disk"));
}

TEST_F(xmllog_file, restart_appends_before_closing_tag)
{
    fs::path file = dir / "Log200107011030.xml";
    {
        TestLog log(d(), 180);
        ASSERT_TRUE(log.open(k1000 + 1800));
        log.record("EVENTID=\"1\"");
        log.close();
    }
    TestLog again(d(), 180);
    ASSERT_TRUE(again.open(k1000 + 2400));  // 10:40, same half hour
    EXPECT_EQ(again.fileName(), file.string());
    again.record("EVENTID=\"2\"");
    again.close();
    std::string text = slurp(file);
    EXPECT_EQ(text.find("<BWLOG>"), text.rfind("<BWLOG>")) << "no second template";
    EXPECT_LT(text.find("EVENTID=\"1\""), text.find("EVENTID=\"2\""));
    EXPECT_TRUE(wellFormed(file));
    EXPECT_TRUE(g_log.empty());
}

TEST_F(xmllog_file, write_cut_short_anywhere_is_closed_after_the_last_complete_record)
{
    // A batch is one write over the old closing tag; a process killed in
    // the middle of it leaves any prefix of the batch in the file.  Opening
    // the file again closes it after the last complete record of that
    // prefix, keeps every complete one and appends after it.
    fs::path file = dir / "Log200107011000.xml";
    std::string before, after;
    {
        TestLog log(d(), 180);
        ASSERT_TRUE(log.open(k1000));
        log.record("EVENTID=\"1\"");
        log.close();
        before = slurp(file);
        ASSERT_TRUE(log.open(k1000));
        for (const char *body :
             {"EVENTID=\"2\" A=\"&lt;x/&gt;\"", "EVENTID=\"3\"", "EVENTID=\"4\" B=\"\\0x0A\""})
            log.record(body);
        log.close();
        after = slurp(file);
    }
    ASSERT_TRUE(wellFormed(file));  // so is every file below: records whole, then the tag
    const std::size_t at = before.size() - 8;
    ASSERT_EQ(after.compare(0, at, before, 0, at), 0);
    const std::string batch = after.substr(at);  // the records and the new closing tag
    for (std::size_t cut = 0; cut <= batch.size(); ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        std::string torn = before.substr(0, at) + batch.substr(0, cut);
        if (cut < 8)
            torn += before.substr(at + cut);  // the rest of the old closing tag
        std::ofstream(file, std::ios::binary | std::ios::trunc) << torn;
        std::string kept = batch.substr(0, cut);
        kept.erase(kept.rfind('\n') == std::string::npos ? 0 : kept.rfind('\n') + 1);
        g_log.clear();
        {
            TestLog log(d(), 180);
            ASSERT_TRUE(log.open(k1000));
            EXPECT_EQ(slurp(file), before.substr(0, at) + kept + "</BWLOG>");
            log.record("EVENTID=\"5\"");
            log.close();
        }
        EXPECT_EQ(slurp(file), before.substr(0, at) + kept + "<MANAGEMENT EVENTID=\"5\"/>\n</BWLOG>");
        EXPECT_FALSE(fs::exists(dir / "Log200107011000.xml.bad")) << "nothing moved aside";
        EXPECT_EQ(logged("after its last complete record"), torn != before && torn != after);
    }

    // A torn leftover of an earlier half hour is closed before it is
    // compressed.
    fs::path old = dir / "Log200107010930.xml";
    std::ofstream(old, std::ios::binary) << after.substr(0, after.size() - 20);
    TestLog log(d(), 180);
    ASSERT_TRUE(log.open(k1000));
    ASSERT_EQ(run("gzip -dk '" + old.string() + ".gz'"), 0);
    EXPECT_TRUE(wellFormed(old));
    EXPECT_NE(slurp(old).find("EVENTID=\"3\"/>\n</BWLOG>"), std::string::npos);
}

TEST_F(xmllog_file, foreign_or_cut_file_is_moved_aside_not_overwritten)
{
    // Ours at the start but no cut write of ours at the end (a NUL, a line
    // of other text), or not ours at all: kept aside, a fresh file started.
    const std::string head = std::string(CBWXMLLogFile::kDeclaration) + "\n<BWLOG>\n";
    fs::path file = dir / "Log200107011000.xml";
    struct Case {
        std::string content;
    } cases[] = {{"some other first line\n"},
                 {head + "<MANAGEMENT EVENTID=\"1\"/>\n<MANAG" + std::string(3, '\0')},
                 {head + "<MANAGEMENT EVENTID=\"1\"/>\nother text"},
                 {head + "</BWLOG>\n"}};
    for (const auto &c : cases) {
        fs::remove_all(dir);
        fs::create_directory(dir);
        g_log.clear();
        std::ofstream(file) << c.content;
        TestLog log(d(), 180);
        ASSERT_TRUE(log.open(k1000));
        EXPECT_TRUE(logged("does not have correct header"));
        EXPECT_TRUE(logged("aside"));
        EXPECT_FALSE(logged("no disk space")) << "the cause is the header, not the disk";
        EXPECT_EQ(slurp(dir / "Log200107011000.xml.bad"), c.content);
        log.record("EVENTID=\"1\"");
        EXPECT_GT(log.flush(), 0) << "the first records are kept";
        log.close();
        EXPECT_TRUE(wellFormed(file));
        EXPECT_NE(slurp(file).find("EVENTID=\"1\""), std::string::npos);
    }
    // A second bad file of the same name gets a numbered name.
    std::ofstream(file, std::ios::trunc) << "junk";
    TestLog log(d(), 180);
    ASSERT_TRUE(log.open(k1000));
    EXPECT_TRUE(fs::exists(dir / "Log200107011000.xml.bad1"));
}

TEST_F(xmllog_file, failed_write_drops_counts_and_repairs)
{
    // In a child with a small file-size limit, writes past it fail with
    // EFBIG; the file must still end with the closing tag and the loss be
    // counted.  The child reports through its exit status.
    fs::path file = dir / "Log200107011000.xml";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        TestLog log(d(), 180);
        if (!log.open(k1000))
            _exit(10);
        struct rlimit rl = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &rl);
        log.record("EVENTID=\"1\"");
        if (log.flush() <= 0)
            _exit(11);
        for (int i = 0; i < 3; ++i)
            log.record("EVENTID=\"big\" X=\"" + std::string(3000, 'x') + "\"");
        if (log.flush() != -1)
            _exit(12);
        if (log.lostRecords() != 3)
            _exit(13);
        if (!logged("could not write due to"))
            _exit(14);
        log.record("EVENTID=\"2\"");
        if (log.flush() <= 0)
            _exit(15);
        if (!logged("has lost 3 records"))
            _exit(16);
        log.close();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(wellFormed(file));
    std::string text = slurp(file);
    EXPECT_EQ(text.find("big"), std::string::npos);
    EXPECT_NE(text.find("EVENTID=\"2\""), std::string::npos);
}

TEST_F(xmllog_file, full_buffer_drops_and_counts_records)
{
    TestLog log(d(), 180, 60);  // room for two small records
    for (int i = 0; i < 5; ++i)
        log.record("EVENTID=\"" + std::to_string(i) + "\"");  // no file yet: all buffered
    EXPECT_EQ(log.lostRecords(), 3);
    EXPECT_TRUE(logged("buffer is full"));
    ASSERT_TRUE(log.open(k1000));
    EXPECT_GT(log.flush(), 0);
    EXPECT_TRUE(logged("has lost 3 records"));
    log.close();
    EXPECT_TRUE(wellFormed(dir / "Log200107011000.xml"));
}

TEST_F(xmllog_file, compression_never_overwrites)
{
    fs::path file = dir / "Log200107011000.xml";
    std::ofstream(file) << "first";
    ASSERT_TRUE(CBWXMLLogFile::compressFile(file.string()));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(run("gzip -t '" + file.string() + ".gz'"), 0);

    std::ofstream(file) << "second";  // the clock went back: same half hour again
    ASSERT_TRUE(CBWXMLLogFile::compressFile(file.string()));
    EXPECT_EQ(run("zcat '" + file.string() + ".gz' | grep -qx first"), 0);
    EXPECT_EQ(run("zcat '" + file.string() + ".1.gz' | grep -qx second"), 0);
    EXPECT_FALSE(fs::exists(dir / "Log200107011000.xml.gzt"));

    EXPECT_FALSE(CBWXMLLogFile::compressFile((dir / "missing").string()));
    EXPECT_TRUE(logged("Compression - Could not open"));
}

TEST_F(xmllog_file, first_open_compresses_leftovers_of_other_half_hours)
{
    for (const char *name : {"Log200107010930.xml", "Log200107011000.xml", "Log200107010900.xml.gz",
                             "Logshort.xml", "Other200107010930.xml"})
        std::ofstream(dir / name) << "x";
    TestLog log(d(), 180);
    ASSERT_TRUE(log.open(k1000));
    EXPECT_TRUE(fs::exists(dir / "Log200107010930.xml.gz"));
    EXPECT_FALSE(fs::exists(dir / "Log200107010930.xml"));
    EXPECT_FALSE(fs::exists(dir / "Log200107011000.xml.gz")) << "the current half hour stays";
    EXPECT_TRUE(fs::exists(dir / "Logshort.xml"));
    EXPECT_TRUE(fs::exists(dir / "Other200107010930.xml"));
    EXPECT_FALSE(fs::exists(dir / "Log200107010900.xml.gz.gz"));
}

TEST_F(xmllog_file, ageing_keeps_history_days)
{
    // 180 days of history on 1 July 2001: the cutoff is 1 January 2001.
    for (const char *name : {"Log200012312330.xml.gz", "Log200012310000.xml", "Log200101010000.xml.gz",
                             "Log200106300000.xml.gz", "Logabcdefgh.xml", "Log2000.xml"})
        std::ofstream(dir / name) << "x";
    for (time_t t : {time_t(993945600), time_t(993945600 + 86399)}) {  // any time of that day
        g_now = t;
        TestLog log(d(), 180);
        ASSERT_TRUE(log.open(k1000));
        log.close();
    }
    EXPECT_FALSE(fs::exists(dir / "Log200012312330.xml.gz"));
    EXPECT_FALSE(fs::exists(dir / "Log200012310000.xml"));
    EXPECT_FALSE(fs::exists(dir / "Log200012310000.xml.gz"));
    EXPECT_TRUE(fs::exists(dir / "Log200101010000.xml.gz"));
    EXPECT_TRUE(fs::exists(dir / "Log200106300000.xml.gz"));
    EXPECT_TRUE(fs::exists(dir / "Logabcdefgh.xml.gz")) << "no date: compressed, kept";
}

TEST_F(xmllog_file, unopenable_directory_is_logged)
{
    TestLog log(d() + "missing/", 180);
    EXPECT_FALSE(log.open(k1000));
    EXPECT_FALSE(log.IsOpen());
    EXPECT_TRUE(logged("could not open log file"));
}

}  // namespace
