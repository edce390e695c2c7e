/* SMTPcode - the result of an SMTP step and of a recipient: the server's
 * three-digit reply, or one of the client's own codes above 1000. */
#ifndef EMAIL_SMTPCODE_H
#define EMAIL_SMTPCODE_H

namespace Email {

enum SMTPcode : int {
    IDS_NO_REASON = -1,
    SERVICE_READY = 220,
    ACTION_OKA = 250,
    START_DATA = 354,
    NOT_AVAILABLE = 421,
    IDS_RTS421 = 421,
    IDS_RTS450 = 450,
    IDS_RTS451 = 451,
    IDS_RTS452 = 452,
    IDS_RTS500 = 500,
    IDS_RTS501 = 501,
    IDS_RTS502 = 502,
    IDS_RTS503 = 503,
    IDS_RTS504 = 504,
    IDS_RTS550 = 550,
    IDS_RTS551 = 551,
    IDS_RTS552 = 552,
    IDS_RTS553 = 553,
    IDS_RTS554 = 554,
    COMMS_FAILED = 1001,
    MXHOST_NOT_FOUND = 1002,
    BADHOSTNAME = 1003,
    SELFSEND = 1004,
    DATASOURCEERROR = 1005,
    TIMEOUTEXPIRED = 1006,
};

}  // namespace Email

#endif
