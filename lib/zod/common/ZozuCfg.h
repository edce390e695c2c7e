/* ZozuCfg - the scanning layer's settings readers.
 *
 * Each reader turns one zazazed-table setting of the connection's source
 * into a typed value with a default, so that neither the proxies nor the
 * agents parse values themselves.  Texts are malloc'd copies that the caller
 * frees.  Readers return 0 when they produced a usable value (possibly the
 * default) and -1 otherwise; an absent key is -1 for the settings whose
 * callers must decide (see each reader).  No reader throws.
 *
 * "max-scan-mem" is capped so that its byte count never wraps: a larger
 * value is logged and replaced by the largest cache the buffer can hold. */
#ifndef ZOD_ZOZUCFG_H
#define ZOD_ZOZUCFG_H

#include "LibConfig.h"
#include "ZOZUConn.h"

namespace zod {

/* Largest "max-scan-mem" in KiB: the buffer's cache size is a 32-bit count. */
constexpr unsigned long ZOZU_MAX_SCAN_MEM_KIB = 2097151;

/* getSingleString - value 0 of a key as a copy, or a copy of the default. */
int getSingleString(LibConfig *pLibConfig, char **pp_value, const char *parameterName,
                    const char *defaultValue, const char *fname);

int ZozuCfg_scanning_agent(LibConfig *, char **pp_scanning_agent);
int ZozuCfg_agent_type(LibConfig *, ZOZU_AGENT_T *p_agent_type);
int ZozuCfg_content_failunsafe(LibConfig *, ZOZU_FAILUNSAFE_T *p_failunsafe);
int ZozuCfg_badcontent_handling(LibConfig *, ZOZU_BADCONTENT_HANDLING_T *p_handling);
int ZozuCfg_dat_file_dir(LibConfig *, char **pp_dat_file_dir);
int ZozuCfg_message_file_dir(LibConfig *, char **pp_message_file_dir);
int ZozuCfg_tmp_dir(LibConfig *, char **pp_tmp_dir);
int ZozuCfg_quarantine_dir(LibConfig *, char **pp_quarantine_dir);
int ZozuCfg_allowLockedCab(LibConfig *, char **pp_cabFileFlag);
int ZozuCfg_useEngineApplicationParam(LibConfig *, char **pp_useEngineApplicationParam);
int ZozuCfg_scan_files(LibConfig *, ZOZU_SCAN_LEVEL_T *p_scanlevel);
int ZozuCfg_heuristic_level(LibConfig *, ZOZU_HEURISTICS_LEVEL_T *p_heuristicslevel);
int ZozuCfg_max_scan_mem(LibConfig *, unsigned long *pMaxSizeBytes);
/* ZozuCfg_cvp_server - host, its first IPv4 address (network order, 0 when
 * it does not resolve now) and port; resolves with the reentrant resolver. */
int ZozuCfg_cvp_server(LibConfig *, char **ppServerName, unsigned long *pulHostIP, unsigned long *pulPort);
int ZozuCfg_content_ftpchk(LibConfig *, int *p_zozuChkStor, int *p_zozuChkRetr);
int ZozuCfg_kill_attach(LibConfig *, int *pKillIt);
int ZozuCfg_max_attach_sz(LibConfig *, unsigned long *pMaxSizeBytes);

}  // namespace zod

#endif
