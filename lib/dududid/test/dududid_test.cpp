// The message-cleaning library: decomposition (reader, headers, names,
// limits, decoders), uuencoded blocks and the Subject parser, encoded-word
// names, the clean plan and the rebuilt message.  Whole-message behaviour
// against Python's email package and munpack is in tests/e2e.
#include <gtest/gtest.h>
#include <md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Reporter.h"
#include "dududid/mimemsg.h"
#include "dududid/rfc2047.h"
#include "dududid/textmsg.h"
#include "internal.h"
#include "zozu/logging.h"

using evrep::AbstractReporter;
using evrep::ErrorMode;
using evrep::Reporter;

// Defines the reporter factory to return null for the test binary.
AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {
// Collects every formatted RVSendLog message, so tests can clear it and search what the library
// logged.
std::vector<std::string> logged;
// Receives the warning hook's texts in the Content-MD5 test.
std::vector<std::string> warned;
}  // namespace

// Formats the message into a 2048-byte buffer; vsnprintf truncates anything longer. The text is
// appended to logged instead of being sent anywhere.
void zozu::RVSendLog(EVENT_T, const char *msg, ...)
{
    char buf[2048];
    va_list args;
    va_start(args, msg);
    vsnprintf(buf, sizeof buf, msg, args);
    va_end(args);
    logged.push_back(buf);
}

