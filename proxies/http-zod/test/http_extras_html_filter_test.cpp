/* Tests of the HTML active-content filter: policy building and look-ups,
 * and whole pages filtered byte for byte, unsplit and split into chunks
 * at every position. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DataBuffer.h"
#include "html_filter.h"
#include "html_policy.h"

using httpzod::find_hpolicy;
using httpzod::gw_param;
using httpzod::HFEAT_ACTIVEX;
using httpzod::HFEAT_ACTIVEX_ALLOW_FLASH;
using httpzod::HFEAT_FRAMES;
using httpzod::HFEAT_HTML2;
using httpzod::HFEAT_JAVA;
using httpzod::HFEAT_KANJI;
using httpzod::HFEAT_SCRIPT;
using httpzod::HFILT_NOPOLICY;
using httpzod::HFILT_SCRIPT;
using httpzod::HPOL_ELEMENT_REMOVE_BLOCK;
using httpzod::HPOL_ELEMENT_REMOVE_TAG;
using httpzod::HPOL_NO_ACTION;
using httpzod::HPOL_WILDCARD;
using httpzod::hpolicy;
using httpzod::html_filt;
using httpzod::html_filter;
using httpzod::html_filter_policy_free;
using httpzod::html_filter_policy_init;
using httpzod::html_filter_policy_preload;
using httpzod::HTMLFilterContext;
using httpzod::match_intrinsic_event;
using httpzod::tag_action;

using httpzod::html_policies;
using zod::DataBuffer;

namespace {

// Loads the policy tables once, before any test runs. BuildAndLookups indexes html_policies
// directly and depends on this.
class HtmlFilterEnv : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(html_filter_policy_preload(), 0); }
};
// gtest takes ownership of the registered environment. The variable exists only to make the
// registration run at static initialisation.
const auto *const env = ::testing::AddGlobalTestEnvironment(new HtmlFilterEnv);

/* run - filter text split at the given offsets; the joined output. */
std::string run(const std::string &text, int feature, int pfeature, const std::vector<size_t> &cuts = {})
{
    // One HTMLFilterContext serves all chunks, so state is carried across chunk ends. cuts are
    // ascending end offsets inside text, and text.size() is added as the last end. For example,
    // "abcdef" with cuts {2, 4} is filtered as "ab", "cd", "ef".
    gw_param request;
    request.feature = feature;
    request.pfeature = pfeature;
    HTMLFilterContext ctx(request);
    std::string out;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(text.size());
    for (size_t to : ends) {
        // A fresh buffer per chunk collects only that call's output, which is then appended to
        // out.
        DataBuffer buf(16);  // small, so that output growth is exercised
        std::string chunk = text.substr(from, to - from);
        // A non-zero return is recorded as a failure, but the chunk's output is still appended.
        EXPECT_EQ(ctx.Filter(chunk.data(), static_cast<uint32_t>(chunk.size()), &buf), 0);
        out.append(buf.GetBuffer(), buf.NumBytesInUse());
        from = to;
    }
    return out;
}

constexpr int S = HFEAT_SCRIPT;

struct Case {
    const char *name;
    std::string in;
    int feature;
    int pfeature;
    std::string out;
};

// These lengths push the long cases past the 300-byte limit in ChunkBoundariesDoNotMatter. That
// test skips them, and LongValuesAcrossChunks cuts one at chosen points instead.
const std::string kLong(5000, 'a');
const std::string kLongName(130, 'x');

