/* EmailChannel - the reporting channel that turns events into report mails.
 *
 * Configured once from the EmailChannel section of "ReportingConfig.xml" in
 * the directory $XMLCONFDIR named when the plug-in was loaded: filter,
 * language, recipients ("EmailAddress", all values), subject and body
 * template; the mail transport settings come from the zazazed-table section
 * "email-reporter".  Every event that passes the filter becomes one plain
 * UTF-8 message (the body template with its %-codes replaced) submitted
 * with the null sender "<>" to all recipients.  Its deadlines are already
 * past when it is submitted, so the library puts it straight into the
 * deferred spool, and redriver -as email-reporter delivers it: report never
 * waits for a mail server.
 *
 * Promises: a "MIME-Version" header and a subject that is plain ASCII or
 * RFC 2047 encoded words of its UTF-8 text; header values never carry a
 * line break; report mails go out one at a time.
 * Refuses: to run (not ok, logged, getError says why) without XMLCONFDIR at
 * load time, without an active section, with other than one EmailChannel
 * element, or with a document that does not parse. */
#ifndef EMAILCHANNEL_EMAILCHANNEL_H
#define EMAILCHANNEL_EMAILCHANNEL_H

#include "ChannelInterface.h"
#include "TranslationTable.h"
#include "email/ListSender.h"
#include "fwall/cfg.h"

#include <iconv.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace emailchannel {

/* the "From:" of report mails when "badadmin" is not set */
inline constexpr char kBuiltInSender[] = "Email_Reporting_Channel";

/* encodeSubject - the subject's UTF-8 text as it goes into the header:
 * unchanged when it is printable ASCII, else RFC 2047 "B" encoded words
 * of whole characters, folded onto continuation lines. */
std::string encodeSubject(const std::string &utf8);
/* get_action_text - the name of a GW_ACTION_TAKEN value without
 * "GW_ACTION_"; "Not Applicable" for any other value. */
const char *get_action_text(int actionID);

class EmailChannel : public managed::ChannelInterface {
public:
    /* EmailChannel - configure from xmlConfDir (null: it was not set). */
    explicit EmailChannel(const char *xmlConfDir);
    ~EmailChannel() override;
    EmailChannel(const EmailChannel &) = delete;
    EmailChannel &operator=(const EmailChannel &) = delete;

    void report(const evrep::GW_EVENT &eventIn) override;
    bool ok() override { return m_bOK; }
    std::string &getError() override { return error; }
    evrep::GW_FILTER getEventFilter() const override { return channelFilter; }
    void shutdown() override {}
    void flush() override {}

    /* substitute - text with its %-codes replaced by the event's fields. */
    std::string substitute(const evrep::GW_EVENT &event, const std::string &text);
    /* message - the whole report mail of an event that passed the filter. */
    std::string message(const evrep::GW_EVENT &event);

    const std::vector<std::string> &addresses() const { return emailAddresses; }
    const std::string &subject() const { return emailSubject; }
    const std::string &body() const { return emailBody; }

private:
    /* notReady - log why the channel does not run and keep the reason. */
    void notReady(const std::string &why);
    /* configure - algorithm of the constructor; raises XML errors. */
    void configure(const char *xmlConfDir);
    /* utf8 - wide text as UTF-8 through m_conversionID; false on failure. */
    bool utf8(const wchar_t *wide, std::string &out) const;

    std::unique_ptr<evrep::TranslationTable> m_translations;
    iconv_t m_conversionID = reinterpret_cast<iconv_t>(-1);
    std::string error;
    bool m_bOK = false;
    evrep::GW_FILTER channelFilter;
    Email::MailSender mailer;
    std::string fromAddress = "<>";
    std::string emailSubject;
    std::string emailBody;
    std::vector<std::string> emailAddresses;
    int addressCount = 0;
    fwall::cfgrec *m_config = nullptr;  // the library's text settings point into it
    std::mutex m_reportLock;
};

}  // namespace emailchannel

extern "C" managed::ChannelInterface *getInterface();

#endif