namespace {

namespace fs = std::filesystem;
using namespace dududid;

// Reads a whole file as bytes. A file that cannot be opened gives an empty string, which the
// rebuild tests use to see that no output was written.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// DenyList - a cfgrec holding a list of arguments.
struct DenyList {
    // Builds the pointer array once, after args holds its final strings, so argv and rec point
    // into storage that does not change. The object must outlive any decomposition that holds
    // &rec.
    explicit DenyList(std::vector<std::string> a) : args(std::move(a))
    {
        for (auto &s : args)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        rec.argc = static_cast<int>(args.size());
        rec.argv = argv.data();
    }
    std::vector<std::string> args;
    std::vector<char *> argv;
    cfgrec rec{};
};

// Decomposed - one message decomposed into a private directory.
class Decomposed {
public:
    // Each instance gets its own root, named from the process id and a running counter. The
    // message text is written there byte for byte. The optional before hook receives root so a
    // test can plant files before decomposition. destDir is pointed at root/parts, which must
    // exist beforehand. cmd is taken by value, so the caller's command is not changed.
    explicit Decomposed(const std::string &text, unMimeCmd cmd = {},
                        const std::function<void(const fs::path &)> &before = nullptr)
    {
        root = fs::temp_directory_path() /
               ("dududid-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(root / "parts");
        dest = (root / "parts").string();
        msgPath = (root / "msg").string();
        std::ofstream(msgPath, std::ios::binary) << text;
        if (before)
            before(root);
        in = fopen(msgPath.c_str(), "r");
        cmd.destDir = dest.data();
        result = unmimeFromStream(in, &cmd, &msg);
    }
    // Releases the message and its part files first, then the input stream, then everything left
    // under root, including the message and output files.
    ~Decomposed()
    {
        unmimeClose(&msg);
        fclose(in);
        fs::remove_all(root);
    }
    // Not copyable, because the destructor releases msg, in and root, which a copy would release
    // twice.
    Decomposed(const Decomposed &) = delete;
    Decomposed &operator=(const Decomposed &) = delete;

    // at() throws for an index outside parts instead of reading past it.
    const mimePartStruct_T &part(int k) const { return msg->parts.at(k); }
    std::string file(int k) const { return part(k).fileName ? slurp(part(k).fileName) : "<none>"; }
    // rebuild - the cleaned message and its result.
    std::string rebuild(int *r, const char *textDir = nullptr, const char *name = nullptr)
    {
        std::string out = (root / "out").string();
        *r = cleanMessageIntoFname(msg, textDir, name, out.c_str());
        return slurp(out);
    }
    // Feeds one plan entry for part k, addressed by the part file's path, and requires a result of
    // 0. The ASSERT only returns from plan, not from the calling test.
    void plan(int k, ECleanAction a, const char *virus = nullptr, const char *newFile = nullptr)
    {
        std::string f = part(k).fileName;
        // Positional order: part file, action, virus name, new file. The CleanPlan test confirms
        // the last two by checking vName and newFile.
        MimeCleanStruct e{f.data(), a, const_cast<char *>(virus), const_cast<char *>(newFile)};
        ASSERT_EQ(parseCleanPlan(msg, &e), 0);
    }

    // Shared by all instances, so two decompositions in one process never share a root.
    static inline int counter = 0;
    fs::path root;
    std::string dest, msgPath;
    FILE *in = nullptr;
    mimeMsg msg = nullptr;
    unMimeResult result;
};

// Builds a message with LF line ends. It has a preamble, then a delimiter line before each part
// and a line feed after it, then the closing delimiter and an epilogue. For example, {P} gives
// "...\n\npreamble\n--BOUND\nP\n--BOUND--\nepilogue\n". The line feed after P is the one the
// offsets test expects in front of the next delimiter.
std::string multipart(const std::vector<std::string> &parts, const std::string &boundary = "BOUND",
                      const std::string &type = "multipart/mixed")
{
    std::string m =
        "From: a@b\nSubject: test\nContent-Type: " + type + "; boundary=\"" + boundary + "\"\n\npreamble\n";
    for (const auto &p : parts)
        m += "--" + boundary + "\n" + p + "\n";
    return m + "--" + boundary + "--\nepilogue\n";
}

// The encoded data has no line breaks, so the whole body is one line. The name is inserted as
// given, quotes included.
std::string b64part(const std::string &name, const std::string &data)
{
    std::string enc = base64Encode(reinterpret_cast<const unsigned char *>(data.data()), data.size());
    return "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
           "Content-Disposition: attachment; filename=\"" +
           name + "\"\n\n" + enc + "\n";
}

// A part whose decoded body is exactly "Hello\n".
const std::string textPart = "Content-Type: text/plain\nContent-Transfer-Encoding: 7bit\n\nHello\n";

TEST(Decompose, PartsOffsetsNamesAndDefaults)
{
    // The explicit length 6 keeps the leading zero byte in the data.
    Decomposed d(multipart({textPart, b64part("a.bin", std::string("\0\1\2xyz", 6))}));
    ASSERT_EQ(d.result, eOkay);
    ASSERT_EQ(d.msg->numParts, 2);
    EXPECT_EQ(d.file(0), "Hello\n");
    EXPECT_EQ(d.file(1), std::string("\0\1\2xyz", 6));
    // An unnamed text part is given the suffix "noname.txt".
    EXPECT_STREQ(d.part(0).nameSuffix, "noname.txt");
    EXPECT_STREQ(d.part(1).origName, "a.bin");
    // Part files are numbered from 1, so the second part's file ends in "-part2-" followed by its
    // name.
    EXPECT_TRUE(std::string(d.part(1).fileName).ends_with("-part2-a.bin"));
    EXPECT_TRUE(fs::path(d.part(1).fileName).filename().string().starts_with("JOXMM"));
    EXPECT_EQ(d.part(1).encoding, ENC_BASE64);
    EXPECT_EQ(d.part(0).encoding, ENC_7BIT);
    EXPECT_EQ(d.part(0).boundaryLevel, 1);
    // The part starts at the line feed in front of its delimiter and its
    // body ends before the next delimiter's line feed.
    std::string text = slurp(d.msgPath);
    // myBoundaryOffset points at the line feed, so its 8 bytes are "\n--BOUND".
    EXPECT_EQ(text.substr(d.part(0).myBoundaryOffset, 8), "\n--BOUND");
    EXPECT_EQ(text.substr(d.part(0).bodyOffset, d.part(0).partSize), "Hello\n");
    EXPECT_EQ(text.substr(d.part(1).bodyOffset + d.part(1).partSize, 8), "\n--BOUND");
    // The returned name is heap memory that the caller frees.
    char *name = getPartName(d.msg);
    EXPECT_STREQ(name, "noname.txt");
    free(name);
}

TEST(Decompose, DelimiterOnFirstBodyLineNestedLevelsAndMissingBoundary)
{
    // Delimiter right after the header; an outer delimiter inside an inner
    // level ends both.
    std::string inner = "Content-Type: multipart/alternative; boundary=IN\n\n--IN\n" + textPart +
                        "\n--IN\nContent-Type: text/html\nContent-Transfer-Encoding: 8bit\n\n<b>x</b>\n";
    // The inner level has no closing "--IN--". The outer "\n--OUT" ends both levels, giving three
    // parts: text, html and z.bin.
    std::string m = "Content-Type: multipart/mixed; boundary=OUT\n\n--OUT\n" + inner + "\n--OUT\n" +
                    b64part("z.bin", "zz") + "\n--OUT--\n";
    Decomposed d(m);
    ASSERT_EQ(d.result, eOkay);
    ASSERT_EQ(d.msg->numParts, 3);
    EXPECT_EQ(d.file(1), "<b>x</b>\n");
    // The html part sits one level deeper than parts directly under the outer boundary.
    EXPECT_EQ(d.part(1).boundaryLevel, 2);
    EXPECT_EQ(d.file(2), "zz");

    // No boundary parameter: every line beginning with "--" delimits.
    Decomposed nb("Content-Type: multipart/mixed\n\n--x\n" + textPart + "\n--y\n" + b64part("q", "q") +
                  "\n--\n");
    ASSERT_EQ(nb.result, eOkay);
    EXPECT_EQ(nb.msg->numParts, 2);

    // Boundaries are compared over 70 characters.
    std::string longB(80, 'b');
    // The first delimiter repeats only the boundary's first 70 characters and then adds "XYZ", yet
    // it still opens the part.
    Decomposed lb("Content-Type: multipart/mixed; boundary=" + longB + "\n\n--" + longB.substr(0, 70) +
                  "XYZ\n" + textPart + "\n--" + longB + "--\n");
    ASSERT_EQ(lb.result, eOkay);
    EXPECT_EQ(lb.file(0), "Hello\n");
}

TEST(Decompose, PlainMessagesAndEncodings)
{
    // No Content-Type or encoding header, so nothing is treated as an attachment.
    Decomposed plain("Subject: hi\n\njust text\n");
    EXPECT_EQ(plain.result, eNoAttachments);

    // The first empty line ends the header; the second one, at the body's start, is dropped.
    Decomposed seven("Content-Transfer-Encoding: 7bit\n\n\nline\n");
    ASSERT_EQ(seven.result, eOkay);
    EXPECT_STREQ(seven.part(0).nameSuffix, "noname.txt");
    // A single-entity message starts at offset 0, since there is no delimiter.
    EXPECT_EQ(seven.part(0).myBoundaryOffset, 0);
    EXPECT_EQ(seven.file(0), "line\n") << "line ends at the very start are dropped";

    // Traced: "=3D" gives "=", the soft break "=\n" joins "b" and "c", "=e9" gives byte 0xE9, and
    // CRLF becomes LF. The trailing "=4" is a cut escape and ends the body.
    Decomposed qp("Content-Type: application/x-y\nContent-Transfer-Encoding: quoted-printable\n\n"
                  "a=3Db=\nc=e9\r\nz=4");
    ASSERT_EQ(qp.result, eOkay);
    EXPECT_EQ(qp.file(0), "a=bc\xe9\nz") << "a cut escape at the end ends the body";

    // A last base64 group cut short is decoded as far as it goes, not
    // turned into a failure that would be retried for ever.
    Decomposed cut("Content-Type: application/x-y\nContent-Transfer-Encoding: base64\n\nQUJDRA\n");
    ASSERT_EQ(cut.result, eOkay);
    EXPECT_EQ(cut.file(0), "ABCD");

    // The "=" line ends the base64 data, so "garbage" after it adds nothing.
    Decomposed bin("Content-Type: application/x-y\nContent-Transfer-Encoding: base64\n\nQUJD\n=garbage\n");
    EXPECT_EQ(bin.file(0), "ABC");
}

TEST(Decompose, NamesEncodedWordsRfc2231AndDeniedLists)
{
    // The name is an encoded word inside a quoted parameter. Its charset is kept, and the decoded
    // form is the one used for the suffix.
    std::string ew = "Content-Type: application/octet-stream; name=\"=?ISO-8859-1?B?dmlydXMuZXhl?=\"\n"
                     "Content-Transfer-Encoding: base64\n\nQUJD\n";
    Decomposed named(multipart({ew}));
    ASSERT_EQ(named.result, eOkay);
    EXPECT_STREQ(named.part(0).nameCharset, "ISO-8859-1");
    EXPECT_STREQ(named.part(0).decodedName, "virus.exe");
    EXPECT_STREQ(named.part(0).nameSuffix, "virus.exe");

    // RFC 2231 continuations: piece 0 carries the charset and percent escapes, and piece 1 is a
    // plain quoted string. They are joined into one UTF-8 name.
    std::string r2231 = "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
                        "Content-Disposition: attachment;\n filename*0*=utf-8''r%C3%A9sum%C3%A9;\n "
                        "filename*1=\".EXE\"\n\nQUJD\n";
    Decomposed ext(multipart({r2231}));
    ASSERT_EQ(ext.result, eOkay);
    EXPECT_STREQ(ext.part(0).origName, "r\xc3\xa9sum\xc3\xa9.EXE");
    EXPECT_STREQ(ext.part(0).nameCharset, "utf-8");

    // Denied endings and names match every form of a name: raw, decoded
    // from encoded words, RFC 2231, and the name on a uuencode begin line.
    DenyList exe({"exe"});
    DenyList whole({"a.doc"});
    // exts picks the list: true uses deniedAttachExts with "exe", false uses deniedAttachNames
    // with the whole name "a.doc".
    struct Case {
        std::string part;
        bool exts;
        unMimeResult want;
    } cases[] = {
        {ew, true, eRemoveNamed},
        {r2231, true, eRemoveNamed},
        {b64part("VIRUS.EXE", "x"), true, eRemoveNamed},
        {b64part("virus.exe.txt", "x"), true, eOkay},
        {b64part("A.DOC", "x"), false, eRemoveNamed},
        {b64part("xa.doc", "x"), false, eOkay},
        {"Content-Type: text/plain\n\nbegin 644 evil.exe\n#86)C\n`\nend\n", true, eRemoveNamed},
    };
    for (const auto &c : cases) {
        unMimeCmd cmd{};
        (c.exts ? cmd.deniedAttachExts : cmd.deniedAttachNames) = c.exts ? &exe.rec : &whole.rec;
        Decomposed d(multipart({textPart, c.part}), cmd);
        EXPECT_EQ(d.result, c.want) << c.part;
        // A part removed by name is marked EReplaceName and keeps no file.
        if (c.want == eRemoveNamed) {
            EXPECT_EQ(d.part(1).partAction, EReplaceName);
            EXPECT_EQ(d.part(1).fileName, nullptr);
        }
    }
    // An empty ending matches every entity, named or not.
    DenyList empty({""});
    unMimeCmd cmd{};
    cmd.deniedAttachExts = &empty.rec;
    // The only entity is the unnamed text part, and it still matches the empty ending.
    Decomposed all(multipart({textPart}), cmd);
    EXPECT_EQ(all.result, eRemoveNamed);
}

TEST(Decompose, CleanFileNames)
{
    struct Case {
        const char *name;
        int reserve;
        const char *clean;
    } cases[] = {
        {"../../etc/passwd", 0, "passwd"},
        {"a b.txt", 0, "b.txt"},
        {"name.txt ", 0, ""},
        {"abcdef", 1019, "def"},
        {"abc", 1022, nullptr},
        {"", 0, nullptr},
        {"=?utf-8?B?Li4vZXZpbC5leGU=?=", 0, "evil.exe"},
    };
    for (const auto &c : cases) {
        char *clean = nullptr, *cs = nullptr, *dec = nullptr;
        // Returns the cleaned name's length. All three outputs are heap strings that the caller
        // frees; free on null is allowed. The cases show the following. Path components are
        // dropped. Only text after the last space stays. A name ending in a space gives an empty,
        // non-null result. With reserve 1019 only the last three characters stay, and with 1022
        // none do and the result is null. An encoded-word name is decoded first and then cleaned
        // to "evil.exe".
        int n = unmimeGetCleanFname(c.name, &clean, &cs, &dec, c.reserve);
        if (!c.clean) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(clean, nullptr);
        } else {
            EXPECT_STREQ(clean, c.clean) << c.name;
            EXPECT_EQ(n, static_cast<int>(strlen(c.clean)));
        }
        free(clean);
        free(cs);
        free(dec);
    }
}

TEST(Decompose, LimitsAndRefusals)
{
    unMimeCmd small{};
    // A limit of 10 bytes: the 11-byte part is cut, while the 10-byte part after it is kept whole.
    small.maxAttachmentSize = 10;
    Decomposed big(
        multipart({b64part("b.bin", std::string(11, 'x')), b64part("c.bin", std::string(10, 'y'))}), small);
    ASSERT_EQ(big.result, eBigAttachment);
    EXPECT_EQ(big.part(0).partAction, EReplaceSize);
    // fileName stays set although the file itself is gone.
    EXPECT_FALSE(fs::exists(big.part(0).fileName)) << "the cut part file is removed";
    EXPECT_EQ(big.file(1), std::string(10, 'y'));

    // 251 parts with the count option left at zero. The whole decomposition fails, msg ends up
    // null and dest is removed.
    std::vector<std::string> many(251, b64part("m", "m"));
    Decomposed tooMany(multipart(many));
    EXPECT_EQ(tooMany.result, eTooManyAttachments);
    EXPECT_EQ(tooMany.msg, nullptr);
    EXPECT_FALSE(fs::exists(tooMany.dest)) << "part files written so far and the directory are removed";

    Decomposed partial("Content-Type: message/partial; id=x; number=1\n\nbody\n");
    EXPECT_EQ(partial.result, eRefusePartial);
    // A Subject naming a file as piece 2 of 3 is refused just like message/partial.
    Decomposed split("Subject: photo.jpg (2/3)\n\nbody\n");
    EXPECT_EQ(split.result, eRefusePartial);

    // Nesting has a bound: past it the message is malformed.
    std::string deep = textPart;
    // Each pass wraps the previous text in a new multipart level with its own boundary, b0, b1 and
    // so on, for two levels past MaxNestingDepth.
    for (int i = 0; i < MaxNestingDepth + 2; i++)
        deep = "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
               std::to_string(i) + "\n" + deep + "\n--b" + std::to_string(i) + "--\n";
    Decomposed tooDeep(deep);
    EXPECT_EQ(tooDeep.result, eErrorNoRetry);
    std::string rfc822 = textPart;
    // Stacks message/rfc822 headers to the same depth, to check that this kind of nesting is
    // bounded too.
    for (int i = 0; i < MaxNestingDepth + 2; i++)
        rfc822 = "Content-Type: message/rfc822\n\n" + rfc822;
    Decomposed tooDeep822(rfc822);
    EXPECT_EQ(tooDeep822.result, eErrorNoRetry);

    unMimeCmd kill{};
    kill.fKillAttachments = 1;
    Decomposed killed(multipart({textPart, b64part("k.bin", "k")}), kill);
    ASSERT_EQ(killed.result, eRemoveAll);
    // With fKillAttachments the text part is left alone, while the attachment is marked to be
    // replaced.
    EXPECT_EQ(killed.part(0).partAction, ENone);
    EXPECT_EQ(killed.part(1).partAction, EReplaceAll);
    // A message that is a single attachment, with no multipart around it, is also removed.
    Decomposed killedSolo("Content-Type: application/x\nContent-Transfer-Encoding: base64\n\nQUJD\n", kill);
    EXPECT_EQ(killedSolo.result, eRemoveAll);
}

TEST(Decompose, ContentMd5MismatchWarnsOnly)
{
    // The hook lambda has no captures so it converts to a plain function pointer; it reaches
    // warned through this static pointer instead.
    static std::vector<std::string> *sink = &warned;
    unmimeSetHooks([](const char *t) { sink->push_back(t); }, nullptr);
    warned.clear();
    // The first part's Content-MD5 does not match its body, while the second part's value is
    // expected to match. Exactly one warning is therefore expected.
    Decomposed d(multipart({"Content-Type: application/x\nContent-Transfer-Encoding: base64\n"
                            "Content-MD5: AAAAAAAAAAAAAAAAAAAAAA==\n\nQUJD\n",
                            "Content-Type: application/x\nContent-Transfer-Encoding: base64\n"
                            "Content-MD5: kC+90rHfDE9wtKXSNSXpMg==\n\nQUJD\n"}));
    // Hooks are reset before the checks, so later tests do not push into warned.
    unmimeSetHooks(nullptr, nullptr);
    EXPECT_EQ(d.result, eOkay);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("was corrupted in transit"), std::string::npos);
    // A digest mismatch only warns: the part is still decoded and kept.
    EXPECT_EQ(d.file(0), "ABC");
}

