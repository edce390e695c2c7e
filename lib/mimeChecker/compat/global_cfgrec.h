/* global_cfgrec - the table record under its old global name, for scanning
 * layer sources written before the cleaning library took the shared
 * declaration; only forced into those sources, and only while they need it. */
#ifndef MIMECHECKER_GLOBAL_CFGREC_H
#define MIMECHECKER_GLOBAL_CFGREC_H
#include "fwall/cfg.h"
using cfgrec = fwall::cfgrec;
#endif
