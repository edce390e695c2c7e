/* EventArchive - the archive encoding of events, property bags, scan and
 * statistics contexts and filters, and their diagnostic text dumps.
 *
 * Promises: the bytes of every record are fixed (see the codec); a reader
 * never allocates or loops beyond what the remaining data can hold.  When
 * the data are short or make no sense (a count larger than the data, a
 * value of unknown type) the archive is marked failed and reading stops;
 * a decoder of untrusted data checks CArchive::Failed() afterwards and
 * drops what it read.
 *
 * Refuses: reading a member of one kind into an event that already holds a
 * member of another kind (the archive is marked failed). */
#ifndef EVREP_EVENTARCHIVE_H
#define EVREP_EVENTARCHIVE_H

#include <list>
#include <memory>
#include <ostream>

#include "Archive.h"
#include "GWEvent.h"
#include "PropertyBag.h"

namespace evrep {

/* CreateStore - read a type code and the value after it; null (and the
 * archive failed) for an unknown type code.  The caller owns the value. */
std::unique_ptr<CAbstractStorageType> CreateStore(CArchive &ar);

CArchive &operator<<(CArchive &ar, const CPropertyBag &bag);
CArchive &operator>>(CArchive &ar, CPropertyBag &bag);

CArchive &operator<<(CArchive &ar, const GW_EVENT &ev);
CArchive &operator>>(CArchive &ar, GW_EVENT &ev);

CArchive &operator<<(CArchive &ar, const GW_SCAN_CONTEXT &sc);
CArchive &operator>>(CArchive &ar, GW_SCAN_CONTEXT &sc);

CArchive &operator<<(CArchive &ar, const GW_STATS_CONTEXT &st);
CArchive &operator>>(CArchive &ar, GW_STATS_CONTEXT &st);

/* id lists: a u32 count and that many i32 ids; the reader appends */
CArchive &operator<<(CArchive &ar, const std::list<int> &ids);
CArchive &operator>>(CArchive &ar, std::list<int> &ids);

CArchive &operator<<(CArchive &ar, const GW_FILTER &f);
CArchive &operator>>(CArchive &ar, GW_FILTER &f);

/* text dumps for diagnostics, one fact a line */
std::ostream &operator<<(std::ostream &os, const std::list<int> &ids);
std::ostream &operator<<(std::ostream &os, const GW_FILTER &f);
std::ostream &operator<<(std::ostream &os, const StringValuePairList *pairs);
std::ostream &operator<<(std::ostream &os, const GW_MAIL &m);
std::ostream &operator<<(std::ostream &os, const GW_FTP &f);
std::ostream &operator<<(std::ostream &os, const GW_HTTP &h);
std::ostream &operator<<(std::ostream &os, const GW_STATS_CONTEXT &st);

}  // namespace evrep

#endif