TEST(Decompose, CloseLogsWhatItCannotRemove)
{
    std::string dir;
    {
        Decomposed d(multipart({textPart}));
        dir = d.dest;
        // A file the library did not write, placed in dest so the directory cannot be removed.
        std::ofstream(d.dest + "/stranger") << "x";
        // With ErrorMode set to 1 the removal failure is expected to arrive at RVSendLog as
        // exactly one message.
        ErrorMode = 1;
        logged.clear();
        unmimeClose(&d.msg);
        ErrorMode = 0;
        EXPECT_TRUE(fs::exists(dir + "/stranger"));
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("unmimeClose(): unable to remove temp dir"), std::string::npos);
    }
}

TEST(Decompose, ConcurrentMessagesKeepTheirOwnScratchSpace)
{
    // Each worker runs 30 decompositions with its own boundary, name and data size. Its result
    // goes into its own flag, so threads write to separate bools.
    auto work = [](int seed, bool *ok) {
        *ok = true;
        for (int i = 0; i < 30 && *ok; i++) {
            // The size varies by seed and round. For example, seed 2 in round 5 gives 119 bytes of
            // 'c'.
            std::string data(100 + seed * 7 + i, static_cast<char>('a' + seed));
            Decomposed d(multipart({textPart, b64part("n" + std::to_string(seed) + ".bin", data)},
                                   "B" + std::to_string(seed)));
            *ok = d.result == eOkay && d.file(1) == data &&
                  std::string(d.part(1).origName) == "n" + std::to_string(seed) + ".bin";
        }
    };
    bool ok[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back(work, t, &ok[t]);
    for (auto &t : threads)
        t.join();
    for (bool b : ok)
        EXPECT_TRUE(b);
}

// Writes a uuencoded block. Each line of up to 45 bytes starts with its byte count plus 32. For
// example, 3 bytes give '#' and 45 give 'M'. Every 3 bytes, zero-padded at the end, become four
// 6-bit values plus 32, and a zero value is written as '`'. A zero-length "`" line and "end" close
// the block.
std::string uuBlock(const std::string &name, const std::string &data)
{
    std::string out = "begin 644 " + name + "\n";
    for (size_t i = 0; i < data.size(); i += 45) {
        size_t n = std::min<size_t>(45, data.size() - i);
        out += static_cast<char>(n + 32);
        for (size_t j = 0; j < n; j += 3) {
            unsigned char b[3] = {static_cast<unsigned char>(data[i + j]),
                                  static_cast<unsigned char>(j + 1 < n ? data[i + j + 1] : 0),
                                  static_cast<unsigned char>(j + 2 < n ? data[i + j + 2] : 0)};
            unsigned v = b[0] << 16 | b[1] << 8 | b[2];
            for (int s = 18; s >= 0; s -= 6)
                out += (v >> s & 63) ? static_cast<char>((v >> s & 63) + 32) : '`';
        }
        out += "\n";
    }
    return out + "`\nend\n";
}

TEST(Uuencode, BlocksInPlainBodies)
{
    std::string data = "uuencoded payload \x01\x02\x03 with more than forty-five bytes of content inside";
    // Two blocks in one plain body. The second has an empty name on its begin line.
    Decomposed d("Subject: files\n\nSee below\n" + uuBlock("a.exe", data) + "between\n" + uuBlock("", "x") +
                 "after\n");
    ASSERT_EQ(d.result, eOkay);
    ASSERT_EQ(d.msg->numParts, 2);
    EXPECT_EQ(d.file(0), data);
    EXPECT_EQ(d.part(0).encoding, ENC_UUENCODE);
    // A uuencoded part has an empty, non-null content type.
    EXPECT_STREQ(d.part(0).contentType, "");
    EXPECT_TRUE(std::string(d.part(0).fileName).ends_with("-part1-a.exe"));
    // The block without a name is given "uu-noname".
    EXPECT_STREQ(d.part(1).origName, "uu-noname");
    std::string text = slurp(d.msgPath);
    // The part starts at its begin line. Its body ends where "\nend\n" of the first block begins.
    EXPECT_EQ(text.substr(d.part(0).myBoundaryOffset, 6), "begin ");
    EXPECT_EQ(text.substr(d.part(0).bodyOffset + d.part(0).partSize, 6), "\nend\nb");
    // The first entry in dest is expected to be a part file.
    EXPECT_EQ(fs::directory_iterator(d.dest)->path().filename().string().substr(0, 5), "JOXMM")
        << "no collection directory is left";

    // A Content-Type line inside a plain body starts an entity there.
    Decomposed inner(
        "Subject: x\n\ntext\nContent-Type: application/x\nContent-Transfer-Encoding: base64\n\nQUJD\n");
    ASSERT_EQ(inner.result, eOkay);
    EXPECT_EQ(inner.file(0), "ABC");

    // Without an end line the block is decoded as far as it goes, and its
    // size covers what was collected.
    std::string noEnd = uuBlock("n.bin", "abc");
    // Cuts the trailing "end\n", leaving the block open at the end of the message.
    noEnd.resize(noEnd.size() - 4);
    Decomposed open("Subject: x\n\n" + noEnd);
    ASSERT_EQ(open.result, eOkay);
    EXPECT_EQ(open.file(0), "abc");
    // The body then runs to the last byte of the message file.
    EXPECT_EQ(open.part(0).bodyOffset + open.part(0).partSize, static_cast<long>(slurp(open.msgPath).size()));

    unMimeCmd kill{};
    kill.fKillAttachments = 1;
    Decomposed killed("Subject: x\n\n" + uuBlock("k", "k"), kill);
    ASSERT_EQ(killed.result, eRemoveAll);
    // A killed uuencoded block is given the suffix "alert".
    EXPECT_STREQ(killed.part(0).nameSuffix, "alert");
}

TEST(Uuencode, SizeLimitCountsCollectedLines)
{
    // 100 bytes allow 135 bytes of collected lines, begin line included.
    std::string begin = "begin 644 s\n";
    // Makes a block of exactly total bytes. For example, 135 gives the 12-byte begin line, 118 '!'
    // and "\nend\n".
    auto block = [&](size_t total) { return begin + std::string(total - begin.size() - 5, '!') + "\nend\n"; };
    for (size_t total : {135u, 136u}) {
        unMimeCmd cmd{};
        cmd.maxAttachmentSize = 100;
        std::string b = block(total);
        ASSERT_EQ(b.size(), total);
        Decomposed d("Subject: x\n\n" + b, cmd);
        EXPECT_EQ(d.result, total == 135 ? eOkay : eBigAttachment) << total;
        EXPECT_EQ(d.part(0).partAction, total == 135 ? ENone : EReplaceSize);
    }
}

TEST(Uuencode, CollectionDirectoryNamesStayInside)
{
    // A marker naming ".." must not collect into the destination's parent,
    // whose files of the pieces' names would be truncated and removed.
    auto plant = [](const fs::path &root) {
        // Files in root, the parent of dest, that a collection under ".." would reach.
        std::ofstream(root / "1") << "keep";
        std::ofstream(root / "CT") << "keep";
    };
    // The Subject-style marker in the body names "..", which must not become a directory outside
    // dest.
    Decomposed d("Subject: x\n\n[.. - part 1 of 1]\n" + uuBlock("z", "zz"), {}, plant);
    EXPECT_EQ(d.result, eOkay);
    EXPECT_EQ(d.file(0), "zz");
    EXPECT_EQ(slurp((d.root / "1").string()), "keep");
    EXPECT_EQ(slurp((d.root / "CT").string()), "keep");
    // Only regular files are left in dest, so no collection directory remains.
    for (auto &e : fs::directory_iterator(d.dest))
        EXPECT_TRUE(e.is_regular_file()) << e.path();
}

TEST(Uuencode, SubjectParser)
{
    struct Case {
        const char *subject;
        int result, part, total;
        const char *name;
    } cases[] = {
        {"photo.jpg (2/3)", 0, 2, 3, "photo.jpg"},
        {"Meeting 1/2", 1, 0, 0, nullptr},
        {"report.doc 1/2/99", 1, 0, 0, nullptr},
        {"repost: file.zip part 2 of 5", 0, 2, 5, "file.zip"},
        {"file.zip (3 parts)", 1, 0, 0, nullptr},
        {"Here is archive.tar.gz - 04 of 12", 0, 4, 12, "archive.tar.gz"},
        {"v2: tool.exe [1/1]", 0, 1, 1, "tool.exe"},
        {"", 1, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        std::string s = c.subject;
        char *name = nullptr;
        int part = 0, total = 0;
        // Returns 0 when part numbers and a name are found, and 1 otherwise. The cases show that
        // "(n/m)", "part n of m", "- n of m" and "[n/m]" after a dotted name are accepted, and
        // that a leading "repost:" or "v2:" is skipped.
        EXPECT_EQ(parseSubject(s.data(), &name, &part, &total), c.result) << c.subject;
        if (c.result == 0) {
            EXPECT_EQ(part, c.part) << c.subject;
            EXPECT_EQ(total, c.total) << c.subject;
            // Only the expected prefix of the name is compared, so text the parser keeps after it
            // does not fail the case.
            EXPECT_EQ(std::string(name).substr(0, strlen(c.name)), c.name) << c.subject;
        }
    }
    EXPECT_EQ(parseSubject(nullptr, nullptr, nullptr, nullptr), 1);
    char *n = nullptr;
    // "BEGIN" matches in any case, a name with a space stays whole, and the CRLF is stripped.
    EXPECT_EQ(uudecodeFilename("BEGIN 644 x y.txt\r\n", &n), 0);
    EXPECT_STREQ(n, "x y.txt");
    free(n);
    // A line that only starts with "begin" gives a nonzero result.
    EXPECT_EQ(uudecodeFilename("beginning", &n), 8);
}

TEST(EncodedWords, Decode)
{
    struct Case {
        const char *text;
        int result;
        const char *decoded;
        const char *charset;
    } cases[] = {
        {"=?ISO-8859-1?B?YWJj?=", 1, "abc", "ISO-8859-1"},
        {"=?utf-8?B?YWJj?= =?utf-8?B?ZGVm?=", 1, "abcdef", "utf-8"},
        {"pre =?utf-8?B?YWJj?= post", 1, "pre abc post", "utf-8"},
        {"=?utf-8?Q?abc?=", 0, "?=", "utf-8"},
        {"=?utf-8?B?YWJ?=", 0, "?=", "utf-8"},
        {"plain.txt", 0, "plain.txt", nullptr},
        {"=?utf-8", 0, "utf-8", nullptr},
    };
    for (const auto &c : cases) {
        CRFC2047 d;
        char *cs = nullptr;
        // Traces through Decode. Between two words, text is appended only before the first decoded
        // word, so the space in case 2 is dropped and gives "abcdef". A "Q" word or a short "B"
        // body fails decoding. The loop then stops at the closing "?=", which is appended as the
        // rest, giving "?=". "=?utf-8" has no second "?", so only "utf-8" is appended and no
        // charset is set.
        EXPECT_EQ(d.Decode(c.text, &cs, static_cast<int>(strlen(c.text))), c.result) << c.text;
        EXPECT_EQ(std::string(d.GetResultPt(), d.GetResultSize()), c.decoded) << c.text;
        if (c.charset)
            EXPECT_STREQ(cs, c.charset) << c.text;
        else
            EXPECT_EQ(cs, nullptr) << c.text;
        free(cs);
    }
    CCodeMem m;
    // Growth trace: after InitMem(2) the first three bytes do not fit. MemRealloc(3) grows by 6
    // because 3 is not below step 2, which gives a capacity of 8. Further adds keep growing while
    // a zero byte stays after the data.
    ASSERT_TRUE(m.InitMem(2));
    for (int i = 0; i < 100; i++)
        ASSERT_TRUE(m.MemAdd("xyz", 3));
    EXPECT_EQ(m.GetResultSize(), 300);
    EXPECT_EQ(m.GetResultPt()[300], 0);
}

TEST(CleanPlan, MergesBySeverity)
{
    Decomposed d(multipart({textPart, b64part("p.bin", "p")}));
    ASSERT_EQ(d.result, eOkay);
    // ERepair is recorded with its virus name and the new file's path.
    d.plan(1, ERepair, "V1", "/repaired");
    EXPECT_EQ(d.part(1).partAction, ERepair);
    EXPECT_STREQ(d.part(1).newFile, "/repaired");
    d.plan(1, EInfected, "V2");
    EXPECT_EQ(d.part(1).partAction, EInfected) << "a repaired file found infected again";
    EXPECT_STREQ(d.part(1).vName, "V2");
    // The same part found infected twice becomes EReinfected. The first virus name, V2, is kept.
    d.plan(1, EInfected, "V3");
    EXPECT_EQ(d.part(1).partAction, EReinfected);
    EXPECT_STREQ(d.part(1).vName, "V2");
    d.plan(1, EInfected);
    EXPECT_EQ(d.part(1).partAction, EReinfected) << "a lower action is ignored";

    // A scanner's name with text after the part file's path still matches.
    std::string longer = std::string(d.part(0).fileName) + "/inner/member";
    MimeCleanStruct e{longer.data(), EInfected, nullptr, nullptr};
    EXPECT_EQ(parseCleanPlan(d.msg, &e), 0);
    EXPECT_EQ(d.part(0).partAction, EInfected);
    // A null entry gives 9.
    EXPECT_EQ(parseCleanPlan(d.msg, nullptr), 9);
}

TEST(Rebuild, ReplacesOnlyTheInfectedPart)
{
    std::string p3 = b64part("c.bin", "third");
    std::string src = multipart({textPart, b64part("b<i>\".exe", "second"), p3});
    Decomposed d(src);
    ASSERT_EQ(d.result, eOkay);
    int r;
    // With no plan entry, no output file is written, so the result is empty.
    EXPECT_EQ(d.rebuild(&r), "");
    EXPECT_EQ(r, eCleanNotRequired);
    d.plan(1, EInfected, "EICAR<x>");
    std::string out = d.rebuild(&r);
    EXPECT_EQ(r, eReplacements);
    long from = d.part(1).myBoundaryOffset, to = d.part(1).bodyOffset + d.part(1).partSize;
    // Bytes before part 1's delimiter and after its body end are copied unchanged; only that span
    // is replaced.
    EXPECT_EQ(out.substr(0, from), src.substr(0, from));
    EXPECT_TRUE(out.ends_with(src.substr(to)));
    EXPECT_NE(out.find("X-JOX-Brackwellr310: Attachment removed\n"), std::string::npos);
    // The quote in the name is left out of the header name, while the HTML notice escapes it as
    // &quot;.
    EXPECT_NE(out.find("   name=\"b<i>.exe.htm\"\n"), std::string::npos) << "quotes leave header names";
    EXPECT_NE(out.find("Virus name: EICAR&lt;x&gt;</p>"), std::string::npos);
    EXPECT_NE(out.find("Filename: b&lt;i&gt;&quot;.exe<br>"), std::string::npos);
    EXPECT_EQ(out.find("<i>", out.find("<html>")), std::string::npos);

    // Administrator's text, with the alternative text when asked.
    fs::create_directories(d.root / "texts");
    // The placeholders are expected to be filled as follows: %f the file name, %v the virus name,
    // %s the name passed to rebuild. %q has no meaning and stays as written.
    std::ofstream(d.root / "texts" / "vrex.txt") << "Removed %f (%v) by %s, %q";
    std::string texts = (d.root / "texts").string();
    out = d.rebuild(&r, texts.c_str(), "vrex");
    EXPECT_NE(out.find("Removed b&lt;i&gt;&quot;.exe (EICAR&lt;x&gt;) by vrex, %q"), std::string::npos);
}

TEST(Rebuild, RepairedPartIsReencodedWithItsDigest)
{
    std::string src = multipart({textPart, b64part("r.bin", "infected"), textPart});
    Decomposed d(src);
    std::string repaired = (d.root / "repaired").string();
    std::string content(200, 'R');
    std::ofstream(repaired) << content;
    // Planned as a repair whose new content is 200 bytes of 'R'.
    d.plan(1, ERepair, "V", repaired.c_str());
    int r;
    std::string out = d.rebuild(&r);
    EXPECT_EQ(r, eRepairs);
    unsigned char dg[16];
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, reinterpret_cast<const unsigned char *>(content.data()), content.size());
    MD5Final(dg, &c);
    // The digest is computed over the repaired content, not over the original part.
    EXPECT_NE(out.find("Content-MD5: " + md5Base64(dg) + "\nX-JOX-Brackwellr310: Attachment repaired\n\n"),
              std::string::npos);
    std::string enc = base64Encode(reinterpret_cast<const unsigned char *>(content.data()), content.size());
    // 200 bytes give 268 base64 characters, written as lines of 72, 72, 72 and 52.
    EXPECT_NE(out.find(enc.substr(0, 72) + "\n" + enc.substr(72, 72) + "\n"), std::string::npos);

    // With the repaired file and the part file gone it falls back to the
    // virus notice.
    unlink(repaired.c_str());
    // With neither the repaired file nor the part file present, the repair cannot be used.
    unlink(d.part(1).fileName);
    out = d.rebuild(&r);
    EXPECT_EQ(r, eReplacements);
    // The part's action is changed to EReplace for the fallback.
    EXPECT_EQ(d.part(1).partAction, EReplace);
    EXPECT_NE(out.find("VIRUS INFECTION ALERT"), std::string::npos);
}

TEST(Rebuild, SoloAttachmentKeepsItsHeaderLines)
{
    std::string src =
        "From: a@b\nSubject: s\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
        "Content-Disposition: attachment; filename=\"s.exe\"\nX-After: kept\n\nSU5GRUNURUQ=\n";
    Decomposed d(src);
    ASSERT_EQ(d.result, eOkay);
    std::string repaired = (d.root / "fixed");
    std::ofstream(repaired) << "clean";
    d.plan(0, ERepair, "V", repaired.c_str());
    int r;
    std::string out = d.rebuild(&r);
    EXPECT_EQ(r, eRepairs);
    EXPECT_EQ(d.part(0).partAction, ESoloAttachmentRepair);
    // Header lines other than the content ones come first, so "X-After" ends up before the new
    // Content-Type.
    EXPECT_TRUE(
        out.starts_with("From: a@b\nSubject: s\nX-After: kept\nContent-Type: application/octet-stream;\n"))
        << out;
    EXPECT_EQ(out.find("SU5GRUNURUQ"), std::string::npos);
    // The original body is gone, and the body is now the repaired file's five bytes in base64.
    EXPECT_TRUE(out.ends_with("\n\nY2xlYW4=\n"));
}

TEST(Rebuild, RemoveAllClosesTheMessage)
{
    unMimeCmd kill{};
    kill.fKillAttachments = 1;
    std::string src = multipart({textPart, b64part("b", "b"), b64part("c", "c")});
    Decomposed d(src, kill);
    ASSERT_EQ(d.result, eRemoveAll);
    int r;
    std::string out = d.rebuild(&r);
    EXPECT_EQ(r, eRemoveAll);
    // The message ends at the closing delimiter plus an empty line, and no later part is kept.
    EXPECT_TRUE(out.ends_with("\n--BOUND--\n\n"));
    EXPECT_NE(out.find("ATTACHMENT REMOVAL ALERT"), std::string::npos);
    // The third part's encoded body does not appear in the output.
    EXPECT_EQ(out.find("\nYw==\n"), std::string::npos) << "the third part is dropped";
}

TEST(Rebuild, UuencodedPartBecomesAUuencodedNotice)
{
    std::string src = "Subject: x\n\nbefore\n" + uuBlock("u.exe", "payload") + "after\n";
    Decomposed d(src);
    d.plan(0, EInfected, "V");
    int r;
    std::string out = d.rebuild(&r);
    EXPECT_EQ(r, eReplacements);
    // The text before the block is kept. The notice is a new uuencoded block named after the part
    // with ".htm" added, and an empty line comes before it.
    EXPECT_TRUE(out.starts_with("Subject: x\n\nbefore\n\nbegin 666 u.exe.htm\n")) << out;
    // The text after the original block's end line is kept unchanged.
    EXPECT_TRUE(out.ends_with("`\nend\nafter\n")) << out;
    EXPECT_EQ(out.find("payload"), std::string::npos);
    EXPECT_EQ(out.find("begin 644"), std::string::npos);
}

TEST(Rebuild, UuencodedBlockOpeningAMimePartKeepsThePart)
{
    // The block is the first line of a part's body: replacing it must keep
    // that part's delimiter and header lines.
    std::string plainPart = "Content-Type: text/plain\n\n" + uuBlock("v.exe", "virus");
    std::string src = multipart({textPart, plainPart, b64part("c.bin", "c")});
    Decomposed d(src);
    ASSERT_EQ(d.result, eOkay);
    ASSERT_EQ(d.msg->numParts, 3);
    d.plan(1, EInfected);
    int r;
    std::string out = d.rebuild(&r);
    EXPECT_EQ(r, eReplacements);
    // The part's delimiter and header lines stay, and the notice block follows them.
    EXPECT_NE(out.find("\n--BOUND\nContent-Type: text/plain\n\n\nbegin 666 v.exe.htm\n"), std::string::npos)
        << out;
    // Everything from the third part's delimiter onward is copied unchanged.
    EXPECT_TRUE(out.ends_with(src.substr(d.part(2).myBoundaryOffset)));
}

TEST(Rebuild, OffsetsThatRunBackwardsStopTheRebuild)
{
    Decomposed d(multipart({textPart, b64part("b", "b")}));
    d.plan(1, EInfected);
    // Makes part 1 start before part 0's body, so the spans to copy overlap.
    d.msg->parts[1].myBoundaryOffset = d.msg->parts[0].bodyOffset;  // overlaps part 1
    // Gives part 0 an action as well, so both overlapping spans are handled in the rebuild.
    d.msg->parts[0].partAction = EReplaceSize;
    ErrorMode = 1;
    logged.clear();
    int r;
    d.rebuild(&r);
    ErrorMode = 0;
    // The rebuild stops with eErrorNoRetry and logs "Negative keepLength" instead of writing from
    // a negative length.
    EXPECT_EQ(r, eErrorNoRetry);
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().find("Negative keepLength"), std::string::npos);
}

