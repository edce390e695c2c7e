/* LibCopies - deep copies of hostent, servent, protoent, group and passwd.
 *
 * Heap copies use malloc/free so that C callers can release them too.  The
 * buffer layouts of the Store* functions are computed with this machine's
 * pointer size and alignment, never with 4-byte pointers. */
#include "LibCopies.h"

#include "CoreEvents.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using evrep::AUD_MAINT;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_DETECTION;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

namespace {

/* dup_or_null - strdup that keeps a null text null; sets failed on ENOMEM. */
char *dup_or_null(const char *s, bool &failed)
{
    if (!s)
        return nullptr;
    char *d = strdup(s);
    if (!d)
        failed = true;
    return d;
}

/* free_list - free a null-terminated array of texts and the array. */
void free_list(char **list)
{
    if (!list)
        return;
    for (char **p = list; *p; ++p)
        free(*p);
    free(list);
}

/* copy_list - duplicate a null-terminated text array; null on failure. */
char **copy_list(char *const *src)
{
    size_t n = 0;
    if (src)
        while (src[n])
            ++n;
    char **out = static_cast<char **>(calloc(n + 1, sizeof(char *)));
    if (!out)
        return nullptr;
    for (size_t i = 0; i < n; ++i) {
        out[i] = strdup(src[i]);
        if (!out[i]) {
            free_list(out);
            return nullptr;
        }
    }
    return out;
}

/* BufferCursor - hands out aligned pieces of a caller's buffer. */
struct BufferCursor {
    char *p;
    size_t left;

    /* take - n bytes at the given alignment, or null when they do not fit. */
    char *take(size_t n, size_t align)
    {
        uintptr_t at = reinterpret_cast<uintptr_t>(p);
        size_t skip = (align - at % align) % align;
        if (skip > left || n > left - skip)
            return nullptr;
        char *out = p + skip;
        p += skip + n;
        left -= skip + n;
        return out;
    }
    /* text - a copy of s with its zero byte, or null when it does not fit. */
    char *text(const char *s)
    {
        size_t n = strlen(s) + 1;
        char *out = take(n, 1);
        if (out)
            memcpy(out, s, n);
        return out;
    }
};

/* store_aliases - copy up to 9 aliases into table; false on shortage. */
bool store_aliases(BufferCursor &cur, char **table, char *const *aliases)
{
    int n = 0;
    for (char *const *a = aliases; a && *a; ++a) {
        if (n >= STORE_TABLE_ENTRIES - 1)
            return false;
        char *copy = cur.text(*a);
        if (!copy)
            return false;
        table[n++] = copy;
    }
    table[n] = nullptr;
    return true;
}

}  // namespace

/* CopyHostEnt - name, type, length, aliases and addresses, all duplicated. */
struct hostent *CopyHostEnt(const struct hostent *h)
{
    if (!h)
        return nullptr;
    auto *out = static_cast<struct hostent *>(calloc(1, sizeof(struct hostent)));
    if (!out)
        return nullptr;
    bool failed = false;
    out->h_name = dup_or_null(h->h_name, failed);
    out->h_addrtype = h->h_addrtype;
    out->h_length = h->h_length;
    out->h_aliases = copy_list(h->h_aliases);
    size_t n = 0;
    if (h->h_addr_list)
        while (h->h_addr_list[n])
            ++n;
    out->h_addr_list = static_cast<char **>(calloc(n + 1, sizeof(char *)));
    if (failed || !out->h_aliases || !out->h_addr_list) {
        FreeHostEnt(out);
        return nullptr;
    }
    size_t len = h->h_length > 0 ? static_cast<size_t>(h->h_length) : 0;
    for (size_t i = 0; i < n; ++i) {
        out->h_addr_list[i] = static_cast<char *>(malloc(len ? len : 1));
        if (!out->h_addr_list[i]) {
            FreeHostEnt(out);
            return nullptr;
        }
        memcpy(out->h_addr_list[i], h->h_addr_list[i], len);
    }
    return out;
}