// Every case runs both unsplit and at every split position, so a new expected output must hold for
// every chunking. As the table shows, feature S with pfeature S removes script blocks, blanks
// script URLs and drops on* handlers. Feature S with pfeature 0 removes only the blocks, and 0
// with 0 leaves the page untouched.
const std::vector<Case> kCases = {
    {"plain text passes", "<p>Hello &amp; welcome</p>", S, S, "<p>Hello &amp; welcome</p>"},
    {"no bits keeps everything", "<a href=\"javascript:x()\" onclick=\"y()\">t</a><script>s</script>", 0, 0,
     "<a href=\"javascript:x()\" onclick=\"y()\">t</a><script>s</script>"},
    {"script href blanked, handler removed", "<a href=\"javascript:x()\" onclick=\"y()\">t</a>", S, S,
     "<a href=\"\" >t</a>"},
    {"unquoted script href before >", "<a href=javascript:x()>t</a>", S, S, "<a href=>t</a>"},
    {"reference without semicolon", "<a href=\"&#106avascript:x()\">t</a>", S, S, "<a href=\"\">t</a>"},
    {"reference with semicolon", "<a href=\"&#106;avascript:x()\">t</a>", S, S, "<a href=\"\">t</a>"},
    {"hex reference and tab", "<a href=\"&#x6A;ava&#x09;script:x\">t</a>", S, S, "<a href=\"\">t</a>"},
    {"named tab and leading blank", "<a href=\" jav&Tab;ascript:x\">t</a>", S, S, "<a href=\"\">t</a>"},
    {"vbscript", "<a href='VBScript:msgbox(1)'>t</a>", S, S, "<a href=''>t</a>"},
    {"ordinary URL kept", "<a href=\"http://x/?a=javascript\">t</a>", S, S,
     "<a href=\"http://x/?a=javascript\">t</a>"},
    {"quoted > does not end the tag", "<a title=\">\" onclick=\"alert(1)\">x</a>", S, S,
     "<a title=\">\" >x</a>"},
    {"quoted > inside a script URL", "<a href='javascript:a>b' title=\">\">t", S, S,
     "<a href='' title=\">\">t"},
    {"name ends at slash", "<img/onerror=alert(1) src=x>", S, S, "<img/ src=x>"},
    {"attribute after slash", "<a href=\"x\"/onclick=\"y\">t</a>", S, S, "<a href=\"x\"/>t</a>"},
    {"script block", "<script>alert(1)</script>ok", S, S, "ok"},
    {"script with a<b", "<SCRIPT type=x>if (a<b) c();</Script >ok", S, S, "ok"},
    {"script name ends at slash", "<script/src=\"x\">a</script>ok", S, S, "ok"},
    {"doubled <", "<<script>alert(1)</script>!", S, S, "&lt;!"},
    {"any on* handler", "<div onpointerdown=\"x\" onmouseenter='y' id=d>t</div>", S, S,
     "<div   id=d>t</div>"},
    {"handler without value", "<a onclick>x</a><b onclick=>y", S, S, "<a >x</a><b >y"},
    {"script URL in any element", "<iframe src=\"javascript:x\"></iframe>", S, S,
     "<iframe src=\"\"></iframe>"},
    {"frame document removed", "<iframe SrcDoc=\"&lt;script&gt;x()&lt;/script&gt;\" id=f></iframe>", S, S,
     "<iframe  id=f></iframe>"},
    {"permit mask alone removes blocks only", "<script>a</script><b onclick=x>", S, 0, "<b onclick=x>"},
    {"applets", "<applet code=x><param name=a></applet>after", HFEAT_JAVA, 0, "after"},
    {"frames", "<frameset cols=2><frame src=a></frameset>z", HFEAT_FRAMES, 0, "z"},
    {"nested objects", "<object><object>in</object>still</object>out", HFEAT_ACTIVEX, 0, "out"},
    {"comment passes whole", "<!-- <script>x</script> -->", S, S, "<!-- <script>x</script> -->"},
    {"comment ends at --!>", "<!--x--!><script>a</script>-->", S, S, "<!--x--!>-->"},
    {"comment ends at once", "<!--><script>a</script><!--->b", S, S, "<!--><!--->b"},
    {"doctype kept, bogus comments and </> dropped", "<!DOCTYPE html>a<?x <b>?>b</>c<!x>d", S, S,
     "<!DOCTYPE html>a?>bcd"},
    // "<" opens a tag only before a letter, "/" or "!": elsewhere it is
    // text and written escaped, so that no removal can join it to markup.
    {"< before a blank is text", "x < y z=\"<script>alert(1)</script>\">ok", S, S, "x &lt; y z=\"\">ok"},
    {"< in a paragraph", "<p>1 < 2 \"<script>alert(1)</script>\"</p>", S, S, "<p>1 &lt; 2 \"\"</p>"},
    {"< joined by a removal", "<<script>x</script>script>alert(1)</script>", S, S, "&lt;script>alert(1)"},
    {"tag name runs to blank: script<s is no script", "<script<s> x>alert(2)</scr<s>ipt>ok", S,
     S | HFEAT_HTML2, " x>alert(2)ipt>ok"},
    {"tag name with an embed inside", "<script<embed type=\"x\">>alert(1)</scr<embed type=\"x\">ipt>ok",
     S | HFEAT_ACTIVEX | 32, S | HFEAT_ACTIVEX | 32,
     "<script<embed type=\"x\">>alert(1)</scr<embed type=\"x\">ipt>ok"},
    {"textarea ends at its own end tag",
     "<textarea><a title=\"</textarea><script>alert(1)</script>\"></TEXTAREA >", S, S,
     "<textarea>&lt;a title=\"</textarea>\"></TEXTAREA >"},
    {"style content holds no markup", "<style>a<b</stylex></style>c", S, S,
     "<style>a&lt;b&lt;/stylex></style>c"},
    {"kept script passes as it is", "<script>if (a<b) x('</scr');</script>c", 0, 0,
     "<script>if (a<b) x('</scr');</script>c"},
    {"CDATA opener dropped", "<svg><![CDATA[</svg><a title=\"]]><script>alert(1)</script>\">", S, S,
     "<svg><a title=\"]]><script>alert(1)</script>\">"},
    {"plaintext", "<plaintext><script>x</script>", 0, 0, "<plaintext>&lt;script>x&lt;/script>"},
    {"a vertical tab belongs to the name", "<img src=x on\vx=y on\verror=alert(1)>", S, S, "<img src=x  >"},
    {"html2", "<p class=x>hi</p><font color=red>r</font>", HFEAT_HTML2, HFEAT_HTML2, "<p >hi</p>r"},
    {"kanji run", "\x1b$B<script>\x1b(B<script>a</script>z", S, S | HFEAT_KANJI, "\x1b$B<script>\x1b(Bz"},
    {"JIS-Roman is filtered", "\x1b(J<script>a</script>z", S, S | HFEAT_KANJI, "\x1b(Jz"},
    {"long script URL", "<a href=\"javascript:" + kLong + "\">z", S, S, "<a href=\"\">z"},
    {"long ordinary URL", "<a href=\"http://" + kLong + "\">z", S, S, "<a href=\"http://" + kLong + "\">z"},
    {"long attribute name", "<a " + kLongName + " onclick=y>", S, S, "<a " + kLongName + " >"},
    // A blanked unquoted value is written as "": left empty, the next
    // attribute would become its value and a quote there would open.
    {"unquoted script URL before another attribute",
     "<a href=vbscript:x title='><script>alert(1)</script>'>t", S, S,
     "<a href=\"\" title='><script>alert(1)</script>'>t"},
    {"long unquoted script URL", "<a href=javascript:" + kLong + " title='><b>'>z", S, S,
     "<a href=\"\" title='><b>'>z"},
    {"long handler names",
     "<img src=x on" + kLongName + "=alert(1) id=i on" + kLongName + " = 'y>' on" + kLongName + "/b>", S, S,
     "<img src=x  id=i  /b>"},
    // After a name and blanks a "=" begins the name's value, however long
    // the name.
    {"= after a long name's blank", "<p " + kLongName + " =='><script>alert(1)</script>'>x", S, S,
     "<p " + kLongName + " =='>'>x"},
    // A name that begins with "=" is written after a "/": once a removed
    // attribute no longer stands between it and a name without a value,
    // a browser would read that name's value from it.
    {"removed attribute before a name beginning with =", "<p a onclick=x ==' onmouseover=alert(1) '>t", S, S,
     "<p a  /==' onmouseover=alert(1) '>t"},
    {"empty", "", S, S, ""},
};

