/* html_policy - static policy tables, the 64-policy preload, selection and
 * the look-ups that the scanner makes for each tag, attribute and value.
 *
 * Promises: a built policy never points into the static tables; feature
 * tables stand in front of the base table, so they win over base entries of
 * the same name; a build that runs out of memory leaves no partial list.
 * Refuses: nothing; unknown names simply find no entry. */
#include "html_policy.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "html_filter.h"

namespace httpzod {

namespace {

/* hrow - one row of a static table; a row without a name ends it. */
struct hrow {
    const char *name;
    HPolicyAction func;
    const hrow *attrs;
};

constexpr HPolicyAction NA = HPOL_NO_ACTION;
constexpr HPolicyAction CU = HPOL_ATTRIBUTE_CONVERT_URL;
constexpr HPolicyAction RM = HPOL_ATTRIBUTE_REMOVE;
constexpr HPolicyAction CA = HPOL_ELEMENT_CONSIDER_ATTRIBUTES;
constexpr HPolicyAction RB = HPOL_ELEMENT_REMOVE_BLOCK;

const hrow hp_href[] = {{"href", CU, nullptr}, {nullptr, NA, nullptr}};
const hrow hp_html2_href[] = {{"href", CU, nullptr}, {"*", RM, nullptr}, {nullptr, NA, nullptr}};
const hrow hp_list[] = {{"compact", NA, nullptr}, {"*", RM, nullptr}, {nullptr, NA, nullptr}};
// "xlink:href" is the link of SVG's a and of its other linking elements, and
// "formaction" a button's form target: both run script URLs as href does.
const hrow hp_anchor[] = {{"href", CU, nullptr},  {"xlink:href", CU, nullptr}, {"name", NA, nullptr},
                          {"title", NA, nullptr}, {"rel", NA, nullptr},        {"rev", NA, nullptr},
                          {"urn", NA, nullptr},   {"methods", NA, nullptr},    {nullptr, NA, nullptr}};
const hrow hp_html2_anchor[] = {{"href", CU, nullptr},    {"name", NA, nullptr}, {"title", NA, nullptr},
                                {"rel", NA, nullptr},     {"rev", NA, nullptr},  {"urn", NA, nullptr},
                                {"methods", NA, nullptr}, {"*", RM, nullptr},    {nullptr, NA, nullptr}};
const hrow hp_image[] = {{"src", CU, nullptr},
                         {"align", NA, nullptr},
                         {"alt", NA, nullptr},
                         {"ismap", NA, nullptr},
                         {nullptr, NA, nullptr}};
const hrow hp_html2_image[] = {{"src", CU, nullptr},   {"align", NA, nullptr}, {"alt", NA, nullptr},
                               {"ismap", NA, nullptr}, {"*", RM, nullptr},     {nullptr, NA, nullptr}};
const hrow hp_form[] = {
    {"action", CU, nullptr}, {"method", NA, nullptr}, {"enctype", NA, nullptr}, {nullptr, NA, nullptr}};
const hrow hp_html2_form[] = {{"action", CU, nullptr},
                              {"method", NA, nullptr},
                              {"enctype", NA, nullptr},
                              {"*", RM, nullptr},
                              {nullptr, NA, nullptr}};
const hrow hp_input[] = {{"type", NA, nullptr}, {"name", NA, nullptr},  {"maxlength", NA, nullptr},
                         {"size", NA, nullptr}, {"value", NA, nullptr}, {"checked", NA, nullptr},
                         {"*", RM, nullptr},    {nullptr, NA, nullptr}};
const hrow hp_select[] = {{"name", NA, nullptr},
                          {"multiple", NA, nullptr},
                          {"size", NA, nullptr},
                          {"*", RM, nullptr},
                          {nullptr, NA, nullptr}};
const hrow hp_option[] = {
    {"selected", NA, nullptr}, {"value", NA, nullptr}, {"*", RM, nullptr}, {nullptr, NA, nullptr}};
const hrow hp_textarea[] = {{"cols", NA, nullptr},
                            {"rows", NA, nullptr},
                            {"name", NA, nullptr},
                            {"*", RM, nullptr},
                            {nullptr, NA, nullptr}};
const hrow hp_body[] = {{"background", CU, nullptr}, {nullptr, NA, nullptr}};
const hrow hp_html2_body[] = {{"background", NA, nullptr}, {"*", RM, nullptr}, {nullptr, NA, nullptr}};
const hrow hp_none[] = {{"*", RM, nullptr}, {nullptr, NA, nullptr}};
const hrow hp_urltranslate[] = {{"href", CU, nullptr},       {"src", CU, nullptr},
                                {"action", CU, nullptr},     {"formaction", CU, nullptr},
                                {"xlink:href", CU, nullptr}, {nullptr, NA, nullptr}};

const hrow basic_hpolicy[] = {{"a", CA, hp_anchor},
                              {"img", CA, hp_image},
                              {"form", CA, hp_form},
                              {"body", CA, hp_body},
                              {"base", CA, hp_href},
                              {"link", CA, hp_href},
                              {"*", HPOL_WILDCARD, hp_urltranslate},
                              {nullptr, NA, nullptr}};

const hrow html2_hpolicy[] = {{"img", CA, hp_html2_image},
                              {"a", CA, hp_html2_anchor},
                              {"head", CA, hp_none},
                              {"title", CA, hp_none},
                              {"isindex", CA, hp_none},
                              {"base", CA, hp_html2_href},
                              {"link", CA, hp_html2_href},
                              {"meta", NA, nullptr},
                              {"form", CA, hp_html2_form},
                              {"input", CA, hp_input},
                              {"select", CA, hp_select},
                              {"option", CA, hp_option},
                              {"textarea", CA, hp_textarea},
                              {"body", CA, hp_html2_body},
                              {"h1", CA, hp_none},
                              {"h2", CA, hp_none},
                              {"h3", CA, hp_none},
                              {"h4", CA, hp_none},
                              {"h5", CA, hp_none},
                              {"h6", CA, hp_none},
                              {"br", CA, hp_none},
                              {"hr", CA, hp_none},
                              {"p", CA, hp_none},
                              {"b", CA, hp_none},
                              {"i", CA, hp_none},
                              {"pre", CA, hp_none},
                              {"address", CA, hp_none},
                              {"blockquote", CA, hp_none},
                              {"ul", CA, hp_list},
                              {"li", CA, hp_list},
                              {"ol", CA, hp_list},
                              {"dl", CA, hp_list},
                              {"dir", CA, hp_list},
                              {"menu", CA, hp_list},
                              {"dt", CA, hp_none},
                              {"dd", CA, hp_none},
                              {"cite", CA, hp_none},
                              {"code", CA, hp_none},
                              {"em", CA, hp_none},
                              {"kbd", CA, hp_none},
                              {"samp", CA, hp_none},
                              {"strong", CA, hp_none},
                              {"var", CA, hp_none},
                              {"tt", CA, hp_none},
                              {"script", CA, nullptr},
                              {"applet", CA, nullptr},
                              {"*", HPOL_ELEMENT_REMOVE_TAG, nullptr},
                              {nullptr, NA, nullptr}};

const hrow no_java[] = {{"applet", RB, nullptr}, {nullptr, NA, nullptr}};
const hrow no_javascript[] = {{"script", RB, nullptr}, {nullptr, NA, nullptr}};
const hrow no_frames[] = {{"frame", RB, nullptr}, {"frameset", RB, nullptr}, {nullptr, NA, nullptr}};
const hrow no_activex[] = {{"embed", RB, nullptr}, {"object", RB, nullptr}, {nullptr, NA, nullptr}};
const hrow no_activex_allow_flash_type[] = {
    {"application/x-shockwave-flash", HPOL_ITEM_SKIP_CONDITIONAL_END, nullptr}, {nullptr, NA, nullptr}};
const hrow no_activex_allow_flash_embed[] = {
    {"type", HPOL_ATTRIBUTE_SKIP_UNLESS_VALUE, no_activex_allow_flash_type}, {nullptr, NA, nullptr}};
const hrow no_activex_allow_flash_object[] = {
    {"embed", HPOL_ELEMENT_SKIP_UNLESS_ATTRIBUTE, no_activex_allow_flash_embed}, {nullptr, NA, nullptr}};
const hrow no_activex_allow_flash[] = {
    {"embed", HPOL_ELEMENT_SKIP_UNLESS_ATTRIBUTE, no_activex_allow_flash_embed},
    {"object", HPOL_ELEMENT_SKIP_UNLESS_ELEMENT, no_activex_allow_flash_object},
    {nullptr, NA, nullptr}};

/* free_hpolicy - free list, its names and nested lists. */
void free_hpolicy(hpolicy *list)
{
    while (list) {
        hpolicy *next = list->next;
        free_hpolicy(list->attrs);
        delete[] list->name;
        delete list;
        list = next;
    }
}

/* make_entry - a new entry for row (no nested list yet); null on failure. */
hpolicy *make_entry(const char *name, HPolicyAction func)
{
    hpolicy *e = new_hpolicy();
    if (!e)
        return nullptr;
    e->name = makestring(name);
    if (!e->name) {
        delete e;
        return nullptr;
    }
    e->len = static_cast<int>(strlen(name));
    e->func = func;
    return e;
}

/* addhead_hpolicy - push every row of table (recursively, reversed) on
 * the head of *head; false on an allocation failure. */
bool addhead_hpolicy(hpolicy **head, const hrow *table)
{
    for (const hrow *r = table; r->name; ++r) {
        hpolicy *e = make_entry(r->name, r->func);
        if (!e)
            return false;
        if (r->attrs && !addhead_hpolicy(&e->attrs, r->attrs)) {
            free_hpolicy(e);
            return false;
        }
        e->next = *head;
        *head = e;
    }
    return true;
}

/* lower_eq - len bytes equal, case ignored. */
bool lower_eq(const char *a, const char *b, int len)
{
    return strncasecmp(a, b, static_cast<size_t>(len)) == 0;
}

}  // namespace

hpolicy *html_policies[64];

/* new_hpolicy - a zeroed entry, or null. */
hpolicy *new_hpolicy()
{
    return new (std::nothrow) hpolicy{nullptr, HPOL_NO_ACTION, 0, nullptr, nullptr};
}

/* makestring - a heap copy of text, or null. */
char *makestring(const char *text)
{
    size_t n = strlen(text) + 1;
    char *copy = new (std::nothrow) char[n];
    if (copy)
        memcpy(copy, text, n);
    return copy;
}

/* add_hpolicy - append a new entry at the tail; the entry or null. */
hpolicy *add_hpolicy(hpolicy **head, const char *name, HPolicyAction func)
{
    hpolicy *e = make_entry(name, func);
    if (!e)
        return nullptr;
    hpolicy **tail = head;
    while (*tail)
        tail = &(*tail)->next;
    *tail = e;
    return e;
}

/* html_filter_policy_init - base table, then the feature tables in front. */
int html_filter_policy_init(hpolicy **head, const gw_param &param)
{
    hpolicy *list = nullptr;
    const hrow *base = (param.pfeature & HFEAT_HTML2) ? html2_hpolicy : basic_hpolicy;
    bool ok = true;
    for (const hrow *r = base; ok && r->name; ++r) {
        hpolicy *e = add_hpolicy(&list, r->name, r->func);
        if (!e) {
            ok = false;
            break;
        }
        for (const hrow *a = r->attrs; a && a->name; ++a)
            if (!add_hpolicy(&e->attrs, a->name, a->func)) {
                ok = false;
                break;
            }
    }
    int feature = param.feature;
    if (ok && (feature & HFEAT_JAVA))
        ok = addhead_hpolicy(&list, no_java);
    if (ok && (feature & HFEAT_SCRIPT))
        ok = addhead_hpolicy(&list, no_javascript);
    if (ok && (feature & HFEAT_FRAMES))
        ok = addhead_hpolicy(&list, no_frames);
    if (ok && (feature & HFEAT_ACTIVEX_ALLOW_FLASH))
        ok = addhead_hpolicy(&list, no_activex_allow_flash);
    else if (ok && (feature & HFEAT_ACTIVEX))
        ok = addhead_hpolicy(&list, no_activex);
    if (!ok) {
        free_hpolicy(list);
        *head = nullptr;
        return -1;
    }
    *head = list;
    return 0;
}

/* html_filter_policy_free - free the whole list. */
void html_filter_policy_free(hpolicy **head)
{
    free_hpolicy(*head);
    *head = nullptr;
}

/* html_filter_policy_preload - every index from 63 down to 0. */
int html_filter_policy_preload()
{
    for (int i = 63; i >= 0; --i) {
        if (html_policies[i])
            continue;  // built by an earlier preload
        gw_param p;
        p.feature = i;
        p.pfeature = i;
        if (html_filter_policy_init(&html_policies[i], p) != 0)
            return -1;
    }
    return 0;
}

/* html_filter_select_policy - the six policy bits of both masks. */
hpolicy *html_filter_select_policy(const gw_param &param)
{
    return html_policies[(param.feature | param.pfeature) & 0x3f];
}

/* find_hpolicy - first "*" entry or case-insensitive name match. */
hpolicy *find_hpolicy(hpolicy *list, const char *name, int len)
{
    for (hpolicy *e = list; e; e = e->next) {
        if (e->name[0] == '*')
            return e;
        if (e->len == len && lower_eq(e->name, name, len))
            return e;
    }
    return nullptr;
}

/* tag_action - look the tag up; end tags of blocks are dropped alone. */
int tag_action(const char *name, int len, html_filt *f)
{
    bool end = len > 0 && name[0] == '/';
    if (end) {
        ++name;
        --len;
    }
    f->cur_hpolicy = nullptr;
    hpolicy *e = find_hpolicy(f->html_policy, name, len);
    if (!e)
        return HPOL_NO_ACTION;
    if (e->func == HPOL_WILDCARD && !(f->flags & HFILT_SCRIPT))
        return HPOL_NO_ACTION;
    if (end) {
        if (e->func == HPOL_ELEMENT_REMOVE_BLOCK)
            return HPOL_ELEMENT_REMOVE_TAG;
        if (e->func >= HPOL_ELEMENT_SKIP_UNLESS_ELEMENT && e->func <= HPOL_ELEMENT_SKIP_IF_ATTRIBUTE)
            return HPOL_NO_ACTION;
    }
    f->cur_hpolicy = e;
    return e->func;
}

/* att_action - the current element's attribute list, then the handler
 * rule.  The catch-all element's list names the URL attributes, so a
 * script URL is blanked in any element while script filtering is on. */
int att_action(const char *name, int len, html_filt *f)
{
    hpolicy *e = nullptr;
    if (f->cur_hpolicy)
        e = find_hpolicy(f->cur_hpolicy->attrs, name, len);
    if (e && f->cur_hpolicy->func == HPOL_WILDCARD && e->name[0] == '*')
        e = nullptr;
    if (e)
        return e->func;
    if ((f->flags & HFILT_SCRIPT) && match_script_attribute(name, len))
        return HPOL_ATTRIBUTE_REMOVE;
    return HPOL_NO_ACTION;
}

/* att_nested_action - descend one level on a find. */
int att_nested_action(const char *name, int len, html_filt *f)
{
    hpolicy *e = f->cur_hpolicy ? find_hpolicy(f->cur_hpolicy->attrs, name, len) : nullptr;
    if (e) {
        f->cur_hpolicy = e;
        return e->func;
    }
    if ((f->flags & HFILT_SCRIPT) && match_script_attribute(name, len))
        return HPOL_ATTRIBUTE_REMOVE;
    return HPOL_NO_ACTION;
}

/* match_script_attribute - an attribute whose value the browser runs or
 * renders as a document of its own: every event handler, and a frame's
 * "srcdoc", whose entity-encoded value is a whole page with its scripts. */
int match_script_attribute(const char *name, int len)
{
    return match_intrinsic_event(name, len) || (len == 6 && strncasecmp(name, "srcdoc", 6) == 0);
}

/* match_intrinsic_event - "on" followed by at least one byte. */
int match_intrinsic_event(const char *name, int len)
{
    return len > 2 && (name[0] == 'o' || name[0] == 'O') && (name[1] == 'n' || name[1] == 'N') ? 1 : 0;
}

}  // namespace httpzod