TEST(TextMessages, BuiltInAndFromFiles)
{
    // The built-in size alert is HTML with a %c placeholder for the charset. It is heap memory
    // that the caller frees.
    char *t = getTextMsg(EReplaceSize, nullptr, nullptr);
    std::string s = t;
    free(t);
    EXPECT_TRUE(
        s.starts_with("<html><head><meta HTTP-EQUIV=\"Content-Type\" content=\"text/html; charset=%c\">\n"
                      "<title>ATTACHMENT SIZE ALERT</title></head>\n<body>\n"));
    EXPECT_NE(s.find("exceeded a size limit set by \nthe system administrator.</p>\n"), std::string::npos);
    EXPECT_TRUE(s.ends_with("</body></html>\n\n"));
    // A missing text directory gives an empty heap string, not null.
    t = getTextMsg(EReplaceAlternate, "/nonexistent", "x");
    EXPECT_STREQ(t, "");
    free(t);
}

// The custom text message reader: placeholders, escapes and the length cap.
TEST(CustomTextMsg, PlaceholdersEscapesAndCap)
{
    struct Case {
        const char *templ, *agent, *virus, *file, *charset, *want;
    } cases[] = {
        {"%v in %f (%l) by %s; %x stays; 100%", "A", "W32/X", "a.exe", "utf-8",
         "W32/X in a.exe (a.exe) by A; %x stays; 100%"},
        {"[%c] %v %f %s", nullptr, nullptr, nullptr, nullptr, "[] Not available Not available Not available"},
        {"%f", nullptr, nullptr, "<b>\"x\"&'y'</b>", nullptr,
         "&lt;b&gt;&quot;x&quot;&amp;&#39;y&#39;&lt;/b&gt;"},
        {"%%v", nullptr, "V", nullptr, nullptr, "%V"},
    };
    for (const auto &c : cases) {
        // Traced cases: %v, %f, %l, %s and %c are filled, and the unknown %x and a trailing % stay
        // as written. Null values give "Not available", while a null charset gives nothing. The
        // file name is HTML-escaped, the apostrophe included. In "%%v" the first % stays literal
        // and the second starts %v, giving "%V".
        char *got = get_Custom_Text_Msg(c.templ, c.agent, c.virus, c.file, c.charset);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.want) << c.templ;
        free(got);
    }
    // A null template gives null.
    EXPECT_EQ(get_Custom_Text_Msg(nullptr, "a", "v", "f", "c"), nullptr);
    // The cap never cuts an escape in half.
    std::string templ(MaxCustomText - 3, 't');
    templ += "%f";
    // The template itself is MaxCustomText - 3 characters. "a" still fits, but the five-character
    // escape for "&" would cross the cap, so it is left out whole, and "b" after it is not added.
    char *got = get_Custom_Text_Msg(templ.c_str(), nullptr, nullptr, "a&b", nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), std::string(MaxCustomText - 3, 't') + "a");
    free(got);
}

}  // namespace