TEST(http_extras_html_filter, PagesFilterByteForByte)
{
    // The case name is streamed into the failure message, so a failing row can be identified.
    for (const Case &c : kCases)
        EXPECT_EQ(run(c.in, c.feature, c.pfeature), c.out) << c.name;
}

// Each short case runs once for every single cut from 1 to size-1, then once with every byte as
// its own chunk. A 5-byte input gives four split runs and one run of five 1-byte chunks. ASSERT
// stops the whole test at the first bad single cut, while the byte-by-byte check uses EXPECT.
TEST(http_extras_html_filter, ChunkBoundariesDoNotMatter)
{
    for (const Case &c : kCases) {
        // Each single cut re-filters the whole input, so the work grows with the square of the
        // input's length.
        if (c.in.size() > 300)
            continue;
        for (size_t cut = 1; cut < c.in.size(); ++cut)
            ASSERT_EQ(run(c.in, c.feature, c.pfeature, {cut}), c.out) << c.name << " cut at " << cut;
        std::vector<size_t> every;
        for (size_t i = 1; i < c.in.size(); ++i)
            every.push_back(i);
        EXPECT_EQ(run(c.in, c.feature, c.pfeature, every), c.out) << c.name << " byte by byte";
    }
}

// The case is found by its name, so renaming it in kCases makes the ASSERT_NE fail. The cut at 9
// falls right after `<a href="`. The cut at 20 falls after the 11 bytes of "javascript:". The cut
// at 4100 falls inside the run of a's. The cut at size-2 falls just after the closing quote,
// before ">z".
TEST(http_extras_html_filter, LongValuesAcrossChunks)
{
    auto it = std::find_if(kCases.begin(), kCases.end(),
                           [](const Case &k) { return std::string(k.name) == "long script URL"; });
    ASSERT_NE(it, kCases.end());
    const Case &c = *it;
    for (size_t cut : {size_t(9), size_t(20), size_t(4100), c.in.size() - 2})
        EXPECT_EQ(run(c.in, c.feature, c.pfeature, {cut}), c.out) << cut;
}

