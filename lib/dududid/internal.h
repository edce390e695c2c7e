/* internal - what the library's modules share: the character reader with
 * delimiter detection, part records and files, the error mapping, and the
 * entity handlers that call each other across modules. */
#ifndef DUDUDID_INTERNAL_H
#define DUDUDID_INTERNAL_H

#include <string>

#include "dududid/mimemsg.h"

namespace dududid {

constexpr int PART_EOF = -1; /* end of the current part */

/* part_getc_slow - the reader's path at a line feed or an empty buffer. */
int part_getc_slow(mimeMsgStruct_T *msg);

/* part_getc - the next byte of the current part, or PART_EOF. */
inline int part_getc(mimeMsgStruct_T *msg)
{
    if (msg->cnt > 0 && msg->buf[msg->ptr] != '\n') {
        msg->cnt--;
        msg->readPos++;
        return msg->buf[msg->ptr++];
    }
    return part_getc_slow(msg);
}
/* part_gets - read a line of at most size - 1 bytes into out; false when
 * nothing was read. */
bool part_gets(mimeMsgStruct_T *msg, std::string &out, size_t size);
/* part_ungets - push text back in front of the unread bytes. */
void part_ungets(mimeMsgStruct_T *msg, const std::string &text);
/* ignoreMessage - read up to the end of the current part. */
void ignoreMessage(mimeMsgStruct_T *msg);

/* addPart - record a new part at the read position; eOkay or
 * eTooManyAttachments. */
unMimeResult addPart(mimeMsgStruct_T *msg, int encoding);
/* curPart - the last part recorded (null before any). */
mimePartStruct_T *curPart(mimeMsgStruct_T *msg);
/* createPartFile - open the current part's file named after suffix; sets
 * fileName and nameSuffix. */
FILE *createPartFile(mimeMsgStruct_T *msg, const char *suffix, unMimeResult *err);
/* os_perror - map errno of a failed file operation to a result, logging
 * the name when there is one. */
unMimeResult os_perror(const char *name);
/* setString - replace an owned string of a record by a copy of s (or null). */
bool setString(char *&field, const char *s);

/* matchName - whether any of the names is on the denied lists. */
bool matchName(const mimeMsgStruct_T *msg, const std::vector<std::string> &names);
/* nameForms - a name as written and as decoded from encoded words. */
void nameForms(const std::string &name, std::vector<std::string> &out);

/* handleMessage - handle the entity at the read position. */
unMimeResult handleMessage(mimeMsgStruct_T *msg, const char *defaultType);
/* handleUuencode - scan a plain entity for uuencoded blocks; eOkay with
 * *reenter set when a header line inside it starts a new entity. */
unMimeResult handleUuencode(mimeMsgStruct_T *msg, const char *subject, bool *reenter);

/* md5Base64 - the Content-MD5 form (24 characters) of a digest. */
std::string md5Base64(const unsigned char digest[16]);
/* base64Encode - RFC 2045 base64 of n bytes, no line breaks. */
std::string base64Encode(const unsigned char *data, size_t n);

}  // namespace dududid

#endif
