/* LibCopies - deep copies of the C library's look-up records.
 *
 * Copy* functions return a heap copy owned by the caller, freed with the
 * matching Free* function (which accepts null); any allocation failure
 * frees what was made and gives null.  Store* functions copy a record into
 * a caller's buffer: pointer tables are laid out at pointer alignment for
 * this machine's pointer size, addresses at 4-byte alignment, and any
 * shortage of space gives null. */
#ifndef ZOD_LIBCOPIES_H
#define ZOD_LIBCOPIES_H

#include <grp.h>
#include <netdb.h>
#include <pwd.h>

namespace zod {

/* Entries of each pointer table of a Store* layout (9 used plus null). */
constexpr int STORE_TABLE_ENTRIES = 10;

struct hostent *CopyHostEnt(const struct hostent *h);
void FreeHostEnt(struct hostent *h);
struct servent *CopyServEnt(const struct servent *s);
void FreeServEnt(struct servent *s);
struct protoent *CopyProtoEnt(const struct protoent *p);
void FreeProtoEnt(struct protoent *p);
struct group *CopyGroupStruct(const struct group *g);
void FreeGroupStruct(struct group *g);
struct passwd *CopyPasswdStruct(const struct passwd *p);
void FreePasswdStruct(struct passwd *p);

/* StoreHostentData - copy orig into result, with its data in buf. */
struct hostent *StoreHostentData(const struct hostent *orig, struct hostent *result, char *buf, int buflen,
                                 int *err);
/* StoreServentData - copy orig into result, with its data in buf. */
struct servent *StoreServentData(const struct servent *orig, struct servent *result, char *buf, int buflen);
/* StoreProtoentData - copy orig into result, with its data in buf. */
struct protoent *StoreProtoentData(const struct protoent *orig, struct protoent *result, char *buf,
                                   int buflen);

}  // namespace zod

#endif
