/* mimekit - the MIME kit in one include: strings, parsed messages, field
 * bodies and coders.  What the kit decides where mail standards leave room
 * (line ends, folding, RFC 2231, quotes, display-name-only mailboxes, adding
 * a part to a body that is not multipart) is written at the top of
 * DwEntity.h, DwFieldBody.h and DwCoders.h. */
#ifndef MIMEKIT_MIMEKIT_H
#define MIMEKIT_MIMEKIT_H

#include "mimekit/DwCoders.h"
#include "mimekit/DwEntity.h"
#include "mimekit/DwFieldBody.h"
#include "mimekit/DwMessageComponent.h"
#include "mimekit/DwMime.h"
#include "mimekit/DwString.h"

#endif
