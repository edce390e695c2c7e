/* html_policy - the policies of the HTML active-content filter: what the
 * scanner does with each element, attribute and attribute value.
 *
 * A policy is a linked list of element entries, each with a nested list of
 * attribute entries (and deeper lists for conditional decisions), built
 * from static tables.  Six feature bits select the tables, so all 64
 * policies are built once at start-up (html_filter_policy_preload) and are
 * read-only afterwards; worker threads share them without a lock.  The
 * per-reply current entry lives in the filter state, never in the lists.
 *
 * Event handlers: every attribute whose name begins with "on" and goes on
 * with at least one more byte counts as a script event handler, since
 * browsers keep adding handler names and a fixed list lets new ones through.
 * Plain functions over structures; entries and names are heap copies owned
 * by their list. */
#ifndef HTTPZOD_HTML_POLICY_H
#define HTTPZOD_HTML_POLICY_H

#include <string>

namespace httpzod {

enum HPolicyAction : int {
    HPOL_NO_ACTION = 0,
    HPOL_ELEMENT_REMOVE_TAG = 1,
    HPOL_ELEMENT_CONSIDER_ATTRIBUTES = 2,
    HPOL_ELEMENT_REMOVE_BLOCK = 3,
    HPOL_ELEMENT_SKIP_UNLESS_ELEMENT = 4,
    HPOL_ELEMENT_SKIP_IF_ELEMENT = 5,
    HPOL_ELEMENT_SKIP_UNLESS_ATTRIBUTE = 6,
    HPOL_ELEMENT_SKIP_IF_ATTRIBUTE = 7,
    HPOL_ELEMENT_SKIP_BLOCK_UNLESS_ATTRIBUTE = 8,
    HPOL_ELEMENT_SKIP_BLOCK_IF_ATTRIBUTE = 9,
    HPOL_ATTRIBUTE_REMOVE = 10,
    HPOL_ATTRIBUTE_CONVERT_URL = 11,
    HPOL_ATTRIBUTE_SKIP_UNLESS_VALUE = 12,
    HPOL_ATTRIBUTE_SKIP_IF_VALUE = 13,
    HPOL_ITEM_SKIP_CONDITIONAL_END = 14,
    HPOL_WILDCARD = 15
};

/* Feature bits of the "feature" settings as the filter reads them. */
constexpr int HFEAT_JAVA = 1;
constexpr int HFEAT_SCRIPT = 2;
constexpr int HFEAT_FRAMES = 4;
constexpr int HFEAT_HTML2 = 8;
constexpr int HFEAT_ACTIVEX = 16;
constexpr int HFEAT_ACTIVEX_ALLOW_FLASH = 32;
constexpr int HFEAT_LEGACY_KANJI = 64;
constexpr int HFEAT_KANJI = 128;

/* hpolicy - one entry of a policy list. */
struct hpolicy {
    hpolicy *next;
    HPolicyAction func;
    int len;
    char *name;
    hpolicy *attrs;
};

/* gw_param - all the filter reads of its reply's request: scheme, proxy
 * host name, server, path, server port, the proxy port the client reached,
 * and the reply's permit and deny feature masks (which choose the policy). */
struct gw_param {
    std::string protocol;
    std::string ourname;
    std::string rem_server;
    std::string rem_path;
    uint16_t rem_port = 0;
    uint16_t ourport = 0;
    int feature = 0;
    int pfeature = 0;
};

struct html_filt;

/* html_policies - the 64 prebuilt policies, indexed by the policy bits. */
extern hpolicy *html_policies[64];

/* html_filter_policy_preload - build all 64 policies; 0, or -1 at the
 * first that cannot be built. */
int html_filter_policy_preload();
/* html_filter_policy_init - build the policy for param into *head; 0, or
 * -1 with *head cleared. */
int html_filter_policy_init(hpolicy **head, const gw_param &param);
/* html_filter_policy_free - free a whole list and clear the head. */
void html_filter_policy_free(hpolicy **head);
/* html_filter_select_policy - the prebuilt policy for param's masks. */
hpolicy *html_filter_select_policy(const gw_param &param);

/* find_hpolicy - the first entry named "*" or named name (case ignored). */
hpolicy *find_hpolicy(hpolicy *list, const char *name, int len);
/* tag_action - the decision for a tag name read after "<". */
int tag_action(const char *name, int len, html_filt *f);
/* att_action - the decision for an attribute of the current element. */
int att_action(const char *name, int len, html_filt *f);
/* att_nested_action - the decision one level down, descending on a find. */
int att_nested_action(const char *name, int len, html_filt *f);
/* match_script_attribute - 1 for an event handler or a frame document. */
int match_script_attribute(const char *name, int len);
/* match_intrinsic_event - 1 when name is a script event handler name. */
int match_intrinsic_event(const char *name, int len);

/* Building blocks. */
hpolicy *new_hpolicy();
char *makestring(const char *text);
hpolicy *add_hpolicy(hpolicy **head, const char *name, HPolicyAction func);

}  // namespace httpzod

#endif
