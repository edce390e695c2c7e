// Recipient lists and spool records: list operations, which results are
// deferred, the blank-separated names, reading and writing ".rcp" and
// ".rmd" files (long addresses, tabs, over-long and malformed lines).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "email/MailList.h"
#include "email/settings.h"

using namespace Email;

namespace {

/* names - the addresses and codes of a list, front first. */
std::vector<std::string> names(const MailList &l)
{
    std::vector<std::string> out;
    for (const EmailAddr *e = l.head; e; e = e->next)
        out.push_back(std::string(e->text()) + " " + std::to_string(static_cast<int>(e->reason)));
    return out;
}

/* Dir - a temporary directory. */
struct Dir {
    Dir()
    {
        char t[] = "/tmp/maillist_XXXXXX";
        path = mkdtemp(t);
    }
    ~Dir() { std::filesystem::remove_all(path); }
    std::string file(const std::string &name, const std::string &text) const
    {
        std::ofstream(path + "/" + name, std::ios::binary) << text;
        return path + "/" + name;
    }
    std::string read(const std::string &name) const
    {
        std::ifstream in(path + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string path;
};

}  // namespace

TEST(MailList, AddRemoveAndMoves)
{
    MailList l;
    EXPECT_TRUE(l.IsEmpty());
    l.Add(static_cast<const char *>(nullptr), IDS_RTS450);
    l.Add(static_cast<EmailAddr *>(nullptr), IDS_RTS450);
    EXPECT_TRUE(l.IsEmpty());
    l.Add("a@x.test", IDS_NO_REASON);
    EXPECT_TRUE(l.one());
    l.Add("<b@x.test>", IDS_RTS450);
    l.Add(new EmailAddr("c@x.test", nullptr, IDS_RTS550), IDS_NO_REASON);  // -1 keeps 550
    EXPECT_EQ(names(l), (std::vector<std::string>{"<c@x.test> 550", "<b@x.test> 450", "<a@x.test> -1"}));
    EXPECT_TRUE(l.ReasonPresent(IDS_RTS450));
    EXPECT_FALSE(l.ReasonPresent(IDS_RTS451));

    MailList copy;
    copy.Add(l, false, IDS_NO_REASON);  // copies, in reverse order, own codes
    EXPECT_EQ(names(copy), (std::vector<std::string>{"<a@x.test> -1", "<b@x.test> 450", "<c@x.test> 550"}));
    EXPECT_EQ(names(l).size(), 3u);
    MailList moved;
    moved.Add("z@x.test", IDS_RTS421);
    moved.Add(l, true, COMMS_FAILED);  // moved in order, in front, codes replaced
    EXPECT_TRUE(l.IsEmpty());
    EXPECT_EQ(names(moved), (std::vector<std::string>{"<c@x.test> 1001", "<b@x.test> 1001", "<a@x.test> 1001",
                                                      "<z@x.test> 421"}));
    MailList assigned;
    assigned.Add("old@x.test", IDS_NO_REASON);
    assigned = moved;
    EXPECT_EQ(names(assigned), names(moved));

    char address[ADDRESS_TEXT_MAX + 3];
    SMTPcode code;
    ASSERT_TRUE(moved.Remove(address, &code));
    EXPECT_STREQ(address, "<c@x.test>");
    EXPECT_EQ(code, COMMS_FAILED);
    EmailAddr *e = moved.Remove();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->next, nullptr);
    delete e;
    MailList none;
    EXPECT_FALSE(none.Remove(address, nullptr));
    EXPECT_EQ(none.Remove(), nullptr);
}

TEST(MailList, DeferredResults)
{
    for (int c : {-1, 0, 250, 421, 450, 451, 452, 499, 1001, 1005, 1006})
        EXPECT_TRUE(MailList::deferCode(c)) << c;
    for (int c : {500, 550, 554, 1000, 1002, 1003, 1004, 1007})
        EXPECT_FALSE(MailList::deferCode(c)) << c;

    MailList from, to;
    to.Add("kept@x.test", IDS_RTS450);
    from.Add("e@x.test", IDS_RTS451);
    from.Add("d@x.test", IDS_RTS550);
    from.Add("c@x.test", TIMEOUTEXPIRED);
    from.Add("b@x.test", SELFSEND);
    from.Add("a@x.test", IDS_NO_REASON);
    to.ExtractDeferred(from);
    EXPECT_EQ(names(to), (std::vector<std::string>{"<a@x.test> -1", "<c@x.test> 1006", "<e@x.test> 451",
                                                   "<kept@x.test> 450"}));
    EXPECT_EQ(names(from), (std::vector<std::string>{"<b@x.test> 1004", "<d@x.test> 550"}));
}

TEST(MailList, AllNames)
{
    char text[ADDRESS_TEXT_MAX + 3];
    MailList empty;
    empty.AllNames(text);
    EXPECT_STREQ(text, "");

    MailList l;
    l.Add("b@x.test", IDS_NO_REASON);
    l.Add("a@x.test", IDS_NO_REASON);
    l.AllNames(text);
    EXPECT_STREQ(text, "<a@x.test> <b@x.test>");

    // The second address would pass 2048 characters: the first alone, no blank.
    std::string local(2030, 'l');
    MailList big;
    big.Add((local + "@two.test").c_str(), IDS_NO_REASON);
    big.Add("first@x.test", IDS_NO_REASON);
    big.AllNames(text);
    EXPECT_STREQ(text, "<first@x.test>");

    // Room used up exactly: the last blank stays, 2048 characters.
    MailList exact;
    std::string fill(2048 - 15 - 1 - 9, 'f');  // "<first@x.test> " + "<" fill "@x.test>" + " "
    exact.Add((fill + "@x.test").c_str(), IDS_NO_REASON);
    exact.Add("first@x.test", IDS_NO_REASON);
    exact.AllNames(text);
    EXPECT_EQ(std::strlen(text), 2048u);
    EXPECT_EQ(text[2047], ' ');
}

TEST(Recipients, ReadRcpAndRmd)
{
    Dir d;
    Recipients r;
    // ".rcp": every line an address with -1; a tab stays inside the address;
    // a CR ends a line's text; the list is in reverse order.
    d.file("m.rcp", "from@x.test\r\na@x.test\nb\tc@x.test\n");
    ASSERT_TRUE(r.Read(FileName((d.path + "/m.rcp").c_str()), false));
    EXPECT_STREQ(r.GetSender(), "from@x.test");
    EXPECT_EQ(names(r), (std::vector<std::string>{"<b\tc@x.test> -1", "<a@x.test> -1"}));

    d.file("m.rmd", "2001/03/17@13:05:09_GMT\n1970/00/01@00:00:00_GMT\n3\n<from@x.test>\n"
                    "<a@x.test>\t450\n<b@x.test>\n<c\td@x.test>\t1006\n");
    ASSERT_TRUE(r.Read(FileName((d.path + "/m.rmd").c_str()), true));
    char t[32];
    EXPECT_STREQ(r.firstSendTime().Get(t), "2001/03/17@13:05:09_GMT");
    EXPECT_EQ(r.lastSendTime().Time, 0);
    EXPECT_EQ(r.tries(), 3);
    EXPECT_STREQ(r.GetSender(), "<from@x.test>");
    EXPECT_EQ(names(r), (std::vector<std::string>{"<c\td@x.test> 1006", "<b@x.test> -1", "<a@x.test> 450"}));

    // Refused: an empty file, a missing one, a count that is no number, a
    // code that is no number, a missing sender line.
    for (const char *bad :
         {"", "2001/03/17@13:05:09_GMT\n1970/00/01@00:00:00_GMT\nthree\n<f@x.test>\n",
          "2001/03/17@13:05:09_GMT\n1970/00/01@00:00:00_GMT\n1\n<f@x.test>\n<a@x.test>\tx\n",
          "2001/03/17@13:05:09_GMT\n1970/00/01@00:00:00_GMT\n1\n"}) {
        d.file("bad.rmd", bad);
        EXPECT_FALSE(r.Read(FileName((d.path + "/bad.rmd").c_str()), true)) << bad;
        if (*bad) {
            EXPECT_TRUE(r.IsEmpty());  // nothing half-read is kept
        }
    }
    EXPECT_FALSE(r.Read(FileName((d.path + "/none.rmd").c_str()), true));
}

TEST(Recipients, LongAddressesRoundTripAndOverlongLinesRefuseTheRecord)
{
    Dir d;
    std::string longSender = "<" + std::string(ADDRESS_TEXT_MAX - 10, 's') + "@long.test>";
    std::string longRcpt = std::string(ADDRESS_TEXT_MAX - 10, 'r') + "@long.test";
    ASSERT_EQ(longSender.size(), static_cast<size_t>(ADDRESS_TEXT_MAX + 2));
    Recipients w;
    w.setSender(longSender.c_str());
    w.Add("after@x.test", IDS_RTS450);
    w.Add(longRcpt.c_str(), IDS_NO_REASON);
    w.Add("before@x.test", IDS_RTS421);
    FileName record((d.path + "/long.rmd").c_str());
    ASSERT_TRUE(w.OverWrite(record));
    EXPECT_TRUE(w.IsEmpty());  // writing empties the list

    Recipients r;
    ASSERT_TRUE(r.Read(record, true));
    EXPECT_EQ(std::string(r.GetSender()), longSender);
    EXPECT_EQ(names(r), (std::vector<std::string>{"<after@x.test> 450", "<" + longRcpt + "> -1",
                                                  "<before@x.test> 421"}));
    EXPECT_EQ(r.tries(), 1);

    // A line longer than any stored address: the record is unreadable as a
    // whole, not read up to that line.
    std::string over(RECORD_LINE_MAX + 1, 'x');
    d.file("over.rmd", "2001/03/17@13:05:09_GMT\n2001/03/17@13:05:09_GMT\n1\n<f@x.test>\n<a@x.test>\t450\n" +
                           over + "\n<b@x.test>\t450\n");
    EXPECT_FALSE(r.Read(FileName((d.path + "/over.rmd").c_str()), true));
    d.file("oversender.rcp", std::string(RECORD_ADDRESS_MAX + 1, 's') + "\n<b@x.test>\n");
    EXPECT_FALSE(r.Read(FileName((d.path + "/oversender.rcp").c_str()), false));
    d.file("overtime.rmd",
           std::string(64, '1') + "\n2001/03/17@13:05:09_GMT\n1\n<f@x.test>\n<a@x.test>\t450\n");
    EXPECT_FALSE(r.Read(FileName((d.path + "/overtime.rmd").c_str()), true));
}

TEST(Recipients, OverWriteTimesCountAndOrder)
{
    Dir d;
    FileName record((d.path + "/m.rmd").c_str());
    Recipients r;
    r.setSender("from@x.test");
    EXPECT_FALSE(r.OverWrite(record));  // nothing to write
    EXPECT_FALSE(std::filesystem::exists(d.path + "/m.rmd"));

    // First write with an untried recipient: the zero time, so the next
    // pass tries at once.
    r.Add("a@x.test", IDS_NO_REASON);
    r.Add("b@x.test", IDS_RTS450);
    ASSERT_TRUE(r.OverWrite(record));
    std::string text = d.read("m.rmd");
    char first[32];
    r.firstSendTime().Get(first);
    EXPECT_EQ(text, std::string(first) +
                        "\n1970/00/01@00:00:00_GMT\n1\n<from@x.test>\n<b@x.test>\t450\n<a@x.test>\t-1\n");
    struct stat st {};
    ASSERT_EQ(stat((d.path + "/m.rmd").c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0664u & ~mask);

    // Read and written back: reverse order, count up, last attempt now.
    ASSERT_TRUE(r.Read(record, true));
    ASSERT_TRUE(r.OverWrite(record));
    text = d.read("m.rmd");
    EXPECT_NE(text.find("\n2\n<from@x.test>\n<a@x.test>\t-1\n<b@x.test>\t450\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("1970/00/01"), std::string::npos);
    // Nothing but the record is left in the directory (no temporary file).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path), {}), 1);

    // An unwritable directory: false, and the old record stays as it was.
    if (geteuid() != 0) {
        chmod(d.path.c_str(), 0555);
        r.Add("c@x.test", IDS_RTS450);
        EXPECT_FALSE(r.OverWrite(record));
        chmod(d.path.c_str(), 0755);
        EXPECT_EQ(d.read("m.rmd"), text);
    }
    Recipients::test();
}
