/* SJISTableData - the Shift-JIS double-byte codes and their characters,
 * generated at build time from code page 932 (gen_sjis_table.py); the
 * Shift-JIS table fills its lookup from it. */
#ifndef MIMECHARSET_SJISTABLEDATA_H
#define MIMECHARSET_SJISTABLEDATA_H

#include <cstdint>

namespace mimecharset {

struct SJISPair {
    uint8_t lead;
    uint8_t trail;
    uint16_t code;  // every character of the table lies in the BMP
};

extern const SJISPair kSJISPairs[];
extern const unsigned kSJISPairCount;

}  // namespace mimecharset

#endif
