/* html_filter - the HTML active-content filter's scanner: a byte-at-a-time
 * state machine that rewrites one chunk of an HTML reply body at a time,
 * deciding each tag, attribute and URL value by the reply's policy.
 *
 * All state that must survive between chunks lives in html_filt, so a tag,
 * an attribute, a URL value or a removed block may be split across chunks
 * at any byte and is treated as if it were whole.  Only the keep-or-drop
 * look-ahead of conditional elements is settled at the end of each chunk.
 *
 * Tokens are read as an HTML5 browser reads them: "<" opens a tag only
 * before a letter ("</" before a letter: an end tag), "<!" opens a comment,
 * a doctype or a bogus comment, "<?" a bogus comment; any other "<" is text
 * and is written as "&lt;", so that no removal can ever join it with what
 * follows into markup.  A tag name runs to white space, "/" or ">".  Bogus
 * comments and "</>" are dropped; comments (ending at "-->", "--!>" or an
 * early ">") and doctypes pass whole.  The content of a kept raw-text or
 * RCDATA element (style, textarea, title, iframe, ...) runs to its own end
 * tag with every "<" written as "&lt;", so that it holds no markup however
 * a browser reads it; a kept script's content passes as it is.  The content
 * of a conditional element is decided on first and then filtered like any
 * other part of the page.
 *
 * Promises (beyond the policy): quoted attribute values end only at their
 * own quote, as in browsers, so a ">" inside quotes never ends a tag; tag
 * and attribute names end at "/" as well as at white space; URL values are
 * decoded (every numeric and the white-space character references, with or
 * without ";") before they are tested, and both "javascript" and "vbscript"
 * URLs are blanked; over-long tag and attribute names are still filtered
 * for event handlers.  A removed block ends at its own end tag; a "<" inside
 * it that opens no tag of the block's name is content.
 * Refuses: a context without a policy (flag 0x200) and an output buffer
 * that cannot grow (flag 0x100): -1 and nothing written. */
#ifndef HTTPZOD_HTML_FILTER_H
#define HTTPZOD_HTML_FILTER_H

#include <cstdint>
#include <string>
#include <vector>

#include "html_policy.h"

namespace zod {
class DataBuffer;
}  // namespace zod

namespace httpzod {

/* Flag values of html_filt::flags. */
constexpr unsigned HFILT_SCRIPT = 2;
constexpr unsigned HFILT_NOGROW = 0x100;
constexpr unsigned HFILT_NOPOLICY = 0x200;

/* html_filt - the scanner state of one reply. */
struct html_filt {
    unsigned flags = 0;
    gw_param *gwp = nullptr;
    const unsigned char *in_bufb = nullptr;
    int in_buf_avail = 0;
    int in_buf_bpoff = 0;
    zod::DataBuffer *ou_msgbufp = nullptr;
    int ou_bufn = 0;
    int ou_bufs = 0;
    char *ou_bufb = nullptr;
    bool html_inited = false;
    int quote = 0;
    int hstate = 0;
    char el_buf[256] = {};
    int el_cnt = 0;
    char at_buf[128] = {};
    int at_cnt = 0;
    char ur_buf[4096] = {};
    int ur_cnt = 0;
    char space_buf[256] = {};
    int space_cnt = 0;
    int scnt = 0;
    int sdepth = 0;
    hpolicy *html_policy = nullptr;
    hpolicy *cur_hpolicy = nullptr;
    /* Keep-or-drop look-ahead: pending decision (1 drop, 0 keep), rollback
     * mark in the output (-1 none), what is being decided, quote inside
     * the look-ahead, whether it is inside a tag, the nested tag name and
     * the attribute's start. */
    int la_drop = 0;
    int la_mark = -1;
    int la_ctx = 0;
    int la_quote = 0;
    int la_intag = 0;  // in a tag inside the element (2: a value may open)
    bool la_end = false;
    bool la_eq = false;
    char nb_buf[256] = {};
    int nb_cnt = 0;
    int la_attr_start = -1;
    int ur_end = 0;
    /* The input bytes of a pending look-ahead, filtered again once it is
     * kept; replay_keep: the first conditional tag of the replay is kept. */
    std::string la_raw;
    bool replay_keep = false;
    /* A kept element whose content is not markup: its kind, its name, and
     * the bytes of a possible end tag read so far. */
    int raw_kind = 0;
    char raw_name[16] = {};
    int raw_len = 0;
    char raw_seen[16] = {};
    int dashes = 0;  // comment: "-" seen before a possible end (3: "--!")
};

/* html_filter - filter one chunk (see the module comment): 0 with the
 * output in ou_msgbufp, or -1 with flag 0x200 or 0x100. */
int html_filter(html_filt *f);
/* check_for_javascript - 1 when ur_buf holds a script URL. */
int check_for_javascript(html_filt *f);
/* html_unescape - decode character references of src[0..len) into dst
 * (at least len + 1 bytes); the decoded length. */
int html_unescape(const char *src, int len, char *dst);
/* html_unescape_number - value of the numeric reference at text (after
 * "&#"); consumed gets the bytes read, 0 when the reference is invalid. */
int html_unescape_number(const char *text, int len, int *consumed);

/* HTMLFilterContext - one reply's filter: the scanner state and its own
 * copy of the request's facts.  Owned by its content handler; not copied. */
class HTMLFilterContext {
public:
    /* HTMLFilterContext - for the request's facts and feature masks;
     * selects the policy. */
    explicit HTMLFilterContext(const gw_param &request);
    ~HTMLFilterContext() = default;
    HTMLFilterContext(const HTMLFilterContext &) = delete;
    HTMLFilterContext &operator=(const HTMLFilterContext &) = delete;

    /* Filter - run one chunk: the input is copied from data (which may be
     * out's own storage) and out receives the result; html_filter's result. */
    int Filter(const char *data, uint32_t len, zod::DataBuffer *out);

    html_filt filterContext;
    gw_param connInfo;

private:
    std::vector<unsigned char> input;  // the chunk's copy, reused
};

}  // namespace httpzod

#endif
