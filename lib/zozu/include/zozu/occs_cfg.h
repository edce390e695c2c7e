/* occs_cfg - the scanning settings of the mail-side programs, one small
 * reader per keyword over a zazazed-table rule list.
 *
 * Every reader stores its default first, so a caller that ignores the
 * result still holds a usable value; it returns -1 for a null list or a
 * malformed rule, 0 otherwise.  Only the first rule with the keyword counts.
 * Malformed rules are logged as configuration errors with their line number.
 * Texts are heap copies that the caller frees.  Readers keep no state. */
#ifndef ZOZU_OCCS_CFG_H
#define ZOZU_OCCS_CFG_H

#include "fwall/cfg.h"
#include "fwall/log.h"

namespace zozu {

using fwall::CConnectionContext;
using fwall::cfgrec;
using fwall::CServiceContext;

/* getSingleString - the first argument of keyword's rule, else def (null
 * stays null); -1 for a null list or a failed copy. */
int getSingleString(CServiceContext *sc, CConnectionContext *cc, cfgrec *list, char **out,
                    const char *keyword, const char *def);

int ZozuCfg_scanning_agent(CServiceContext *, CConnectionContext *, cfgrec *, char **);
int ZozuCfg_agent_type(CServiceContext *, CConnectionContext *, cfgrec *, int *);
int ZozuCfg_content_failunsafe(CServiceContext *, CConnectionContext *, cfgrec *, int *);
int ZozuCfg_badcontent_handling(CServiceContext *, CConnectionContext *, cfgrec *, int *);
int ZozuCfg_dat_file_dir(CServiceContext *, CConnectionContext *, cfgrec *, char **);
int ZozuCfg_message_file_dir(CServiceContext *, CConnectionContext *, cfgrec *, char **);
int ZozuCfg_tmp_dir(CServiceContext *, CConnectionContext *, cfgrec *, char **);
int ZozuCfg_quarantine_dir(CServiceContext *, CConnectionContext *, cfgrec *, char **);
int ZozuCfg_scan_files(CServiceContext *, CConnectionContext *, cfgrec *, int *);
int ZozuCfg_heuristics_level(CServiceContext *, CConnectionContext *, cfgrec *, int *);
int ZozuCfg_kill_attach(CServiceContext *, CConnectionContext *, cfgrec *, int *);
int ZozuCfg_use_alternate(CServiceContext *, CConnectionContext *, cfgrec *, int *);
int ZozuCfg_max_attach_sz(CServiceContext *, CConnectionContext *, cfgrec *, unsigned *);
int ZozuCfg_max_attach_count(CServiceContext *, CConnectionContext *, cfgrec *, unsigned *);
int ZozuCfg_attach_denied_names(CServiceContext *, CConnectionContext *, cfgrec *, cfgrec **);
int ZozuCfg_attach_denied_extensions(CServiceContext *, CConnectionContext *, cfgrec *, cfgrec **);
int ZozuCfg_max_scan_mem(CServiceContext *, CConnectionContext *, cfgrec *, unsigned *);
int ZozuCfg_allowLockedCab(CServiceContext *, CConnectionContext *, cfgrec *, char **);
int ZozuCfg_useEngineApplicationParam(CServiceContext *, CConnectionContext *, cfgrec *, char **);
int ZozuCfg_AV_Engine_Abort_Count(CServiceContext *, CConnectionContext *, cfgrec *, int *);
int ZozuCfg_dumpMailToTmp(CServiceContext *, CConnectionContext *, cfgrec *, char **);
int ZozuCfg_content_ftpchk(CServiceContext *, CConnectionContext *, cfgrec *, int *stor, int *retr);

/* set_AV_Engine_Abort_Count, get_AV_Engine_Abort_Count - the process-wide
 * abort count of the engine's abort polls. */
void set_AV_Engine_Abort_Count(int count);
int get_AV_Engine_Abort_Count();

}  // namespace zozu

#endif
