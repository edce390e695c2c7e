/* mimemsg - the decomposed message record, the library's own.
 *
 * Callers of the library hold a mimeMsg and go through the functions of
 * unmime.h; this layout is for the library's modules and its tests.  The
 * record owns its buffers, its part records and every string in them.
 *
 * Invariants: ptr/cnt describe the unread bytes of buf; readPos is the file
 * offset of *ptr (text pushed back counts as the bytes it came from);
 * boundarySeen == boundaryCount means no delimiter waits; numParts never
 * passes maxAttachmentCount. */
#ifndef DUDUDID_MIMEMSG_H
#define DUDUDID_MIMEMSG_H

#include <string>
#include <vector>

#include "dududid/unmime.h"

namespace dududid {

constexpr int BoundaryMax = 70; /* longest boundary kept; longer ones are compared over this */

struct mimeMsgStruct_T {
    FILE *inFile = nullptr;              /* the message; the caller's, never closed here */
    std::vector<unsigned char> buf;      /* read-ahead buffer, 1024 bytes at first */
    size_t ptr = 0;                      /* next unread byte in buf */
    size_t cnt = 0;                      /* unread bytes from ptr on */
    long readPos = 0;                    /* file offset of buf[ptr] */
    bool atEof = false;                  /* the file gave its last byte */
    long lastBoundaryOffset = 0;         /* line feed before the last delimiter found */
    std::vector<std::string> boundaries; /* boundaries by level, outermost first; the first
                                          * boundaryCount are open, closed slots are reused */
    int boundaryCount = 0;               /* open multipart levels */
    int boundarySeen = 0;                /* level whose delimiter waits; == boundaryCount: none */
    std::string partPrefix;              /* path prefix of every part file */
    int numParts = 0;                    /* parts recorded so far */
    std::vector<mimePartStruct_T> parts; /* maxAttachmentCount records, zero-filled */
    int maxAttachmentCount = 0;
    std::string destDir;
    int fKillAttachments = 0;
    int useAlternative = 0;
    uint32_t maxAttachmentSize = 0;
    const cfgrec *deniedAttachNames = nullptr;
    const cfgrec *deniedAttachExts = nullptr;
    long contentTypeOffset = 0;  /* last Content-Type line, from its header block's start */
    long dispositionNameEnd = 0; /* after the quoted disposition name, counted the same way */

    /* Scratch space of this message's decomposition: values handed out
     * from here live until the next header block or parameter is read. */
    std::string header;              /* the header block, behind an extra line feed */
    long headerStart = 0;            /* file offset of the header block's first byte */
    std::string typeCopy;            /* the Content-Type value, split */
    std::vector<std::string> params; /* its parameters as name=value */
    std::string paramValue;          /* the last parameter value */
    std::string dispName;            /* the last disposition file name */
    std::string uuDir;               /* the collection directory path */
    int depth = 0;                   /* entities being handled, nested */
};

}  // namespace dududid

#endif
