/* DwMime - name and number tables of media types, subtypes, transfer
 * encodings and dispositions.  Look-ups ignore letter case; the names
 * written back are the kit's own spelling. */
#include "mimekit/DwMime.h"

#include <cstring>

namespace mimekit {
namespace DwMime {

namespace {

struct Entry {
    int value;
    const char *name;
};

const Entry kTypes[] = {
    {kTypeText, "Text"},       {kTypeMultipart, "Multipart"},
    {kTypeMessage, "Message"}, {kTypeApplication, "Application"},
    {kTypeImage, "Image"},     {kTypeAudio, "Audio"},
    {kTypeVideo, "Video"},
};

const Entry kSubtypes[] = {
    {kSubtypePlain, "Plain"},
    {kSubtypeRichtext, "Richtext"},
    {kSubtypeEnriched, "Enriched"},
    {kSubtypeHtml, "Html"},
    {kSubtypeMixed, "Mixed"},
    {kSubtypeAlternative, "Alternative"},
    {kSubtypeDigest, "Digest"},
    {kSubtypeParallel, "Parallel"},
    {kSubtypeRelated, "Related"},
    {kSubtypeSigned, "Signed"},
    {kSubtypeEncrypted, "Encrypted"},
    {kSubtypeAppledouble, "Appledouble"},
    {kSubtypeReport, "Report"},
    {kSubtypeRfc822, "Rfc822"},
    {kSubtypePartial, "Partial"},
    {kSubtypeExternalBody, "External-body"},
    {kSubtypeDeliveryStatus, "Delivery-status"},
    {kSubtypeOctetStream, "Octet-stream"},
    {kSubtypeMsTnef, "Ms-tnef"},
    {kSubtypeMacBinhex40, "Mac-binhex40"},
    {kSubtypeApplefile, "Applefile"},
    {kSubtypePostscript, "Postscript"},
};

const Entry kCtes[] = {
    {kCte7bit, "7bit"},     {kCte8bit, "8bit"},
    {kCteBinary, "binary"}, {kCteQuotedPrintable, "quoted-printable"},
    {kCteBase64, "base64"},
};

const Entry kDispTypes[] = {
    {kDispTypeInline, "inline"},
    {kDispTypeAttachment, "attachment"},
};

/* toEnum - the number of a name in a table; 0 empty, 1 unknown. */
template <size_t N>
int toEnum(const Entry (&table)[N], const DwString &name)
{
    DwString n(name);
    n.Trim();
    if (n.empty())
        return 0;
    for (const Entry &e : table)
        if (DwStrcasecmp(n, e.name) == 0)
            return e.value;
    return 1;
}

/* toStr - the name of a number in a table; "" when it has none. */
template <size_t N>
const char *toStr(const Entry (&table)[N], int value)
{
    for (const Entry &e : table)
        if (e.value == value)
            return e.name;
    return "";
}

}  // namespace

int TypeStrToEnum(const DwString &name)
{
    return toEnum(kTypes, name);
}
const char *TypeEnumToStr(int type)
{
    return toStr(kTypes, type);
}
int SubtypeStrToEnum(const DwString &name)
{
    return toEnum(kSubtypes, name);
}
const char *SubtypeEnumToStr(int subtype)
{
    return toStr(kSubtypes, subtype);
}
int CteStrToEnum(const DwString &name)
{
    return toEnum(kCtes, name);
}
const char *CteEnumToStr(int cte)
{
    return toStr(kCtes, cte);
}
int DispTypeStrToEnum(const DwString &name)
{
    return toEnum(kDispTypes, name);
}
const char *DispTypeEnumToStr(int disp)
{
    return toStr(kDispTypes, disp);
}

}  // namespace DwMime
}  // namespace mimekit