/* FreeHostEnt - addresses, aliases, name and entry. */
void FreeHostEnt(struct hostent *h)
{
    if (!h)
        return;
    free_list(h->h_addr_list);
    free_list(h->h_aliases);
    free(h->h_name);
    free(h);
}

/* CopyServEnt - name, protocol, port and aliases. */
struct servent *CopyServEnt(const struct servent *s)
{
    if (!s)
        return nullptr;
    auto *out = static_cast<struct servent *>(calloc(1, sizeof(struct servent)));
    if (!out)
        return nullptr;
    bool failed = false;
    out->s_name = dup_or_null(s->s_name, failed);
    out->s_proto = dup_or_null(s->s_proto, failed);
    out->s_port = s->s_port;
    out->s_aliases = copy_list(s->s_aliases);
    if (failed || !out->s_aliases) {
        FreeServEnt(out);
        return nullptr;
    }
    return out;
}

/* FreeServEnt - every piece of a service copy. */
void FreeServEnt(struct servent *s)
{
    if (!s)
        return;
    free_list(s->s_aliases);
    free(s->s_proto);
    free(s->s_name);
    free(s);
}

/* CopyProtoEnt - name, number and aliases. */
struct protoent *CopyProtoEnt(const struct protoent *p)
{
    if (!p)
        return nullptr;
    auto *out = static_cast<struct protoent *>(calloc(1, sizeof(struct protoent)));
    if (!out)
        return nullptr;
    bool failed = false;
    out->p_name = dup_or_null(p->p_name, failed);
    out->p_proto = p->p_proto;
    out->p_aliases = copy_list(p->p_aliases);
    if (failed || !out->p_aliases) {
        FreeProtoEnt(out);
        return nullptr;
    }
    return out;
}

/* FreeProtoEnt - every piece of a protocol copy. */
void FreeProtoEnt(struct protoent *p)
{
    if (!p)
        return;
    free_list(p->p_aliases);
    free(p->p_name);
    free(p);
}

/* CopyGroupStruct - name, password, id and members. */
struct group *CopyGroupStruct(const struct group *g)
{
    if (!g)
        return nullptr;
    auto *out = static_cast<struct group *>(calloc(1, sizeof(struct group)));
    if (!out)
        return nullptr;
    bool failed = false;
    out->gr_name = dup_or_null(g->gr_name, failed);
    out->gr_passwd = dup_or_null(g->gr_passwd, failed);
    out->gr_gid = g->gr_gid;
    out->gr_mem = copy_list(g->gr_mem);
    if (failed || !out->gr_mem) {
        FreeGroupStruct(out);
        return nullptr;
    }
    return out;
}

/* FreeGroupStruct - every piece of a group copy. */
void FreeGroupStruct(struct group *g)
{
    if (!g)
        return;
    free_list(g->gr_mem);
    free(g->gr_passwd);
    free(g->gr_name);
    free(g);
}

/* CopyPasswdStruct - a zero-filled record with the five texts duplicated. */
struct passwd *CopyPasswdStruct(const struct passwd *p)
{
    if (!p)
        return nullptr;
    auto *out = static_cast<struct passwd *>(calloc(1, sizeof(struct passwd)));
    if (!out)
        return nullptr;
    bool failed = false;
    out->pw_name = dup_or_null(p->pw_name, failed);
    out->pw_passwd = dup_or_null(p->pw_passwd, failed);
    out->pw_gecos = dup_or_null(p->pw_gecos, failed);
    out->pw_dir = dup_or_null(p->pw_dir, failed);
    out->pw_shell = dup_or_null(p->pw_shell, failed);
    out->pw_uid = p->pw_uid;
    out->pw_gid = p->pw_gid;
    if (failed) {
        FreePasswdStruct(out);
        return nullptr;
    }
    return out;
}

/* FreePasswdStruct - the five texts and the record. */
void FreePasswdStruct(struct passwd *p)
{
    if (!p)
        return;
    free(p->pw_name);
    free(p->pw_passwd);
    free(p->pw_gecos);
    free(p->pw_dir);
    free(p->pw_shell);
    free(p);
}

