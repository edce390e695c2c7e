/* html_filter - the scanner of the HTML active-content filter (see
 * html_filter.h for what it promises and refuses).
 *
 * One pass over the chunk: each byte is handled by the current state, some
 * transitions hand the same byte to the next state.  Output goes straight
 * into the caller's content buffer, which grows in 1024-byte steps; the
 * input is the caller's copy of the chunk. */
#include "html_filter.h"

#include <strings.h>

#include <cstring>

#include "DataBuffer.h"

using zod::DataBuffer;

namespace httpzod {

namespace {

// Held in f->hstate, so a tag, value or comment cut by a chunk boundary goes on in the next call.
// The order is relied on: step and end_of_chunk test hstate >= S_LA_ELEMENT to tell look-ahead
// states from the rest, so a new look-ahead state must go after S_LA_ELEMENT and any other state
// before it.
enum State : int {
    S_TEXT = 0,
    S_TAG_OPEN,
    S_TAG_NAME,
    S_LONG_TAG_NAME,
    S_SKIP_GT,
    S_ATTRS,
    S_ATTR_NAME,
    S_LONG_ATTR_NAME,
    S_LONG_AFTER_NAME,
    S_DROP_LONG_ATTR_NAME,
    S_DROP_LONG_AFTER_NAME,
    S_AFTER_NAME,
    S_VALUE,
    S_VALUE_SPACE,
    S_QVALUE,
    S_UQVALUE,
    S_SKIP_VALUE,
    S_SKIP_VALUE_SPACE,
    S_SKIP_QVALUE,
    S_SKIP_UQVALUE,
    S_BLOCK_TAG,
    S_BLOCK_CONTENT,
    S_BLOCK_LT,
    S_BLOCK_END_NAME,
    S_BLOCK_START_NAME,
    S_BLOCK_START_END,
    S_URL_VALUE,
    S_UQURL,
    S_QURL,
    S_URL_REST_Q,
    S_URL_REST_UQ,
    S_JSURL_REST_Q,
    S_JSURL_REST_UQ,
    S_LKANJI,
    S_JIS_ESC,
    S_JIS_DOLLAR,
    S_JIS_PAREN,
    S_JIS_RUN,
    S_JIS_RUN_ESC,
    S_JIS_RUN_END,
    S_END_TAG_OPEN,
    S_MDECL,
    S_COMMENT,
    S_DOCTYPE,
    S_BOGUS,
    S_RAW,
    S_RAW_LT,
    // keep-or-drop look-ahead (every state from here on)
    S_LA_ELEMENT,
    S_LA_COMMENT,
    S_LA_NTAG,
    S_LA_NNAME,
    S_LA_ATTRS,
    S_LA_ANAME,
    S_LA_SKIPVAL,
    S_LA_DROPVAL,
    S_LA_DECIDE
};

/* What a look-ahead decides: a whole element, or one tag. */
constexpr int LA_ELEMENT = 1;
constexpr int LA_TAG = 2;

// Tested as ur_cnt > kMaxUrl, so up to 4093 URL bytes are held before url_overflow decides on
// them.
constexpr int kMaxUrl = 4092;

/* Kinds of element content that is not markup. */
constexpr int RAW_ESCAPED = 1;  // text up to the element's end tag, "<" written as "&lt;"
constexpr int RAW_SCRIPT = 2;   // a kept script: passes as it is
constexpr int RAW_PLAIN = 3;    // plaintext: the rest of the page is text

// ASCII letters only. A "<" must be followed by one of them to open a tag; otherwise the "<" is
// text.
bool is_alpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* is_ws - HTML5's white space (a vertical tab is none: it belongs to names). */
bool is_ws(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool is_quote(int c)
{
    return c == '"' || c == '\'';
}

// ASCII-only lower case, so the name comparisons do not depend on the locale.
int lc(int c)
{
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

/* Scanner - the byte handler over one html_filt for one call. */
class Scanner {
public:
    // pf caches the request's feature bits. It is zero without a gw_param, so the kanji states are
    // then never entered.
    explicit Scanner(html_filt *filt) : f(filt), pf(filt->gwp ? filt->gwp->pfeature : 0) {}

    // Set once the output cannot grow. After that put writes nothing, the byte loops stop, and
    // html_filter returns -1.
    bool failed = false;

    /* put - append n bytes to the output, growing it as needed. */
    void put(const char *p, int n)
    {
        if (failed || n <= 0)
            return;
        // The capacity grows in 1024-byte steps until the bytes fit. Example: with ou_bufs 4096,
        // ou_bufn 4090 and n 10, cap becomes 5120.
        if (f->ou_bufn + n > f->ou_bufs) {
            int cap = f->ou_bufs;
            while (f->ou_bufn + n > cap)
                cap += 1024;
            DataBuffer *ob = f->ou_msgbufp;
            // The bytes written so far are recorded in the buffer before it is resized. The
            // pointer is then fetched again, since the buffer's storage may have moved.
            ob->SetNumBytesInUse(static_cast<uint32_t>(f->ou_bufn));
            // Both the return code and the size the buffer reports are checked. If the buffer
            // gives less than asked, it counts as a failure.
            if (ob->SetNumBytesAllocated(static_cast<uint32_t>(cap)) != 0 ||
                ob->NumBytesAllocated() != static_cast<uint32_t>(cap)) {
                f->flags |= HFILT_NOGROW;
                failed = true;
                return;
            }
            f->ou_bufs = cap;
            f->ou_bufb = ob->GetBuffer();
        }
        memcpy(f->ou_bufb + f->ou_bufn, p, static_cast<size_t>(n));
        f->ou_bufn += n;
    }
    void put(int c)
    {
        char b = static_cast<char>(c);
        put(&b, 1);
    }
    void put(const char *s) { put(s, static_cast<int>(strlen(s))); }
    /* put_attr_name - write the attribute name in at_buf.  One that begins
     * with "=" gets a "/" before it: right after a name without a value
     * (once what stood between them has been removed) a browser would take
     * the "=" as that name's value. */
    void put_attr_name()
    {
        if (f->at_cnt > 0 && f->at_buf[0] == '=')
            put('/');
        put(f->at_buf, f->at_cnt);
    }

    void step(int c);
    void end_of_chunk();

private:
    void act_tag(int c);
    void act_attr(int c);
    void decide_novalue();
    void url_end(int endc, bool quoted);
    void url_overflow(bool quoted);
    void la_name(int c);
    void la_element(int c, bool tag);
    void la_attr_name(int c);
    void la_value_done(int c);
    void settle(int lastc, bool ownEnd);
    void settle_reread();
    void replay();
    int content_state();
    bool keep_replayed(int c);
    void raw_mismatch();
    // Removes everything written since the look-ahead began at la_mark. The bounds test skips a
    // mark of -1 or one past the current end; the mark is reset either way.
    void cut_back()
    {
        if (f->la_mark >= 0 && f->la_mark <= f->ou_bufn)
            f->ou_bufn = f->la_mark;
        f->la_mark = -1;
    }
    // The same length and a case-insensitive comparison with el_buf, which holds the conditional
    // element's name. For an end tag the caller passes the name without its "/".
    bool name_is_element(const char *p, int n) const
    {
        return n == f->el_cnt && strncasecmp(p, f->el_buf, static_cast<size_t>(n)) == 0;
    }

    html_filt *f;
    int pf;
};

/* Scanner::act_tag - act on the tag name that byte c ended. */
void Scanner::act_tag(int c)
{
    // el_buf holds the name; an end tag's name begins with "/". c is the byte that ended the name:
    // white space, "/" or ">".
    int r = tag_action(f->el_buf, f->el_cnt, f);
    switch (r) {
    case HPOL_ELEMENT_REMOVE_TAG:
        // Nothing of the tag is written. When the name ended before ">", the rest of the tag is
        // skipped up to ">".
        f->hstate = c == '>' ? S_TEXT : S_SKIP_GT;
        return;
    case HPOL_ELEMENT_CONSIDER_ATTRIBUTES:
    case HPOL_WILDCARD:
        put('<');
        put(f->el_buf, f->el_cnt);
        put(c);
        f->hstate = c == '>' ? content_state() : S_ATTRS;
        return;
    case HPOL_ELEMENT_REMOVE_BLOCK:
        // sdepth counts open elements of this name, so a nested one of the same name cannot end
        // the removal early.
        f->sdepth = 1;
        f->hstate = c == '>' ? S_BLOCK_CONTENT : S_BLOCK_TAG;
        return;
    case HPOL_ELEMENT_SKIP_UNLESS_ELEMENT:
    case HPOL_ELEMENT_SKIP_IF_ELEMENT:
        // Inside a replay, the first conditional tag reached was already decided to be kept.
        if (keep_replayed(c))
            return;
        // la_raw collects the input bytes from "<" on for a possible replay. la_mark records where
        // this tag's output begins.
        f->la_raw.assign(1, '<');
        f->la_raw.append(f->el_buf, static_cast<size_t>(f->el_cnt));
        f->la_raw.push_back(static_cast<char>(c));
        f->la_mark = f->ou_bufn;
        // la_drop is the outcome when the condition is not met: an UNLESS policy drops, an IF
        // policy keeps. Meeting the condition (HPOL_ITEM_SKIP_CONDITIONAL_END) inverts it.
        f->la_drop = r == HPOL_ELEMENT_SKIP_UNLESS_ELEMENT;
        f->la_ctx = LA_ELEMENT;
        f->la_quote = 0;
        // What the look-ahead writes is taken back by cut_back when the decision is made, on
        // either outcome. A kept element is written again by the replay.
        put('<');
        put(f->el_buf, f->el_cnt);
        put(c);
        f->sdepth = 1;
        la_element(c, true);
        return;
    case HPOL_ELEMENT_SKIP_UNLESS_ATTRIBUTE:
    case HPOL_ELEMENT_SKIP_IF_ATTRIBUTE:
    case HPOL_ELEMENT_SKIP_BLOCK_UNLESS_ATTRIBUTE:
    case HPOL_ELEMENT_SKIP_BLOCK_IF_ATTRIBUTE: {
        if (keep_replayed(c))
            return;
        bool drop = r == HPOL_ELEMENT_SKIP_UNLESS_ATTRIBUTE || r == HPOL_ELEMENT_SKIP_BLOCK_UNLESS_ATTRIBUTE;
        bool block =
            r == HPOL_ELEMENT_SKIP_BLOCK_UNLESS_ATTRIBUTE || r == HPOL_ELEMENT_SKIP_BLOCK_IF_ATTRIBUTE;
        // A tag that ends at its name has no attribute that could meet the condition, so the
        // default outcome applies at once. A dropping block also removes the content; a dropping
        // tag removes only the tag.
        if (c == '>') {
            if (!drop) {
                put('<');
                put(f->el_buf, f->el_cnt);
                put(c);
                f->hstate = content_state();
            } else if (block) {
                f->sdepth = 1;
                f->hstate = S_BLOCK_CONTENT;
            } else {
                f->hstate = S_TEXT;
            }
            f->cur_hpolicy = nullptr;
            return;
        }
        f->la_raw.assign(1, '<');
        f->la_raw.append(f->el_buf, static_cast<size_t>(f->el_cnt));
        f->la_raw.push_back(static_cast<char>(c));
        f->la_mark = f->ou_bufn;
        f->la_drop = drop;
        // The block variants decide for the whole element; the others decide for this one tag
        // only.
        f->la_ctx = block ? LA_ELEMENT : LA_TAG;
        f->la_quote = 0;
        put('<');
        put(f->el_buf, f->el_cnt);
        put(c);
        if (block)
            f->sdepth = 1;
        f->hstate = S_LA_ATTRS;
        return;
    }
    default:
        put('<');
        put(f->el_buf, f->el_cnt);
        put(c);
        f->hstate = c == '>' ? content_state() : S_ATTRS;
        return;
    }
}

/* Scanner::keep_replayed - the conditional tag that starts a replay was
 * decided on already: keep it and read its attributes as any tag's. */
bool Scanner::keep_replayed(int c)
{
    // replay_keep is set only by replay and is cleared here. So only the first conditional tag of
    // the replayed bytes skips its decision, and nested ones start look-aheads of their own.
    if (!f->replay_keep)
        return false;
    f->replay_keep = false;
    put('<');
    put(f->el_buf, f->el_cnt);
    put(c);
    f->hstate = c == '>' ? content_state() : S_ATTRS;
    return true;
}

/* Scanner::content_state - the state after a kept start tag's ">": the
 * content of raw-text, RCDATA and script elements is no markup. */
int Scanner::content_state()
{
    // The names are lower case. S_RAW_LT compares lc(c) against raw_name, so "<TITLE>" gives
    // raw_name "title" with raw_len 5. Any element not listed is read as markup.
    static const struct {
        const char *name;
        int kind;
    } raw[] = {{"script", RAW_SCRIPT},   {"style", RAW_ESCAPED},    {"textarea", RAW_ESCAPED},
               {"title", RAW_ESCAPED},   {"xmp", RAW_ESCAPED},      {"iframe", RAW_ESCAPED},
               {"noembed", RAW_ESCAPED}, {"noframes", RAW_ESCAPED}, {"noscript", RAW_ESCAPED},
               {"plaintext", RAW_PLAIN}};
    for (const auto &r : raw) {
        int n = static_cast<int>(strlen(r.name));
        if (f->el_cnt == n && strncasecmp(f->el_buf, r.name, static_cast<size_t>(n)) == 0) {
            f->raw_kind = r.kind;
            memcpy(f->raw_name, r.name, static_cast<size_t>(n));
            f->raw_len = n;
            return S_RAW;
        }
    }
    return S_TEXT;
}

/* Scanner::raw_mismatch - what looked like the start of the end tag is
 * content after all. */
void Scanner::raw_mismatch()
{
    // Writes the held "<" (escaped unless the content is script) and the bytes held after it; the
    // caller then re-reads the current byte in S_RAW. Example: in a style element, "</sty " writes
    // "&lt;/sty" and then the space.
    put(f->raw_kind == RAW_SCRIPT ? "<" : "&lt;");
    put(f->raw_seen, f->scnt);
    f->hstate = S_RAW;
}

/* Scanner::decide_novalue - an attribute without a value. */
void Scanner::decide_novalue()
{
    // The white space held after the name is written only when the name is kept. It is discarded
    // either way.
    if (att_action(f->at_buf, f->at_cnt, f) != HPOL_ATTRIBUTE_REMOVE) {
        put_attr_name();
        put(f->space_buf, f->space_cnt);
    }
    f->space_cnt = 0;
}

/* Scanner::act_attr - act on the attribute name ended by "=" or ">". */
void Scanner::act_attr(int c)
{
    // c is "=" or ">"; a name ended by white space reaches here only after S_AFTER_NAME.
    int r = att_action(f->at_buf, f->at_cnt, f);
    switch (r) {
    // The name is not written yet: url_end writes it together with the value, or with a blanked
    // value, once the value has been read.
    case HPOL_ATTRIBUTE_CONVERT_URL:
        f->space_cnt = 0;
        if (c == '>') {
            put_attr_name();
            put('>');
            f->hstate = content_state();
        } else {
            f->ur_cnt = 0;
            f->quote = 0;
            f->hstate = S_URL_VALUE;
        }
        return;
    // The name and its held white space are dropped; the value, if any, is skipped in
    // S_SKIP_VALUE.
    case HPOL_ATTRIBUTE_REMOVE:
        f->space_cnt = 0;
        if (c == '>') {
            put('>');
            f->hstate = content_state();
        } else {
            f->hstate = S_SKIP_VALUE;
        }
        return;
    default:
        put_attr_name();
        put(f->space_buf, f->space_cnt);
        f->space_cnt = 0;
        put(c);
        f->hstate = c == '=' ? S_VALUE : content_state();
        return;
    }
}

/* Scanner::url_end - a URL value is complete; blank it when it is a
 * script URL and script filtering is on. */
void Scanner::url_end(int endc, bool quoted)
{
    // The decision is made before anything is written. A quoted script URL keeps its quotes around
    // an empty value, as in href="".
    bool js = (f->flags & HFILT_SCRIPT) && check_for_javascript(f);
    put_attr_name();
    put('=');
    if (quoted) {
        put(f->quote);
        if (!js)
            put(f->ur_buf, f->ur_cnt);
        put(f->quote);
        f->hstate = S_ATTRS;
        return;
    }
    if (!js) {
        put(f->ur_buf, f->ur_cnt);
    } else if (endc != '>') {
        // An empty value written as "" so that the next attribute cannot
        // become this one's value.
        put("\"\"");
    }
    put(endc);
    f->hstate = endc == '>' ? content_state() : S_ATTRS;
}

/* Scanner::url_overflow - a URL value longer than the buffer: decide on
 * what is held and pass (or drop) the rest as it comes. */
void Scanner::url_overflow(bool quoted)
{
    // Decides on the held bytes only. A script URL gets an empty value and the rest of its bytes
    // are dropped in the JSURL_REST states; any other URL is written and the rest passes
    // unchanged. The caller re-reads the current byte in the new state.
    bool js = (f->flags & HFILT_SCRIPT) && check_for_javascript(f);
    put_attr_name();
    put('=');
    if (quoted)
        put(f->quote);
    if (js) {
        if (quoted)
            put(f->quote);
        else
            put("\"\"");
        f->hstate = quoted ? S_JSURL_REST_Q : S_JSURL_REST_UQ;
    } else {
        put(f->ur_buf, f->ur_cnt);
        f->hstate = quoted ? S_URL_REST_Q : S_URL_REST_UQ;
    }
    f->ur_cnt = 0;
}

/* Scanner::settle - a keep-or-drop decision is settled by byte lastc
 * (what was read has been emitted).  ownEnd: by the element's own end tag. */
void Scanner::settle(int lastc, bool ownEnd)
{
    // On keep, the recorded bytes are scanned again through the normal states. On drop, the
    // look-ahead's output is cut back, and the state depends on what the decision covers: the
    // element already ended by its own end tag, a single tag, or an element whose content must
    // still be skipped.
    bool drop = f->la_drop;
    f->cur_hpolicy = nullptr;
    f->la_quote = 0;
    if (!drop) {
        replay();
        return;
    }
    f->la_raw.clear();
    cut_back();
    if (ownEnd) {
        f->sdepth = 0;
        f->hstate = lastc == '>' ? S_TEXT : S_SKIP_GT;
    } else if (f->la_ctx == LA_TAG) {
        f->hstate = lastc == '>' ? S_TEXT : S_SKIP_GT;
    } else {
        if (f->sdepth < 1)
            f->sdepth = 1;
        f->hstate = lastc == '>' ? S_BLOCK_CONTENT : S_BLOCK_TAG;
    }
}

/* Scanner::settle_reread - settled at a byte that belongs to what follows
 * (an attribute without a value); the caller hands the byte on. */
void Scanner::settle_reread()
{
    // The settling byte was already appended to la_raw by step. It is removed so the replay does
    // not read it, and the caller's continue hands it to whatever state the replay or the drop
    // left.
    f->cur_hpolicy = nullptr;
    f->la_quote = 0;
    if (!f->la_drop) {
        if (!f->la_raw.empty())
            f->la_raw.pop_back();  // the caller reads this byte again
        replay();
        return;
    }
    f->la_raw.clear();
    cut_back();
    if (f->la_ctx == LA_TAG) {
        f->hstate = S_SKIP_GT;
    } else {
        if (f->sdepth < 1)
            f->sdepth = 1;
        f->hstate = S_BLOCK_TAG;
    }
}

/* Scanner::replay - a look-ahead decided to keep what it read: take back
 * what it wrote and filter its input bytes as any other part of the page,
 * so that nothing inside a kept element escapes the policy. */
void Scanner::replay()
{
    // la_raw is moved to a local first, because the bytes stepped here can start a nested
    // look-ahead that fills la_raw again. The scan restarts in S_TEXT because the bytes begin with
    // "<".
    std::string bytes = std::move(f->la_raw);
    f->la_raw.clear();
    cut_back();
    f->la_quote = 0;
    f->cur_hpolicy = nullptr;
    f->hstate = S_TEXT;
    f->replay_keep = true;
    for (unsigned char b : bytes) {
        if (failed)
            break;
        step(b);
    }
    f->replay_keep = false;
}

/* Scanner::la_element - go on through a conditional element after a tag
 * name ended by c: still inside the tag unless c is ">" or the name opened
 * no tag (a "<" before no letter is text). */
void Scanner::la_element(int c, bool tag)
{
    // la_intag is 1 inside a tag, 2 right after "=", and 0 in content. Only inside a tag are
    // quotes tracked, so a ">" inside a quoted value cannot end the tag.
    f->la_intag = tag && c != '>' ? 1 : 0;
    f->la_quote = 0;
    f->hstate = S_LA_ELEMENT;
}

/* Scanner::la_name - a nested tag's name inside a conditional element. */
void Scanner::la_name(int c)
{
    // An end tag: its name is written and compared with the element's. When the depth reaches
    // zero, the element has ended without meeting its condition and the default outcome applies.
    if (f->la_end) {
        put(f->nb_buf, f->nb_cnt);
        put(c);
        if (name_is_element(f->nb_buf, f->nb_cnt) && --f->sdepth <= 0) {
            settle(c, true);
            return;
        }
        // A "<" or "</" followed by a non-letter opened no tag, so the scan goes on in content.
        la_element(c, f->nb_cnt > 0 && is_alpha(static_cast<unsigned char>(f->nb_buf[0])));
        return;
    }
    int r = att_nested_action(f->nb_buf, f->nb_cnt, f);
    put(f->nb_buf, f->nb_cnt);
    put(c);
    switch (r) {
    // A nested conditional element replaces la_drop with its own default outcome, and the scan
    // goes on through it.
    case HPOL_ELEMENT_SKIP_UNLESS_ELEMENT:
    case HPOL_ELEMENT_SKIP_IF_ELEMENT:
        f->la_drop = r == HPOL_ELEMENT_SKIP_UNLESS_ELEMENT;
        la_element(c, true);
        return;
    case HPOL_ELEMENT_SKIP_UNLESS_ATTRIBUTE:
    case HPOL_ELEMENT_SKIP_BLOCK_UNLESS_ATTRIBUTE:
    case HPOL_ELEMENT_SKIP_IF_ATTRIBUTE:
    case HPOL_ELEMENT_SKIP_BLOCK_IF_ATTRIBUTE:
        f->la_drop = r == HPOL_ELEMENT_SKIP_UNLESS_ATTRIBUTE || r == HPOL_ELEMENT_SKIP_BLOCK_UNLESS_ATTRIBUTE;
        if (c == '>')
            settle(c, false);
        else
            f->hstate = S_LA_ATTRS;
        return;
    // The condition was met by this tag's name, so the default outcome is inverted and applied at
    // once.
    case HPOL_ITEM_SKIP_CONDITIONAL_END:
        f->la_drop = !f->la_drop;
        settle(c, false);
        return;
    default:
        // A start tag with the element's own name deepens the nesting, so its end tag is not taken
        // for the outer one's.
        if (name_is_element(f->nb_buf, f->nb_cnt))
            ++f->sdepth;
        la_element(c, f->nb_cnt > 0 && is_alpha(static_cast<unsigned char>(f->nb_buf[0])));
        return;
    }
}

/* Scanner::la_attr_name - an attribute name inside a look-ahead. */
void Scanner::la_attr_name(int c)
{
    int r = att_nested_action(f->at_buf, f->at_cnt, f);
    switch (r) {
    // This attribute's value decides. S_LA_DECIDE reads it; la_eq records whether the "=" has
    // already been seen.
    case HPOL_ATTRIBUTE_SKIP_UNLESS_VALUE:
    case HPOL_ATTRIBUTE_SKIP_IF_VALUE:
        f->la_drop = r == HPOL_ATTRIBUTE_SKIP_UNLESS_VALUE;
        put(f->at_buf, f->at_cnt);
        put(c);
        if (c == '>') {
            settle(c, false);
            return;
        }
        f->la_eq = c == '=';
        f->ur_cnt = 0;
        f->la_quote = 0;
        f->ur_end = 0;
        f->hstate = S_LA_DECIDE;
        return;
    // The attribute's presence alone meets the condition.
    case HPOL_ITEM_SKIP_CONDITIONAL_END:
        f->la_drop = !f->la_drop;
        put(f->at_buf, f->at_cnt);
        put(c);
        settle(c, false);
        return;
    case HPOL_ATTRIBUTE_REMOVE:
        // An event handler never reaches the client, even in a kept tag.
        if (f->la_attr_start >= 0 && f->la_attr_start <= f->ou_bufn)
            f->ou_bufn = f->la_attr_start;
        if (c == '>') {
            put('>');
            settle(c, false);
        } else {
            f->la_quote = 0;
            f->ur_end = 0;
            f->hstate = c == '=' ? S_LA_DROPVAL : S_LA_ATTRS;
        }
        return;
    default:
        put(f->at_buf, f->at_cnt);
        put(c);
        if (c == '>') {
            settle(c, false);
        } else if (c == '=') {
            f->la_quote = 0;
            f->ur_end = 0;
            f->hstate = S_LA_SKIPVAL;
        } else {
            f->hstate = S_LA_ATTRS;
        }
        return;
    }
}

/* Scanner::la_value_done - the deciding value is read, ended by c. */
void Scanner::la_value_done(int c)
{
    // The value held in ur_buf (at most 4095 bytes) is tested against the condition. A match
    // inverts the default outcome before settling.
    if (att_nested_action(f->ur_buf, f->ur_cnt, f) == HPOL_ITEM_SKIP_CONDITIONAL_END)
        f->la_drop = !f->la_drop;
    put(f->ur_buf, f->ur_cnt);
    put(c);
    settle(c, false);
}

/* Scanner::step - handle one input byte. */
void Scanner::step(int c)
{
    // Bytes are recorded only when a look-ahead is active on entry. The bytes that start one are
    // added by act_tag itself, so la_raw holds the input from "<" on.
    if (f->hstate >= S_LA_ELEMENT)
        f->la_raw.push_back(static_cast<char>(c));
    // In the cases below, return consumes the byte and continue hands the same byte to the new
    // state.
    for (;;) {
        switch (f->hstate) {
        case S_TEXT:
            // The "<" is held back until the next byte shows whether it opens a tag.
            if (c == '<') {
                f->el_cnt = 0;
                f->hstate = S_TAG_OPEN;
                return;
            }
            put(c);
            // With legacy kanji, a "$" lets the following bytes, "<" included, pass as text until
            // "(". With JIS kanji, an ESC starts an escape sequence.
            if (pf & HFEAT_LEGACY_KANJI) {
                if (c == '$')
                    f->hstate = S_LKANJI;
            } else if ((pf & HFEAT_KANJI) && c == 27) {
                f->hstate = S_JIS_ESC;
            }
            return;
        case S_TAG_OPEN:
            if (is_alpha(c)) {
                f->el_buf[0] = static_cast<char>(c);
                f->el_cnt = 1;
                f->hstate = S_TAG_NAME;
            } else if (c == '/') {
                f->hstate = S_END_TAG_OPEN;
            } else if (c == '!') {
                f->el_cnt = 0;
                f->hstate = S_MDECL;
            } else if (c == '?') {
                f->hstate = S_BOGUS;
            } else {
                // Text, as a browser reads it; escaped, so that nothing
                // removed after it can make it open a tag.
                put("&lt;");
                f->hstate = S_TEXT;
                continue;
            }
            return;
        case S_END_TAG_OPEN:
            if (is_alpha(c)) {
                // An end tag's name is kept with its leading "/", so tag_action can tell it from a
                // start tag.
                f->el_buf[0] = '/';
                f->el_buf[1] = static_cast<char>(c);
                f->el_cnt = 2;
                f->hstate = S_TAG_NAME;
            } else {
                f->hstate = c == '>' ? S_TEXT : S_BOGUS;  // "</>" is nothing
            }
            return;
        case S_MDECL: {
            // "<!--" opens a comment, "<!doctype" a doctype; anything else
            // a bogus comment up to ">", dropped since a browser shows
            // nothing of it (and reads "<![CDATA[" differently in SVG).
            f->el_buf[f->el_cnt++] = static_cast<char>(c);
            static const char doctype[] = "doctype";
            bool comment = f->el_cnt <= 2 && strncmp(f->el_buf, "--", static_cast<size_t>(f->el_cnt)) == 0;
            bool doc = f->el_cnt <= 7 && strncasecmp(f->el_buf, doctype, static_cast<size_t>(f->el_cnt)) == 0;
            if (comment && f->el_cnt == 2) {
                put("<!--");
                f->dashes = 2;
                f->hstate = S_COMMENT;
            } else if (doc && f->el_cnt == 7) {
                put("<!");
                put(f->el_buf, f->el_cnt);
                f->hstate = S_DOCTYPE;
            } else if (!comment && !doc) {
                f->hstate = c == '>' ? S_TEXT : S_BOGUS;
            }
            return;
        }
        case S_COMMENT:
            put(c);
            // dashes is 2 after "--" and 3 after "--!". A comment therefore ends at "-->" or
            // "--!>", and starting at 2 lets "<!-->" end at once.
            if (c == '-')
                f->dashes = f->dashes == 3 ? 1 : (f->dashes < 2 ? f->dashes + 1 : 2);
            else if (c == '>' && f->dashes >= 2)
                f->hstate = S_TEXT;
            else
                f->dashes = (c == '!' && f->dashes == 2) ? 3 : 0;
            return;
        // The doctype passes as it is up to its ">".
        case S_DOCTYPE:
            put(c);
            if (c == '>')
                f->hstate = S_TEXT;
            return;
        // A bogus comment is dropped up to its ">".
        case S_BOGUS:
            if (c == '>')
                f->hstate = S_TEXT;
            return;
        case S_RAW:
            // Plaintext content never ends, so every "<" is escaped.
            if (f->raw_kind == RAW_PLAIN) {
                if (c == '<')
                    put("&lt;");
                else
                    put(c);
                return;
            }
            if (c == '<') {
                f->scnt = 0;
                f->hstate = S_RAW_LT;
                return;
            }
            put(c);
            return;
        case S_RAW_LT:
            // The content ends only at "</" + its own name + a delimiter.
            if (f->scnt == 0) {
                if (c != '/') {
                    raw_mismatch();
                    continue;
                }
                // raw_seen keeps the bytes as they came, case included, so a mismatch writes them
                // back unchanged.
                f->raw_seen[f->scnt++] = '/';
                return;
            }
            if (f->scnt <= f->raw_len) {
                if (lc(c) != f->raw_name[f->scnt - 1]) {
                    raw_mismatch();
                    continue;
                }
                f->raw_seen[f->scnt++] = static_cast<char>(c);
                return;
            }
            // After the full name a delimiter is required, so "</scriptx" stays content.
            if (!is_ws(c) && c != '/' && c != '>') {
                raw_mismatch();
                continue;
            }
            // The end tag goes to S_TAG_NAME with its delimiter re-read, so tag_action decides on
            // "/name" as for any end tag.
            memcpy(f->el_buf, f->raw_seen, static_cast<size_t>(f->scnt));
            f->el_cnt = f->scnt;
            f->raw_kind = 0;
            f->hstate = S_TAG_NAME;
            continue;
        case S_TAG_NAME:
            // Once 255 bytes are held, the name is written as it stands and the tag is read on in
            // S_LONG_TAG_NAME. Its attributes then pass through S_ATTRS as usual.
            if (f->el_cnt > 254) {
                put('<');
                put(f->el_buf, f->el_cnt);
                f->cur_hpolicy = nullptr;
                f->hstate = S_LONG_TAG_NAME;
                continue;
            }
            // "/" ends the name, so "<br/>" gives "br".
            if (is_ws(c) || c == '>' || c == '/') {
                act_tag(c);
                return;
            }
            f->el_buf[f->el_cnt++] = static_cast<char>(c);
            return;
        case S_LONG_TAG_NAME:
            put(c);
            if (is_ws(c) || c == '/')
                f->hstate = S_ATTRS;
            else if (c == '>')
                f->hstate = S_TEXT;
            return;
        case S_SKIP_GT:
            if (c == '>')
                f->hstate = S_TEXT;
            return;
        case S_ATTRS:
            if (c == '>') {
                put('>');
                f->hstate = content_state();
            } else if (is_ws(c) || c == '/') {
                put(c);
            } else {
                f->at_buf[0] = static_cast<char>(c);
                f->at_cnt = 1;
                f->space_cnt = 0;
                f->hstate = S_ATTR_NAME;
            }
            return;
        case S_ATTR_NAME:
            // At 127 held bytes the name is decided on those bytes alone.
            if (f->at_cnt > 126) {
                // The name is decided on by what it begins with: an event
                // handler stays one however long its name runs.
                if (att_action(f->at_buf, f->at_cnt, f) == HPOL_ATTRIBUTE_REMOVE) {
                    f->space_cnt = 0;
                    f->hstate = S_DROP_LONG_ATTR_NAME;
                } else {
                    put_attr_name();
                    f->hstate = S_LONG_ATTR_NAME;
                }
                continue;
            }
            if (is_ws(c)) {
                // White space is held, up to 256 bytes, because it is written only if the name is
                // kept. Anything beyond that is dropped.
                if (f->space_cnt < 256)
                    f->space_buf[f->space_cnt++] = static_cast<char>(c);
                f->hstate = S_AFTER_NAME;
                return;
            }
            if (c == '=' || c == '>') {
                act_attr(c);
                return;
            }
            // "/" ends a name without a value; the "/" itself is then re-read in S_ATTRS.
            if (c == '/') {
                decide_novalue();
                f->hstate = S_ATTRS;
                continue;
            }
            f->at_buf[f->at_cnt++] = static_cast<char>(c);
            return;
        case S_LONG_ATTR_NAME:
            put(c);
            if (is_ws(c))
                f->hstate = S_LONG_AFTER_NAME;
            else if (c == '/')
                f->hstate = S_ATTRS;
            else if (c == '=')
                f->hstate = S_VALUE;
            else if (c == '>')
                f->hstate = content_state();
            return;
        case S_LONG_AFTER_NAME:
            // As after any name: a "=" past the blanks begins its value.
            if (is_ws(c)) {
                put(c);
                return;
            }
            if (c == '=') {
                put(c);
                f->hstate = S_VALUE;
                return;
            }
            f->hstate = S_ATTRS;
            continue;
        case S_DROP_LONG_ATTR_NAME:
            if (is_ws(c)) {
                f->hstate = S_DROP_LONG_AFTER_NAME;
            } else if (c == '/') {
                f->hstate = S_ATTRS;
                continue;
            } else if (c == '=') {
                f->hstate = S_SKIP_VALUE;
            } else if (c == '>') {
                put('>');
                f->hstate = content_state();
            }
            return;
        case S_DROP_LONG_AFTER_NAME:
            if (is_ws(c))
                return;
            if (c == '=') {
                f->hstate = S_SKIP_VALUE;
                return;
            }
            f->hstate = S_ATTRS;
            continue;
        case S_AFTER_NAME:
            if (is_ws(c)) {
                if (f->space_cnt < 256)
                    f->space_buf[f->space_cnt++] = static_cast<char>(c);
                return;
            }
            if (c == '=' || c == '>') {
                act_attr(c);
                return;
            }
            // A byte other than white space, "=" or ">" begins the next attribute, so the previous
            // name had no value. It is decided now and the byte is re-read in S_ATTRS.
            decide_novalue();
            f->hstate = S_ATTRS;
            continue;
        case S_VALUE:
            put(c);
            // White space after "=" is passed on, and the value is still awaited in S_VALUE_SPACE.
            if (is_ws(c)) {
                f->hstate = S_VALUE_SPACE;
            } else if (c == '>') {
                f->hstate = content_state();
            } else if (is_quote(c)) {
                f->quote = c;
                f->hstate = S_QVALUE;
            } else {
                f->hstate = S_UQVALUE;
            }
            return;
        case S_VALUE_SPACE:
            if (is_ws(c)) {
                put(c);
                return;
            }
            f->hstate = S_VALUE;
            continue;
        case S_QVALUE:
            put(c);
            if (c == f->quote)
                f->hstate = S_ATTRS;
            return;
        case S_UQVALUE:
            // The ending byte is re-read in S_ATTRS, which handles a ">" through content_state.
            if (is_ws(c) || c == '>') {
                f->hstate = S_ATTRS;
                continue;
            }
            put(c);
            return;
        case S_SKIP_VALUE:
            // The same shape as the value states above, but nothing of the value is written, only
            // a ">" that ends the tag.
            if (is_ws(c)) {
                f->hstate = S_SKIP_VALUE_SPACE;
            } else if (c == '>') {
                put('>');
                f->hstate = content_state();
            } else if (is_quote(c)) {
                f->quote = c;
                f->hstate = S_SKIP_QVALUE;
            } else {
                f->hstate = S_SKIP_UQVALUE;
            }
            return;
        case S_SKIP_VALUE_SPACE:
            if (is_ws(c))
                return;
            f->hstate = S_SKIP_VALUE;
            continue;
        case S_SKIP_QVALUE:
            if (c == f->quote)
                f->hstate = S_ATTRS;
            return;
        case S_SKIP_UQVALUE:
            if (is_ws(c) || c == '>') {
                f->hstate = S_ATTRS;
                continue;
            }
            return;
        case S_BLOCK_TAG:
            if (c == '>')
                f->hstate = S_BLOCK_CONTENT;
            return;
        case S_BLOCK_CONTENT:
            // The block states drop the content of a removed element. They follow only tags named
            // as the element in el_buf, with sdepth counting those open.
            f->scnt = 0;
            if (c == '<')
                f->hstate = S_BLOCK_LT;
            return;
        case S_BLOCK_LT:
            if (c == '/') {
                f->scnt = 0;
                f->hstate = S_BLOCK_END_NAME;
                return;
            }
            if (f->el_cnt > 0 && lc(c) == lc(static_cast<unsigned char>(f->el_buf[0]))) {
                f->scnt = 1;
                f->hstate = S_BLOCK_START_NAME;
                return;
            }
            // "a<b" in a script is content, not a tag of the block.
            f->hstate = S_BLOCK_CONTENT;
            continue;
        case S_BLOCK_END_NAME:
            // Once the whole name has matched, the byte after it ends the end tag or leads to its
            // ">".
            if (f->scnt < f->el_cnt) {
                if (lc(c) == lc(static_cast<unsigned char>(f->el_buf[f->scnt]))) {
                    ++f->scnt;
                    return;
                }
                f->hstate = S_BLOCK_CONTENT;
                continue;
            }
            if (--f->sdepth <= 0) {
                f->sdepth = 0;
                f->hstate = c == '>' ? S_TEXT : S_SKIP_GT;
            } else {
                f->hstate = c == '>' ? S_BLOCK_CONTENT : S_BLOCK_TAG;
            }
            return;
        case S_BLOCK_START_NAME:
            if (f->scnt < f->el_cnt) {
                if (lc(c) == lc(static_cast<unsigned char>(f->el_buf[f->scnt]))) {
                    ++f->scnt;
                    return;
                }
                f->scnt = 0;
                f->hstate = S_BLOCK_CONTENT;
                continue;
            }
            // A start tag of the same name deepens the nesting when its name ends at ">", white
            // space or "/". A longer name, such as "<scripts", does not.
            if (c == '>') {
                ++f->sdepth;
                f->hstate = S_BLOCK_CONTENT;
                return;
            }
            f->hstate = S_BLOCK_START_END;
            continue;
        case S_BLOCK_START_END:
            if (is_ws(c) || c == '/')
                ++f->sdepth;
            f->hstate = S_BLOCK_TAG;
            if (c == '>')
                continue;
            return;
        case S_URL_VALUE:
            if (is_quote(c)) {
                f->quote = c;
                f->ur_cnt = 0;
                f->hstate = S_QURL;
                return;
            }
            // White space before the value is skipped and not written. A ">" right after "=" gives
            // an empty value.
            if (is_ws(c))
                return;
            f->quote = 0;
            f->ur_cnt = 0;
            if (c == '>') {
                url_end('>', false);
                return;
            }
            f->hstate = S_UQURL;
            continue;
        // An unquoted URL is collected in ur_buf, and nothing is written until url_end or
        // url_overflow.
        case S_UQURL:
            if (f->ur_cnt > kMaxUrl) {
                url_overflow(false);
                continue;
            }
            if (is_ws(c) || c == '>') {
                url_end(c, false);
                return;
            }
            f->ur_buf[f->ur_cnt++] = static_cast<char>(c);
            return;
        case S_QURL:
            if (f->ur_cnt > kMaxUrl) {
                url_overflow(true);
                continue;
            }
            if (c == f->quote) {
                url_end(c, true);
                return;
            }
            f->ur_buf[f->ur_cnt++] = static_cast<char>(c);
            return;
        case S_URL_REST_Q:
            // After an overflow, the rest of a kept URL passes unchanged up to its end.
            put(c);
            if (c == f->quote)
                f->hstate = S_ATTRS;
            return;
        case S_URL_REST_UQ:
            put(c);
            if (is_ws(c))
                f->hstate = S_ATTRS;
            else if (c == '>')
                f->hstate = content_state();
            return;
        case S_JSURL_REST_Q:
            // The rest of a blanked script URL is dropped. For an unquoted value, the byte that
            // ends it is still written.
            if (c == f->quote)
                f->hstate = S_ATTRS;
            return;
        case S_JSURL_REST_UQ:
            if (is_ws(c)) {
                put(c);
                f->hstate = S_ATTRS;
            } else if (c == '>') {
                put('>');
                f->hstate = content_state();
            }
            return;
        case S_LKANJI:
            put(c);
            if (c == '(')
                f->hstate = S_TEXT;
            return;
        // ESC $ @ or ESC $ B opens a two-byte run in which "<" bytes pass as text; ESC ( B ends
        // it. A "<" inside the escape sequence itself is still markup.
        case S_JIS_ESC:
        case S_JIS_DOLLAR:
        case S_JIS_PAREN:
            if (c == '<') {
                f->el_cnt = 0;
                f->hstate = S_TAG_OPEN;
                return;
            }
            put(c);
            if (f->hstate == S_JIS_ESC)
                f->hstate = c == '$' ? S_JIS_DOLLAR : c == '(' ? S_JIS_PAREN : S_TEXT;
            else if (f->hstate == S_JIS_DOLLAR)
                f->hstate = (c == '@' || c == 'B') ? S_JIS_RUN : S_TEXT;
            else
                // ESC ( J selects JIS-Roman, which is ASCII-compatible:
                // its "<" is markup and goes on being filtered.
                f->hstate = S_TEXT;
            return;
        case S_JIS_RUN:
            // Inside the run every byte passes, "<" included.
            put(c);
            if (c == 27)
                f->hstate = S_JIS_RUN_ESC;
            return;
        case S_JIS_RUN_ESC:
            put(c);
            f->hstate = c == '(' ? S_JIS_RUN_END : S_JIS_RUN;
            return;
        case S_JIS_RUN_END:
            put(c);
            f->hstate = c == 'B' ? S_TEXT : S_JIS_RUN;
            return;

        case S_LA_ELEMENT:
            // Quotes count only inside a tag, as the first byte of a value
            // (la_intag 2: after "="); in content they are text.
            put(c);
            if (f->la_quote) {
                if (c == f->la_quote) {
                    f->la_quote = 0;
                    f->la_intag = 1;
                }
            } else if (f->la_intag) {
                if (c == '>')
                    f->la_intag = 0;
                else if (c == '=')
                    f->la_intag = 2;
                else if (f->la_intag == 2 && is_quote(c))
                    f->la_quote = c;
                else if (!is_ws(c))
                    f->la_intag = 1;
            } else if (c == '<') {
                f->hstate = S_LA_NTAG;
            }
            return;
        case S_LA_COMMENT:
            // "<!" inside a look-ahead passes up to the next ">", and the scan returns to content.
            put(c);
            if (c == '>')
                la_element(c, false);
            return;
        case S_LA_NTAG:
            // Each nested tag starts with an empty name.
            f->nb_cnt = 0;
            f->la_end = false;
            if (c == '!') {
                put(c);
                f->la_quote = 0;
                f->hstate = S_LA_COMMENT;
                return;
            }
            f->hstate = S_LA_NNAME;
            if (c == '/') {
                put(c);
                f->la_end = true;
                return;
            }
            continue;
        case S_LA_NNAME:
            if (is_ws(c) || c == '>' || (c == '/' && f->nb_cnt > 0)) {
                la_name(c);
                return;
            }
            // Only the first 255 bytes of the name count for the decision; la_raw still keeps all
            // of them for a replay.
            if (f->nb_cnt < 255)
                f->nb_buf[f->nb_cnt++] = static_cast<char>(c);
            return;
        case S_LA_ATTRS:
            if (c == '>') {
                put(c);
                settle(c, false);
            } else if (is_ws(c) || c == '/') {
                put(c);
            } else if (c == '=') {
                put(c);
                f->la_quote = 0;
                f->ur_end = 0;
                f->hstate = S_LA_SKIPVAL;
            } else {
                // This marks where the name's output begins, so a removed event handler can be cut
                // back to it.
                f->la_attr_start = f->ou_bufn;
                f->at_buf[0] = static_cast<char>(c);
                f->at_cnt = 1;
                f->hstate = S_LA_ANAME;
            }
            return;
        case S_LA_ANAME:
            if (is_ws(c) || c == '=' || c == '>' || c == '/') {
                la_attr_name(c);
                return;
            }
            if (f->at_cnt < 127)
                f->at_buf[f->at_cnt++] = static_cast<char>(c);
            return;
        case S_LA_SKIPVAL:
        case S_LA_DROPVAL: {
            // ur_end: 1 once the value has begun.
            // A quote opens a value only as its first byte; a quoted value
            // ends at its quote, an unquoted one at white space or ">".
            bool emit = f->hstate == S_LA_SKIPVAL;
            if (f->la_quote) {
                if (emit)
                    put(c);
                if (c == f->la_quote) {
                    f->la_quote = 0;
                    f->hstate = S_LA_ATTRS;
                }
                return;
            }
            if (is_ws(c) && !f->ur_end) {
                if (emit)
                    put(c);
                return;
            }
            if (is_ws(c) || c == '>') {
                f->hstate = S_LA_ATTRS;
                continue;
            }
            if (is_quote(c) && !f->ur_end)
                f->la_quote = c;
            f->ur_end = 1;
            if (emit)
                put(c);
            return;
        }
        case S_LA_DECIDE:
            // After white space, a later "=" still belongs to this name. Any other byte means it
            // had no value, so the decision is settled and the byte re-read.
            if (!f->la_eq) {
                if (is_ws(c)) {
                    put(c);
                    return;
                }
                if (c == '=') {
                    put(c);
                    f->la_eq = true;
                    return;
                }
                settle_reread();
                continue;
            }
            if (f->la_quote) {
                if (c == f->la_quote) {
                    la_value_done(c);
                    return;
                }
                if (f->ur_cnt < 4095)
                    f->ur_buf[f->ur_cnt++] = static_cast<char>(c);
                return;
            }
            // White space before the value is passed on, and a quote counts only as the value's
            // first byte.
            if (f->ur_cnt == 0 && !f->ur_end) {
                if (is_ws(c)) {
                    put(c);
                    return;
                }
                if (is_quote(c)) {
                    put(c);
                    f->la_quote = c;
                    f->ur_end = 1;
                    return;
                }
            }
            if (is_ws(c) || c == '>') {
                la_value_done(c);
                return;
            }
            f->ur_end = 1;
            if (f->ur_cnt < 4095)
                f->ur_buf[f->ur_cnt++] = static_cast<char>(c);
            return;
        default:
            // Any state not handled above falls back to text.
            f->hstate = S_TEXT;
            continue;
        }
    }
}

/* Scanner::end_of_chunk - a look-ahead cannot see past the chunk: settle
 * a pending decision at the boundary. */
void Scanner::end_of_chunk()
{
    // Bytes past the chunk are not seen, so a pending look-ahead takes its default outcome at the
    // boundary.
    int st = f->hstate;
    if (st < S_LA_ELEMENT)
        return;
    bool drop = f->la_drop;
    bool element = f->la_ctx == LA_ELEMENT;
    f->cur_hpolicy = nullptr;
    if (!drop) {
        // A replay can enter another look-ahead whose bytes also end in this chunk, which the
        // recursive call settles.
        replay();
        if (!failed && f->hstate >= S_LA_ELEMENT)
            end_of_chunk();  // a conditional element inside, still undecided
        return;
    }
    f->la_raw.clear();
    cut_back();
    f->la_quote = 0;
    // A dropped element goes on being skipped in the next chunk. It resumes in content if the
    // look-ahead stood in content, and otherwise inside a tag.
    if (!element)
        f->hstate = S_SKIP_GT;
    else if (st == S_LA_ELEMENT)
        f->hstate = S_BLOCK_CONTENT;
    else
        f->hstate = S_BLOCK_TAG;
    if (element && f->sdepth < 1)
        f->sdepth = 1;
}

/* named_ref - the byte of a named reference that matters for scheme
 * tests (white space and the colon); 0 when not one of them. */
int named_ref(const char *p, int len, int *consumed)
{
    static const struct {
        const char *name;
        char value;
    } refs[] = {{"tab", '\t'}, {"newline", '\n'}, {"colon", ':'}, {"nbsp", ' '}};
    // Prefix matches, so "&colonx" consumes 5 bytes and gives ":". Names not listed leave the "&"
    // as it is.
    for (const auto &r : refs) {
        int n = static_cast<int>(strlen(r.name));
        if (len >= n && strncasecmp(p, r.name, static_cast<size_t>(n)) == 0) {
            *consumed = n;
            return r.value;
        }
    }
    *consumed = 0;
    return 0;
}

}  // namespace

/* html_unescape_number - decimal or "x" hexadecimal digits, any count. */
int html_unescape_number(const char *text, int len, int *consumed)
{
    int i = 0;
    bool hex = false;
    if (i < len && (text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    }
    int start = i;
    long value = 0;
    while (i < len) {
        int c = static_cast<unsigned char>(text[i]);
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && lc(c) >= 'a' && lc(c) <= 'f')
            d = lc(c) - 'a' + 10;
        else
            break;
        // The value stops growing once it reaches 0x110000, so a long run of digits cannot
        // overflow; the digits are still consumed.
        if (value < 0x110000)
            value = value * (hex ? 16 : 10) + d;
        ++i;
    }
    if (i == start) {
        *consumed = 0;
        return 0;
    }
    *consumed = i;
    // Zero and out-of-range values become 0xFFFD. Example: "&#0;" gives 0xFFFD, and "&#x6A" gives
    // 0x6A.
    if (value <= 0 || value >= 0x110000)
        return 0xFFFD;  // what browsers make of it: not a letter
    return static_cast<int>(value);
}

/* html_unescape - decode numeric references (";" optional) and the named
 * white-space references; characters past ASCII become 0x80. */
int html_unescape(const char *src, int len, char *dst)
{
    // Each decoded reference takes at least 3 input bytes and yields one, so the output never
    // exceeds len. dst needs len + 1 bytes for the terminator.
    int n = 0;
    int i = 0;
    while (i < len) {
        char c = src[i];
        if (c != '&' || i + 1 >= len) {
            dst[n++] = c;
            ++i;
            continue;
        }
        int used = 0;
        int value;
        if (src[i + 1] == '#') {
            value = html_unescape_number(src + i + 2, len - i - 2, &used);
            if (used == 0) {
                dst[n++] = '&';
                ++i;
                continue;
            }
            i += 2 + used;
        } else {
            value = named_ref(src + i + 1, len - i - 1, &used);
            if (used == 0) {
                dst[n++] = '&';
                ++i;
                continue;
            }
            i += 1 + used;
        }
        // The ";" is optional, so "&#106avascript" decodes like "&#106;avascript".
        if (i < len && src[i] == ';')
            ++i;
        // Non-ASCII values become 0x80. That byte is no letter and, as an unsigned value, is not
        // skipped as a leading blank.
        dst[n++] = static_cast<char>(value < 0x80 ? value : 0x80);
    }
    dst[n] = '\0';
    return n;
}

/* check_for_javascript - decode the value the way a browser reads a URL
 * (references, tabs and line ends removed, leading blanks and controls
 * skipped) and test for the script schemes. */
int check_for_javascript(html_filt *f)
{
    char decoded[sizeof f->ur_buf + 2];
    // ur_buf's size plus 2 leaves room for the terminator written by html_unescape.
    int n = html_unescape(f->ur_buf, f->ur_cnt, decoded);
    char clean[sizeof decoded];
    int m = 0;
    for (int i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(decoded[i]);
        if (c == '\t' || c == '\n' || c == '\r' || c == 0)
            continue;
        // Bytes up to 0x20 are skipped only before the first kept byte. Example: "&#32;
        // JaVa&#x0A;Script:x" becomes "JaVaScript:x", which matches without regard to case.
        if (m == 0 && c <= 0x20)
            continue;
        clean[m++] = static_cast<char>(c);
    }
    if (m >= 10 && strncasecmp(clean, "javascript", 10) == 0)
        return 1;
    if (m >= 8 && strncasecmp(clean, "vbscript", 8) == 0)
        return 1;
    return 0;
}

/* html_filter - filter one chunk into ou_msgbufp. */
int html_filter(html_filt *f)
{
    f->flags &= ~(8u | 0xff00u);
    // Without a policy nothing is written, and in_buf_avail is left as it was.
    if (!f->html_policy) {
        f->flags |= HFILT_NOPOLICY;
        return -1;
    }
    // Only the first call initialises the state. Later chunks go on in whatever state the previous
    // chunk left.
    if (!f->html_inited) {
        f->space_cnt = 0;
        f->hstate = S_TEXT;
        f->la_mark = -1;
        f->html_inited = true;
    }
    int pf = f->gwp ? f->gwp->pfeature : 0;
    // The script flag is taken afresh from the feature bits on each call.
    if (pf & HFEAT_SCRIPT)
        f->flags |= HFILT_SCRIPT;
    else
        f->flags &= ~HFILT_SCRIPT;
    DataBuffer *ob = f->ou_msgbufp;
    // put grows the buffer from its current allocation, so one must already be allocated.
    if (!ob || !ob->GetBuffer() || ob->NumBytesAllocated() == 0) {
        f->flags |= HFILT_NOGROW;
        return -1;
    }
    f->ou_bufs = static_cast<int>(ob->NumBytesAllocated());
    f->ou_bufb = ob->GetBuffer();
    // Each call's output starts at the beginning of the buffer.
    f->ou_bufn = 0;
    Scanner sc(f);
    int avail = f->in_buf_avail;
    // The bytes before in_buf_bpoff are copied unfiltered, with the offset clamped to 0..avail.
    // Example: offset 10 with 6 bytes available copies all 6 and scans none.
    int start = f->in_buf_bpoff < 0 ? 0 : (f->in_buf_bpoff > avail ? avail : f->in_buf_bpoff);
    sc.put(reinterpret_cast<const char *>(f->in_bufb), start);
    for (int i = start; i < avail && !sc.failed; ++i)
        sc.step(f->in_bufb[i]);
    // A look-ahead is settled before returning, so no decision is carried across chunks.
    if (!sc.failed)
        sc.end_of_chunk();
    // The bytes in use are recorded even after a failure.
    ob->SetNumBytesInUse(static_cast<uint32_t>(f->ou_bufn));
    if (sc.failed)
        return -1;
    // The input counts as consumed only on success.
    f->in_buf_avail = 0;
    return 0;
}

/* HTMLFilterContext::HTMLFilterContext - the request's facts and policy. */
HTMLFilterContext::HTMLFilterContext(const gw_param &request) : connInfo(request)
{
    // gwp points at connInfo, so the feature bits read in html_filter come from this object's
    // request data.
    filterContext.gwp = &connInfo;
    filterContext.html_policy = html_filter_select_policy(connInfo);
}

/* HTMLFilterContext::Filter - copy the chunk, then filter it into out. */
int HTMLFilterContext::Filter(const char *data, uint32_t len, DataBuffer *out)
{
    // The chunk is copied into input, which the scanner reads as unsigned bytes. The flags are
    // reset on each call; the scanner state is not.
    input.assign(reinterpret_cast<const unsigned char *>(data),
                 reinterpret_cast<const unsigned char *>(data) + len);
    filterContext.in_bufb = input.data();
    filterContext.in_buf_avail = static_cast<int>(len);
    filterContext.in_buf_bpoff = 0;
    filterContext.flags = 0;
    filterContext.ou_msgbufp = out;
    return html_filter(&filterContext);
}

}  // namespace httpzod
