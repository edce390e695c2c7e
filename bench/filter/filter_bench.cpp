/* filter_bench - the content filter's search beside grep -F.
 *
 * For each script (ASCII, Latin-1, Cyrillic), each width (8-bit and wide
 * text) and 10, 100 and 1000 rule words it scans one text with a rule of
 * all the words (word boundaries required, case folded, as the filter
 * ships them) and runs `grep -F -c -f words` over the same text: the
 * 8-bit bytes for the 8-bit rows (ISO-8859-1 and ISO-8859-5), UTF-8 for
 * the wide rows.  The words are drawn from the text's vocabulary, so they
 * occur, rarely.  Runs alternate between the two; the median rate in
 * million characters per second, its spread (min..max) and the ratio of
 * the medians are printed, both by the clock on the wall and by the CPU
 * time each side used (this process's for the search, grep's own from
 * wait4): on a machine shared with other work the wall clock mostly
 * measures the waiting, the CPU time much less so.  The search table is
 * built once, outside the timing, as the scanner caches it. */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "BasicWord.h"
#include "BufferedStream.h"
#include "LowerCaseMap.h"
#include "MemoryStream.h"
#include "TopLevelRule.h"
#include "WordState.h"

using joxsdk::JOXCharStreamIterator;
using joxsdk::JOXWideCharStreamIterator;

using namespace cfengine;

namespace {

constexpr size_t kChars = 16u << 20;  // characters of text per run
constexpr int kRuns = 7;
constexpr size_t kVocabulary = 100000;

struct Script {
    const char *name;
    std::wstring letters;
    bool cyrillic;
};

/* utf8 - a wide text in UTF-8, for grep. */
std::string utf8(const std::wstring &text)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (wchar_t wc : text) {
        auto c = static_cast<unsigned>(wc);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

/* eight_bit - the 8-bit form: Latin-1, or ISO-8859-5 for Cyrillic. */
std::string eight_bit(const std::wstring &text, bool cyrillic)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto c = static_cast<unsigned>(wc);
        if (cyrillic && c >= 0x0410 && c <= 0x044F)
            c = c - 0x0410 + 0xB0;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

/* Corpus - a text of lines of vocabulary words, and the vocabulary. */
struct Corpus {
    std::vector<std::wstring> vocabulary;
    std::wstring text;
};

Corpus make_corpus(const Script &script, std::mt19937 &random)
{
    Corpus corpus;
    for (size_t i = 0; i < kVocabulary; ++i) {
        std::wstring word;
        size_t length = 3 + random() % 8;
        for (size_t k = 0; k < length; ++k)
            word.push_back(script.letters[random() % script.letters.size()]);
        corpus.vocabulary.push_back(word);
    }
    size_t line = 0;
    while (corpus.text.size() < kChars) {
        const std::wstring &word = corpus.vocabulary[random() % kVocabulary];
        corpus.text += word;
        line += word.size() + 1;
        if (line > 72) {
            corpus.text.push_back(L'\n');
            line = 0;
        } else {
            corpus.text.push_back(random() % 12 == 0 ? L',' : L' ');
        }
    }
    corpus.text.resize(kChars);
    return corpus;
}

/* Rule - one named rule, an Or of the words, under a master rule. */
struct Rule {
    cs_TopLevelOrRule master;
    cs_TopLevelOrRule *rule = nullptr;
    explicit Rule(const std::vector<std::wstring> &words)
    {
        rule = new cs_TopLevelOrRule();
        master.Add(rule);
        for (const std::wstring &w : words)
            rule->Add(new BasicWord(w, true, true, false));
        rule->SetWord(rule);
    }
};

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* cpu_now - this process's CPU time in seconds. */
double cpu_now()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/* Timing - seconds of one run by the wall clock and in CPU time. */
struct Timing {
    double wall, cpu;
};

/* run_grep - one grep -F -c -f words text. */
Timing run_grep(const std::string &words, const std::string &text)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string wordsArg = words, textArg = text;
    char grep[] = "grep", fixed[] = "-F", countArg[] = "-c", file[] = "-f", locale[] = "LC_ALL=C";
    char *args[] = {grep, fixed, countArg, file, wordsArg.data(), textArg.data(), nullptr};
    char *env[] = {locale, nullptr};
    double start = now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "grep", &actions, nullptr, args, env) != 0) {
        std::fprintf(stderr, "grep could not be started\n");
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    posix_spawn_file_actions_destroy(&actions);
    double took = now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        std::fprintf(stderr, "grep failed\n");
        std::exit(1);
    }
    auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return Timing{took, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

/* scan - one scan of the text by the rule. */
template <class T, class Table>
Timing scan(Table &table, Rule &rule, MemoryStream &stream)
{
    double start = now();
    double cpuStart = cpu_now();
    stream.seek(0);
    rule.master.Reset(std::is_same_v<T, char> ? cs_Rule::ST_Narrow : cs_Rule::ST_Wide);
    std::conditional_t<std::is_same_v<T, char>, JOXCharStreamIterator, JOXWideCharStreamIterator> iterator(
        stream);
    BufferedStream<T> buffered(iterator);
    table.Find(&buffered);
    rule.master.OnEnd();
    return Timing{now() - start, cpu_now() - cpuStart};
}

struct Stats {
    double median, low, high;
};

Stats rates(std::vector<double> seconds)
{
    std::sort(seconds.begin(), seconds.end());
    double m = static_cast<double>(kChars) / 1e6;
    return Stats{m / seconds[seconds.size() / 2], m / seconds.back(), m / seconds.front()};
}

}  // namespace

