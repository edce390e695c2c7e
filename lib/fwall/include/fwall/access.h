/* access - source and destination access checks and policy sections.
 *
 * The "hosts" lines of the program's section permit or deny a connecting
 * host; the most specific matching line wins (the first in the file on a
 * tie).  A permitting line may name a policy with "-policy"; that policy's
 * section ("policy-" and the name) is then attached behind the program's own
 * lines, so that every search finds the program's lines first.
 *
 * Promises: a host is permitted only by a line that matches it; a host name
 * counts only when its reverse look-up is confirmed by a forward look-up;
 * addresses listed by "rev_dns" are never looked up and never match name
 * patterns.  Malformed lines are logged with their line number and skipped.
 *
 * Single-threaded: the peer buffers and the policy in force are
 * process-wide, rewritten for every connection. */
#ifndef FWALL_ACCESS_H
#define FWALL_ACCESS_H

#include <netinet/in.h>

#include "fwall/cfg.h"

namespace fwall {

constexpr int PEER_BUFFER = 512;
constexpr int MAX_POLICIES = 100;

extern char proxy_riaddr[PEER_BUFFER];
extern char proxy_rladdr[PEER_BUFFER];
extern cfgrec *permit_confp;
extern char *NamesPolicyList[MAX_POLICIES + 1];
extern cfgrec *CFGPolicyList[MAX_POLICIES + 1];
extern int NumPolicies;
extern int currentPolicy;
extern cfgrec *extraPolicy;
extern char policy_name[64];

/* permit_src_chk - 0 permitted, 2 denied, 1 no line matched, -1 no peer. */
int permit_src_chk(int fd);
int permit_src_addr_chk(struct in_addr address);
int permit_src_sub();
/* peername - record the peer of fd; 1 when it has no IPv4 peer. */
int peername(int fd, char *name, char *address, int size);
int peer_addr_name(struct in_addr address, char *name, char *addressText, int size);
int DoPeerChk(struct in_addr address);
/* DoSrcChk - the rule walk over the recorded peer. */
int DoSrcChk();
/* inat_addr - 1 when address is listed by "rev_dns", else -1. */
int inat_addr(const char *address);
/* revmap - confirmed lower-case name of a dotted address, "unknown" when
 * none; any other text unchanged. */
const char *revmap(const char *text);

/* get_policy - 1 attached, 2 already in force, 0 failure or no "-policy". */
int get_policy(cfgrec *line);
/* get_policy_by_name - 0 attached, 1 already in force, -1 unknown. */
int get_policy_by_name(const char *name);
/* cfg_find - fresh copy of the policy's lines; null unknown; CFG_FAILED
 * when it is the policy in force. */
cfgrec *cfg_find(const char *name);
/* cfg_bldCFGlist - read every policy section; their number, or -1. */
int cfg_bldCFGlist();
void free_cfglist();
int cfg_findPolicyNames(char **names);
/* detach_policy - drop the attached policy copy (before the program's
 * section is replaced). */
void detach_policy();

/* Destination checks: 0 permitted, 1 denied, 99 host does not resolve. */
int permit_dst_chk(const char *host, int port, cfgrec *settings);
bool destmatch(const char *host, char *addressCache, char *nameCache, const char *pattern);
int check_ports(int port, cfgrec *settings);
/* qjmDestBlock - true when a "qjm-dest" line blocks address and port. */
bool qjmDestBlock(const char *address, int port, cfgrec *settings);
int permit_proxy_chk(cfgrec *settings);

}  // namespace fwall

#endif
