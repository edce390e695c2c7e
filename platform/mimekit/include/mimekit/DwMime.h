/* DwMime - the MIME kit's numbers for media types, subtypes, transfer
 * encodings and dispositions, and the names they map from.
 *
 * Names map to numbers without regard to letter case; an empty name maps
 * to the "null" value 0 and a name the kit does not know to the "unknown"
 * value 1.  Numbers map back to the names the kit writes ("Text", "Plain",
 * "base64", "attachment", ...); 0, 1 and numbers it does not know map to "".
 * The numbers are part of the interface: callers store and compare them. */
#ifndef MIMEKIT_DWMIME_H
#define MIMEKIT_DWMIME_H

#include "mimekit/DwString.h"

namespace mimekit {
namespace DwMime {

enum {
    kTypeNull = 0,
    kTypeUnknown = 1,
    kTypeText = 2,
    kTypeMultipart = 3,
    kTypeMessage = 4,
    kTypeApplication = 5,
    kTypeImage = 6,
    kTypeAudio = 7,
    kTypeVideo = 8,
};

enum {
    kSubtypeNull = 0,
    kSubtypeUnknown = 1,
    // text
    kSubtypePlain = 2,
    kSubtypeRichtext = 3,
    kSubtypeEnriched = 4,
    kSubtypeHtml = 5,
    // multipart
    kSubtypeMixed = 6,
    kSubtypeAlternative = 7,
    kSubtypeDigest = 8,
    kSubtypeParallel = 9,
    kSubtypeRelated = 10,
    kSubtypeSigned = 11,
    kSubtypeEncrypted = 12,
    kSubtypeAppledouble = 13,
    kSubtypeReport = 14,
    // message
    kSubtypeRfc822 = 15,
    kSubtypePartial = 16,
    kSubtypeExternalBody = 17,
    kSubtypeDeliveryStatus = 18,
    // application
    kSubtypeOctetStream = 19,
    kSubtypeMsTnef = 20,
    kSubtypeMacBinhex40 = 21,
    kSubtypeApplefile = 22,
    kSubtypePostscript = 23,
};

enum {
    kCteNull = 0,
    kCteUnknown = 1,
    kCte7bit = 2,
    kCte8bit = 3,
    kCteBinary = 4,
    kCteQuotedPrintable = 5,
    kCteBase64 = 6,
};

enum {
    kDispTypeNull = 0,
    kDispTypeUnknown = 1,
    kDispTypeInline = 2,
    kDispTypeAttachment = 3,
};

/* TypeStrToEnum, TypeEnumToStr - media type names and numbers. */
int TypeStrToEnum(const DwString &name);
const char *TypeEnumToStr(int type);
/* SubtypeStrToEnum, SubtypeEnumToStr - subtype names and numbers. */
int SubtypeStrToEnum(const DwString &name);
const char *SubtypeEnumToStr(int subtype);
/* CteStrToEnum, CteEnumToStr - transfer-encoding names and numbers. */
int CteStrToEnum(const DwString &name);
const char *CteEnumToStr(int cte);
/* DispTypeStrToEnum, DispTypeEnumToStr - disposition names and numbers. */
int DispTypeStrToEnum(const DwString &name);
const char *DispTypeEnumToStr(int disp);

}  // namespace DwMime
}  // namespace mimekit

#endif