/* StoreHostentData - two pointer tables, then name, aliases and addresses. */
struct hostent *StoreHostentData(const struct hostent *orig, struct hostent *result, char *buf, int buflen,
                                 int *err)
{
    if (!orig || !result || !buf || buflen <= 0)
        return nullptr;
    BufferCursor cur{buf, static_cast<size_t>(buflen)};
    auto **aliases =
        reinterpret_cast<char **>(cur.take(STORE_TABLE_ENTRIES * sizeof(char *), alignof(char *)));
    auto **addrs = reinterpret_cast<char **>(cur.take(STORE_TABLE_ENTRIES * sizeof(char *), alignof(char *)));
    if (!aliases || !addrs)
        return nullptr;
    if (err)
        *err = 0;
    result->h_addrtype = orig->h_addrtype;
    result->h_length = orig->h_length;
    result->h_aliases = aliases;
    result->h_addr_list = addrs;
    addrs[0] = nullptr;
    result->h_name = cur.text(orig->h_name ? orig->h_name : "");
    if (!result->h_name || !store_aliases(cur, aliases, orig->h_aliases))
        return nullptr;

    int stored = 0;
    for (char *const *a = orig->h_addr_list; a && *a; ++a) {
        if (orig->h_length != 4) {
            addrs[stored] = nullptr;
            if (DetectionMode || ErrorMode)
                RaiseMgmtEvent(EVENT_SVC_ERROR, GW_DETECTION, AUD_MAINT, Reason_BadValue,
                               "MTSafe::StoreHostentData",
                               {{EPROP_ATTRIBUTE, "host address length"}, {EPROP_SIZE, orig->h_length}});
            return stored > 0 ? result : nullptr;
        }
        if (stored == STORE_TABLE_ENTRIES - 1) {
            addrs[stored] = nullptr;
            if (ErrorMode)
                RaiseMgmtEvent(
                    EVENT_SVC_ERROR, GW_WARNING, AUD_MAINT, Reason_BufferOverflow, "MTSafe::StoreHostentData",
                    {{EPROP_ATTRIBUTE, "IPaddress count"}, {EPROP_COUNT, STORE_TABLE_ENTRIES - 1}});
            return result;
        }
        char *copy = cur.take(4, 4);
        if (!copy)
            return nullptr;
        memcpy(copy, *a, 4);
        addrs[stored++] = copy;
    }
    addrs[stored] = nullptr;
    return result;
}

/* StoreServentData - one pointer table, then name, protocol and aliases. */
struct servent *StoreServentData(const struct servent *orig, struct servent *result, char *buf, int buflen)
{
    if (!orig || !result || !buf || buflen <= 0)
        return nullptr;
    BufferCursor cur{buf, static_cast<size_t>(buflen)};
    auto **aliases =
        reinterpret_cast<char **>(cur.take(STORE_TABLE_ENTRIES * sizeof(char *), alignof(char *)));
    if (!aliases)
        return nullptr;
    result->s_aliases = aliases;
    result->s_port = orig->s_port;
    result->s_name = cur.text(orig->s_name ? orig->s_name : "");
    result->s_proto = cur.text(orig->s_proto ? orig->s_proto : "");
    if (!result->s_name || !result->s_proto || !store_aliases(cur, aliases, orig->s_aliases))
        return nullptr;
    return result;
}

/* StoreProtoentData - one pointer table, then name and aliases. */
struct protoent *StoreProtoentData(const struct protoent *orig, struct protoent *result, char *buf,
                                   int buflen)
{
    if (!orig || !result || !buf || buflen <= 0)
        return nullptr;
    BufferCursor cur{buf, static_cast<size_t>(buflen)};
    auto **aliases =
        reinterpret_cast<char **>(cur.take(STORE_TABLE_ENTRIES * sizeof(char *), alignof(char *)));
    if (!aliases)
        return nullptr;
    result->p_aliases = aliases;
    result->p_proto = orig->p_proto;
    result->p_name = cur.text(orig->p_name ? orig->p_name : "");
    if (!result->p_name || !store_aliases(cur, aliases, orig->p_aliases))
        return nullptr;
    return result;
}

}  // namespace zod