int main(int argc, char **argv)
{
    // An argument limits the run to one text (ASCII, Latin-1 or Cyrillic).
    const std::string only = argc > 1 ? argv[1] : "";
    UnicodeLowerCaseMap::m_gLowerCaseMap.BuildMap();
    BasicWord::SetWordSeperatorChars(L" ,.;:!?\n\t");
    char pattern[] = "/tmp/filter_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    std::filesystem::path dir = pattern;

    const Script scripts[] = {
        {"ASCII", L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", false},
        {"Latin-1",
         L"abcdefghijklmnopqrstuvwxyz\u00e0\u00e1\u00e2\u00e4\u00e7\u00e8\u00e9\u00ea\u00f6\u00fc\u00df"
         L"\u00c0\u00c9\u00d6\u00dc",
         false},
        {"Cyrillic",
         L"\u0430\u0431\u0432\u0433\u0434\u0435\u0436\u0437\u0438\u0439\u043a\u043b\u043c\u043d\u043e"
         L"\u043f\u0440\u0441\u0442\u0443\u0444\u0445\u0446\u0447\u0448\u0410\u0411\u0412\u0414\u041c",
         true},
    };
    std::printf("content filter search beside grep -F -c -f words (%zu M characters, %d runs each, "
                "median M chars/s [min..max])\n",
                kChars >> 20, kRuns);
    std::printf("%-9s %-6s %5s %-4s %-26s %-26s %s\n", "text", "width", "words", "time", "filter", "grep -F",
                "filter/grep");
    std::mt19937 random(17);
    for (const Script &script : scripts) {
        if (!only.empty() && only != script.name)
            continue;
        Corpus corpus = make_corpus(script, random);
        for (bool wide : {false, true}) {
            std::string gtext = wide ? utf8(corpus.text) : eight_bit(corpus.text, script.cyrillic);
            std::filesystem::path textPath = dir / "text";
            std::ofstream(textPath, std::ios::binary) << gtext;
            MemoryStream stream8(eight_bit(corpus.text, script.cyrillic));
            MemoryStream streamW(corpus.text);
            for (size_t count : {10u, 100u, 1000u}) {
                std::vector<std::wstring> words;
                for (size_t i = 0; i < count; ++i)
                    words.push_back(corpus.vocabulary[random() % kVocabulary]);
                std::filesystem::path wordsPath = dir / "words";
                {
                    std::ofstream out(wordsPath, std::ios::binary);
                    for (const std::wstring &w : words)
                        out << (wide ? utf8(w) : eight_bit(w, script.cyrillic)) << '\n';
                }
                // The 8-bit rows search the 8-bit form of the same words.
                std::vector<std::wstring> ruleWords = words;
                if (!wide && script.cyrillic)
                    for (std::wstring &w : ruleWords)
                        for (wchar_t &c : w)
                            c = static_cast<unsigned char>(eight_bit(std::wstring(1, c), true)[0]);
                Rule rule(ruleWords);
                NarrowWordState narrowTable;
                WideWordState wideTable;
                narrowTable.m_Words = rule.rule->GetWords();
                wideTable.m_Words = rule.rule->GetWords();
                if (wide)
                    wideTable.BuildTable();
                else
                    narrowTable.BuildTable();
                std::vector<double> ours, theirs, oursCpu, theirsCpu;
                for (int r = 0; r < kRuns; ++r) {
                    Timing a = wide ? scan<wchar_t>(wideTable, rule, streamW)
                                    : scan<char>(narrowTable, rule, stream8);
                    Timing b = run_grep(wordsPath.string(), textPath.string());
                    ours.push_back(a.wall);
                    oursCpu.push_back(a.cpu);
                    theirs.push_back(b.wall);
                    theirsCpu.push_back(b.cpu);
                }
                for (bool cpu : {false, true}) {
                    Stats a = rates(cpu ? oursCpu : ours), b = rates(cpu ? theirsCpu : theirs);
                    char left[64], right[64];
                    std::snprintf(left, sizeof left, "%8.1f [%.1f..%.1f]", a.median, a.low, a.high);
                    std::snprintf(right, sizeof right, "%8.1f [%.1f..%.1f]", b.median, b.low, b.high);
                    std::printf("%-9s %-6s %5zu %-4s %-26s %-26s %.2fx\n", script.name,
                                wide ? "wide" : "8-bit", count, cpu ? "cpu" : "wall", left, right,
                                a.median / b.median);
                }
                std::fflush(stdout);
            }
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