constexpr int F = HFEAT_ACTIVEX_ALLOW_FLASH;

// Both F shorthand and these cases use pfeature 0, so only the element-removal rules apply.
TEST(http_extras_html_filter, FlashLookAhead)
{
    const std::vector<Case> cases = {
        {"flash embed kept", "<embed type=\"application/x-shockwave-flash\" src=a.swf>x", F, 0,
         "<embed type=\"application/x-shockwave-flash\" src=a.swf>x"},
        {"other embed removed", "<embed src=a.avi type=video/avi>x", F, 0, "x"},
        {"bare embed removed", "<embed>x", F, 0, "x"},
        {"object with flash kept", "<object id=o><embed type=application/x-shockwave-flash></object>x", F, 0,
         "<object id=o><embed type=application/x-shockwave-flash></object>x"},
        {"object without flash removed", "<object><param name=a></object>x", F, 0, "x"},
        {"handler in kept embed removed", "<embed onload=\"x\" type=application/x-shockwave-flash>", F | S, S,
         "<embed  type=application/x-shockwave-flash>"},
        {"kept object's content is filtered",
         "<object><script>alert(1)</script><embed "
         "type=application/x-shockwave-flash onload=x></object>x",
         F | S, S, "<object><embed type=application/x-shockwave-flash ></object>x"},
        {"both activex bits use the flash table", "<embed type=application/x-shockwave-flash>",
         F | HFEAT_ACTIVEX, 0, "<embed type=application/x-shockwave-flash>"},
        // A quote opens a value only as its first byte, and only in a tag.
        {"quote inside an unquoted value", "<embed a=b'c>after", F, 0, "after"},
        {"attribute right after a quoted value", "<embed src=\"x\"type=application/x-shockwave-flash>x", F, 0,
         "<embed src=\"x\"type=application/x-shockwave-flash>x"},
        {"quote in an object's text", "<object>it's</object>after", F, 0, "after"},
        {"quote in an object's comment", "<object><!-- it's --></object>after", F, 0, "after"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(c.in, c.feature, c.pfeature), c.out) << c.name;
    // A decision cut by a chunk end is settled there: dropped, never kept.
    EXPECT_EQ(run("<embed src=a type=application/x-shockwave-flash>x", F, 0, {13}), "x");
    // The cut at 13 falls after "<embed src=a ", before the type attribute is read, so the embed
    // is dropped. The cut at 14 falls right after "<object><param".
    EXPECT_EQ(run("<object><param name=a>more</object>x", F, 0, {14}), "x");
}

TEST(http_extras_html_filter, RefusalsAndState)
{
    // An html_filt given a gw_param and an output buffer but no policy is refused with -1, and
    // HFILT_NOPOLICY is set.
    html_filt f;
    gw_param p;
    f.gwp = &p;
    DataBuffer out(16);
    f.ou_msgbufp = &out;
    EXPECT_EQ(html_filter(&f), -1);
    EXPECT_TRUE(f.flags & HFILT_NOPOLICY);

    // An element split by a chunk end stays removed in the next chunk.
    EXPECT_EQ(run("<scr", S, S, {}), "");
    // The cuts at 5 and 13 give the chunks "a<scr", "ipt>b</s" and "cript>c". The script element
    // is removed even though both of its tags are split.
    EXPECT_EQ(run("a<scr"
                  "ipt>b</scr"
                  "ipt>c",
                  S, S, {5, 13}),
              "ac");
}

TEST(http_extras_html_policy, BuildAndLookups)
{
    // The chain is read through at most seven next links. Only the order of its first seven names
    // is checked.
    hpolicy *all = html_policies[63];
    ASSERT_NE(all, nullptr);
    std::vector<std::string> names;
    for (hpolicy *e = all; e && names.size() < 7; e = e->next)
        names.emplace_back(e->name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"object", "embed", "frameset", "frame", "script", "applet", "img"}));

    // The list at index 0 has exactly seven entries.
    hpolicy *basic = html_policies[0];
    int count = 0;
    for (hpolicy *e = basic; e; e = e->next)
        ++count;
    EXPECT_EQ(count, 7);
    // Look-up ignores case, since "A" finds "a". An unlisted name such as "blink" yields the entry
    // whose func is HPOL_WILDCARD.
    hpolicy *a = find_hpolicy(basic, "A", 1);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "a");
    EXPECT_EQ(find_hpolicy(basic, "blink", 5)->func, HPOL_WILDCARD);

    // Case is ignored, and any name that begins with "on" and is longer than it matches, as
    // "onclicks" shows. Bare "on" and other names do not match.
    EXPECT_EQ(match_intrinsic_event("onClick", 7), 1);
    EXPECT_EQ(match_intrinsic_event("onclicks", 8), 1);
    EXPECT_EQ(match_intrinsic_event("on", 2), 0);
    EXPECT_EQ(match_intrinsic_event("title", 5), 0);

    html_filt f;
    f.flags = HFILT_SCRIPT;
    f.html_policy = html_policies[S];
    // With HFILT_SCRIPT set, a script end tag only removes that tag, while a start tag removes the
    // whole block.
    EXPECT_EQ(tag_action("/script", 7, &f), HPOL_ELEMENT_REMOVE_TAG);
    EXPECT_EQ(tag_action("script", 6, &f), HPOL_ELEMENT_REMOVE_BLOCK);
    f.html_policy = html_policies[F];
    // Under the F policy, an embed end tag asks for no action and leaves cur_hpolicy null.
    EXPECT_EQ(tag_action("/embed", 6, &f), HPOL_NO_ACTION);
    EXPECT_EQ(f.cur_hpolicy, nullptr);
    f.flags = 0;
    f.html_policy = html_policies[0];
    EXPECT_EQ(tag_action("blink", 5, &f), HPOL_NO_ACTION);  // the catch-all counts with script filtering only

    // html_filter_policy_init builds a caller-owned list for the given feature bits, here headed
    // by "script". html_filter_policy_free releases it and sets the pointer back to null.
    hpolicy *own = nullptr;
    gw_param p;
    p.feature = S;
    ASSERT_EQ(html_filter_policy_init(&own, p), 0);
    EXPECT_STREQ(own->name, "script");
    html_filter_policy_free(&own);
    EXPECT_EQ(own, nullptr);
}

}  // namespace
