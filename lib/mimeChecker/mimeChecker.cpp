/* mimeChecker - the message walk, the verdict, the whole-message scan and
 * the seam to the scanning layer.
 *
 * The walk runs twice: pass 0 counts the leaf parts (and, with strip
 * attachments on, cuts every multipart down to its first part and a slot
 * for the notice); pass 1 checks every leaf part.  A part that fails ends
 * the walk; a retry status travels up unchanged so the sender is told to
 * try again instead of being refused. */
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal.h"

using evrep::AUD_ADMIN;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_ACTION_TAKEN;
using evrep::GW_DETECTION;
using evrep::GW_EVENT;
using evrep::GW_SCAN_CONTEXT;
using evrep::PropEnum;
using evrep::Reason;
using evrep::ReportableEvent;
using evrep::Reporter;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace CVREX {

using namespace mimekit;

// Adjacent literals join into one header name; MarkerHeader wraps it, and the whole-message path
// adds it with the value "Attachment removed".
const char *const MarkerHeaderName = "X-JOX-"
                                     "Brackwellr620"
                                     "-mimepp";

// ------------------------------------------------------------- layer seam

int ScanLayer::SetUpScan(zozu::PRIV_OCCS *c, const char *name, int protocol)
{
    // Each default method passes its arguments unchanged to the matching zozu call, so a test
    // layer only overrides what it needs.
    return zozu::ZozuSetUpScan(c, name, protocol);
}
int ScanLayer::SetValue(zozu::PRIV_OCCS *c, void *value, int id)
{
    return zozu::ZozuSetValue(c, value, id);
}
int ScanLayer::InputData(zozu::PRIV_OCCS *c, const unsigned char *data, int length, int dataType, int crlf)
{
    return zozu::ZozuInputData(c, data, length, dataType, crlf);
}
int ScanLayer::ScanData(zozu::PRIV_OCCS *c)
{
    return zozu::ZozuScanData(c);
}
const char *ScanLayer::GetStatusString(zozu::PRIV_OCCS *c)
{
    return zozu::ZozuGetStatusString(c);
}
int ScanLayer::ReadRetData(zozu::PRIV_OCCS *c, unsigned char *buffer, int length)
{
    return zozu::ZozuReadRetData(c, buffer, length);
}

namespace {
// The default layer lives for the whole process, and currentLayer points at it until setScanLayer
// installs another; the pointer is shared by every checker and is not guarded.
ScanLayer realLayer;
ScanLayer *currentLayer = &realLayer;
}  // namespace

void setScanLayer(ScanLayer *layer)
{
    // The caller keeps ownership of layer, and it must outlive every scan made while it is
    // installed; passing null goes back to the real layer.
    currentLayer = layer ? layer : &realLayer;
}
ScanLayer &scanLayer()
{
    return *currentLayer;
}

/* InputAll - the whole text in blocks an int can count. */
int InputAll(zozu::PRIV_OCCS *context, const DwString &data)
{
    // 2^30 bytes still fits an int length; a 2.5 GiB text is sent as three calls of 1 GiB, 1 GiB
    // and 0.5 GiB.
    constexpr size_t kBlock = 1u << 30;
    size_t off = 0;
    // The do-while makes one InputData call with length 0 even for an empty text.
    do {
        size_t n = data.size() - off < kBlock ? data.size() - off : kBlock;
        int r = scanLayer().InputData(context, reinterpret_cast<const unsigned char *>(data.data() + off),
                                      static_cast<int>(n), zozu::UNSPECIFIED, zozu::NOCRLF);
        // The first status other than okay stops the loop, and the blocks after it are never sent.
        if (r != mimeChecker::ZOZU_RET_OKAY)
            return r;
        off += n;
    } while (off < data.size());
    return mimeChecker::ZOZU_RET_OKAY;
}

/* VirusNameOf - the text after the first ":" and the ":" and spaces after
 * it, or the whole text without a colon. */
DwString VirusNameOf(const char *status)
{
    // A null status takes a fallback text with no colon, which is then returned whole.
    DwString s = status ? status : "No status string available";
    size_t colon = s.find(':');
    if (colon == DwString::npos)
        return s;
    // Skips the colon and every following colon or space: "Infected: Foo" gives "Foo", while
    // "Infected:" gives an empty name.
    size_t start = s.find_first_not_of(": ", colon);
    return start == DwString::npos ? DwString() : s.substr(start);
}

// ------------------------------------------------------------------ events

CheckEvent::CheckEvent(int mode, ReportableEvent id, Reason reason, const char *location, unsigned severity,
                       unsigned audience)
{
    // With the mode off no event is built, so Set and Raise on this object do nothing.
    if (!mode)
        return;
    mEvent.emplace(Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, severity, audience, id, reason,
                                         location, nullptr));
}

CheckEvent CheckEvent::Scan(int mode, ReportableEvent id, const char *location, const char *rule,
                            GW_ACTION_TAKEN action)
{
    CheckEvent ev;
    if (!mode)
        return ev;
    // Scan events always carry detection severity, the admin audience and no reason; only the rule
    // and action differ.
    ev.mEvent.emplace(Reporter::createEvent(GW_EVENT::SCAN_CONTEXT, GW_DETECTION, AUD_ADMIN, id, Reason_Null,
                                            location, ""));
    // The rule and action are recorded only when the created event actually has a scan context.
    if (GW_SCAN_CONTEXT *scan = ev.mEvent->getScanContext()) {
        scan->setScanRule(rule);
        scan->m_ActionTaken = action;
    }
    return ev;
}

CheckEvent &CheckEvent::Set(PropEnum property, const char *value)
{
    // A null text is stored as an empty value.
    if (mEvent)
        mEvent->m_PropertyBag.Set(property, value ? value : "");
    return *this;
}

CheckEvent &CheckEvent::Set(PropEnum property, long value)
{
    if (mEvent)
        mEvent->m_PropertyBag.Set(property, value);
    return *this;
}

void CheckEvent::Raise()
{
    if (mEvent)
        Reporter::reportEvent(*mEvent);
}

// -------------------------------------------------------- entity helpers

int getContentType(DwEntity *entity)
{
    // 0 stands for a null entity or no Content-Type; callers compare it against the kit's codes,
    // so such an entity never counts as multipart.
    if (!entity || !entity->Headers().HasContentType())
        return 0;
    return entity->Headers().ContentType().Type();
}

int getContentSubtype(DwEntity *entity)
{
    if (!entity || !entity->Headers().HasContentType())
        return 0;
    return entity->Headers().ContentType().Subtype();
}

DwString getContentSubtypeStr(DwEntity *entity)
{
    if (!entity || !entity->Headers().HasContentType())
        return "Not Available";
    return entity->Headers().ContentType().SubtypeStr();
}

bool isFirstPartInMultipart(DwBody *body)
{
    // Walks up the tree: body, then the body part holding it, then the outer body, then the entity
    // that owns that body.
    if (!body || !body->Parent() || body->Parent()->ClassId() != DwMessageComponent::kCidBodyPart)
        return false;
    DwMessageComponent *outerBody = body->Parent()->Parent();
    if (!outerBody || outerBody->ClassId() != DwMessageComponent::kCidBody)
        return false;
    DwMessageComponent *outer = outerBody->Parent();
    if (!outer || (outer->ClassId() != DwMessageComponent::kCidMessage &&
                   outer->ClassId() != DwMessageComponent::kCidBodyPart))
        return false;
    auto *entity = static_cast<DwEntity *>(outer);
    int sub = getContentSubtype(entity);
    if (getContentType(entity) != DwMime::kTypeMultipart ||
        (sub != DwMime::kSubtypeMixed && sub != DwMime::kSubtypeAlternative))
        return false;
    DwBody &b = static_cast<DwBody &>(*outerBody);
    // The test is by address: the body's own part must be the outer body's part 0.
    return b.NumBodyParts() > 0 && &b.BodyPartAt(0) == body->Parent();
}

int parseStrictPartialParse(const char *value)
{
    if (!value)
        return 1;
    // Only the prefix counts, and letter case is ignored: "No" or "nothing" give 0, "UUEncode"
    // gives -1, and "yes", "" or anything else gives 1.
    if (strncasecmp(value, "no", 2) == 0)
        return 0;
    if (strncasecmp(value, "uue", 3) == 0)
        return -1;
    return 1;
}

// ---------------------------------------------------------------- checker

mimeChecker::mimeChecker(const checkMimeConfig_t &config) : mCheckMimeConfig(config) {}

mimeChecker::~mimeChecker() = default;

void mimeChecker::setFrom(const char *from)
{
    // Null is stored as an empty text, so getFrom always returns a valid C string.
    mFrom = from ? from : "";
}

/* init - per-message state back to zero. */
void mimeChecker::init()
{
    // Both entry points call this first, so a checker reused for the next message starts from zero
    // counts and flags.
    mNumAttachments = 0;
    mAttachmentIdx = 0;
    mIsMessagePartial = 0;
    mSubjectSuggestsPartial = 0;
    mIsMessageRestOfPartials = 0;
    mSlotKeptForReplacement = 0;
}

namespace {

/* paramNumber - a decimal Content-Type parameter, 0 when absent or not a number. */
long paramNumber(DwEntity *entity, const char *name)
{
    if (!entity->Headers().HasContentType())
        return 0;
    DwString v = entity->Headers().ContentType().ParamValue(name);
    v.Trim();
    // Requiring a leading digit rejects signs: "-1" and "+3" give 0.
    if (v.empty() || !isdigit(static_cast<unsigned char>(v[0])))
        return 0;
    char *end = nullptr;
    errno = 0;
    long n = strtol(v.c_str(), &end, 10);
    // Trailing text ("2a") or an out-of-range value gives 0, so such fragments are treated as
    // first parts.
    if (errno || *end)
        return 0;
    return n;
}

/* logError - a log line of the checker, written while ErrorMode is on. */
template <typename... A>
void logError(const char *format, A... args)
{
    if (ErrorMode)
        RVSendLog(EVNT_SVC_INFO, format, args...);
}

/* walkFailed - an unsuccessful part: a retry stays a retry, the rest fail. */
int walkFailed(int status)
{
    // 3 stays 3; 4, 5, 6 and any other failing value become 6.
    return status == mimeChecker::eRetry ? mimeChecker::eRetry : mimeChecker::eFailed;
}

}  // namespace

/* isNotFirstPart - a continuation fragment: its number is 2 or more (the
 * total is carried by the last fragment only). */
bool mimeChecker::isNotFirstPart(DwEntity *entity)
{
    // A missing, non-numeric or "1" number gives false; "2" or more gives true.
    return entity && paramNumber(entity, "number") >= 2;
}

mimeChecker::checkMime_status mimeChecker::checkMime(const DwString &in, DwString &out)
{
    init();
    // The message is parsed from its own copy, so in is never changed; out is written only on
    // success.
    DwMessage msg(in);
    msg.Parse();
    // The protocol is reset on every call because checkAllMime sets a different one on the same
    // checker.
    mCheckMimeConfig.protocol = zozu::E_ZOZU_SMTP_STREAM;

    if (getContentType(&msg) == DwMime::kTypeMessage && getContentSubtype(&msg) == DwMime::kSubtypePartial) {
        mIsMessagePartial = 1;
        // Later fragments are refused before any walk, rebuild or address check.
        if (isNotFirstPart(&msg)) {
            mIsMessageRestOfPartials = 1;
            return ePartialRefused;
        }
        // The first fragment starts with the encapsulated message's headers:
        // walk it as that message, so its last (cut) part is the one removed.
        if (!msg.Body().Message()) {
            // The first fragment's body is parsed as a message and attached, so that checkBody
            // descends into it through Message().
            auto inner = DwMessage::NewMessage(msg.Body().AsString(), &msg.Body());
            inner->Parse();
            msg.Body().SetMessage(std::move(inner));
        }
    } else if (msg.Headers().HasSubject()) {
        const DwString &subject = msg.Headers().Subject().AsString();
        // parseSubject takes a writable text, so it works on a copy and the header is left
        // untouched.
        std::string copy(subject.data(), subject.size());
        char *name = nullptr;
        int part = 0, total = 0;
        if (dududid::parseSubject(copy.data(), &name, &part, &total) == 0) {
            // With strict set to 1, a subject marking part 2 or later refuses the message; with 0
            // the message is only flagged; with -1 it is neither refused nor flagged.
            if (part > 1 && mCheckMimeConfig.strictPartialParse == 1)
                return ePartialRefused;
            mSubjectSuggestsPartial = mCheckMimeConfig.strictPartialParse == 0;
        }
    }

    // The top-level headers are checked only for the exact value 1; encapsulated messages are
    // checked during pass 0.
    if (mCheckMimeConfig.fCheckAddresses == 1 && checkAddresses(&msg) == -1) {
        logError("%s Bad addresses ", "checkMime()");
        CheckEvent(ErrorMode, EVENT_CI_ERROR, Reason_BadValue, "checkMime")
            .Set(EPROP_ATTRIBUTE, "Addresses")
            .Raise();
        return eBadAddress;
    }

    // Pass 0 can strip parts and so return eModified, or it can return eBadAddress from an
    // encapsulated message.
    int s1 = checkEntity(&msg, 0);
    if (!successful(s1)) {
        if (s1 == eBadAddress) {
            logError("%s Bad addresses ", "checkMime()");
            CheckEvent(ErrorMode, EVENT_SVC_INFO, Reason_BadValue, "checkMime")
                .Set(EPROP_ATTRIBUTE, "Addresses")
                .Raise();
            return eBadAddress;
        }
        logError("%s", "checkMime(): checkEntity(&msg, INIT) failed");
        CheckEvent(ErrorMode, EVENT_SVC_INFO, Reason_Unknown, "checkMime").Raise();
        return eFailed;
    }

    // The count comes from pass 0 and stops rising at SHRT_MAX: with a limit of 10, a message with
    // 11 leaf parts fails.
    if (mCheckMimeConfig.maxAttachmentCount != 0 &&
        static_cast<unsigned>(mNumAttachments) > mCheckMimeConfig.maxAttachmentCount) {
        CheckEvent(DetectionMode, EVENT_DENIED_OP, Reason_Range, "checkMime", GW_DETECTION, AUD_ADMIN)
            .Set(EPROP_ATTRIBUTE, "Attachment count")
            .Set(EPROP_COUNT, static_cast<long>(mNumAttachments))
            .Set(EPROP_RULE, static_cast<long>(mCheckMimeConfig.maxAttachmentCount))
            .Raise();
        return eFailed;
    }

    int s2 = checkEntity(&msg, 1);
    if (!successful(s2)) {
        logError("%s", "checkMime(): checkEntity(&msg, SCAN) failed");
        CheckEvent(ErrorMode, EVENT_SVC_ERROR, Reason_Unknown, "checkMime").Raise();
        return static_cast<checkMime_status>(walkFailed(s2));
    }

    // The worse of the two passes wins; for example, stripping (1) and then a replaced virus (2)
    // give 2.
    int result = s1 > s2 ? s1 : s2;
    // The first fragment was walked as a complete message, so it is relabelled message/rfc822 and
    // loses the partial parameters.
    if (mIsMessagePartial) {
        DwMediaType &mt = msg.Headers().ContentType();
        mt.DeleteParameterList();
        mt.SetTypeStr("message");
        mt.SetSubtypeStr("rfc822");
    }
    // Assemble rebuilds the text from the edited components; without it AsString would return the
    // parsed input unchanged.
    msg.Assemble();
    out = msg.AsString();
    return static_cast<checkMime_status>(result);
}

/* checkEntity - pass 0 prepares and counts, pass 1 checks; see the file comment. */
int mimeChecker::checkEntity(DwEntity *entity, int pass)
{
    if (!entity)
        return eUnchanged;
    DwBody &body = entity->Body();
    int n = body.NumBodyParts();
    int local = eUnchanged;

    // Only parts that are rfc822 messages with a parsed inner message have their address headers
    // checked, once per level, in pass 0.
    if (pass == 0 && mCheckMimeConfig.fCheckAddresses == 1) {
        for (int i = 0; i < n; ++i) {
            DwBodyPart &part = body.BodyPartAt(i);
            if (getContentType(&part) == DwMime::kTypeMessage &&
                getContentSubtype(&part) == DwMime::kSubtypeRfc822 && part.Body().Message() &&
                checkAddresses(part.Body().Message()) == -1) {
                logError("%s Bad addresses ", "checkEntity()");
                CheckEvent(ErrorMode, EVENT_SVC_INFO, Reason_BadValue, "checkEntity")
                    .Set(EPROP_ATTRIBUTE, "Addresses")
                    .Raise();
                return eBadAddress;
            }
        }
    }

    if (pass == 0 && n >= 2) {
        if (mIsMessageRestOfPartials) {
            for (int i = n - 1; i >= 1; --i)
                body.RemoveBodyPartAt(i);
        } else if (mCheckMimeConfig.fStripAttachments) {
            int k = n;
            if (!mSlotKeptForReplacement) {
                k = n - 1;
                mSlotKeptForReplacement = 1;
            }
            for (int i = n - 1; i >= n - k + 1; --i)
                body.RemoveBodyPartAt(i);
            // The second part left is replaced by a small text/html part named "default", the slot
            // for the notice.
            if (body.NumBodyParts() == 2) {
                auto slot = DwBodyPart::NewBodyPart("Content-Type: text/html; name=\"default\"; \n"
                                                    "Content-Disposition: filename=\"default\"; \n"
                                                    "dummy\n",
                                                    &body);
                slot->Parse();
                body.ReplaceBodyPartAt(1, std::move(slot));
            }
            // The verdict becomes eModified whenever this branch runs, even for a two-part body
            // where nothing was removed, because the second part is still replaced.
            local = eModified;
        }
    }
    // The walk runs after the pruning, so pass 0 counts only the leaf parts that remain.
    int r = checkBody(&body, pass);
    if (!successful(r))
        return r;
    // A failing status goes up unchanged; otherwise the worse of the pruning result and the body
    // result is returned.
    return local > r ? local : r;
}

/* checkBody - each part, an encapsulated message, or the leaf itself. */
int mimeChecker::checkBody(DwBody *body, int pass)
{
    if (!body)
        return eUnchanged;
    int n = body->NumBodyParts();
    if (n > 0) {
        int result = eUnchanged;
        // Parts are walked in order, and the first failure stops the rest from being checked.
        for (int i = 0; i < n; ++i) {
            int r = checkEntity(&body->BodyPartAt(i), pass);
            if (!successful(r)) {
                // eBadAddress goes up as it is, so checkMime can report it apart from other
                // failures.
                if (r == eBadAddress)
                    return r;
                logError("checkBody(): checkEntity(&msg, aState) failed part %d", i);
                CheckEvent(ErrorMode, EVENT_SVC_ERROR, Reason_Unknown, "checkBody").Raise();
                return walkFailed(r);
            }
            if (r > result)
                result = r;
        }
        return result;
    }
    // A body without parts but with an encapsulated message is walked as that message.
    if (DwMessage *inner = body->Message()) {
        int r = checkEntity(inner, pass);
        if (!successful(r)) {
            if (r == eBadAddress)
                return r;
            logError("%s", "checkBody(): checkEntity(&msg, aState) numBodyParts <= 0 failed");
            CheckEvent(ErrorMode, EVENT_SVC_ERROR, Reason_Unknown, "checkBody").Raise();
            return walkFailed(r);
        }
        return r;
    }
    // In pass 0 a leaf is only counted; the count stops at SHRT_MAX so the short cannot overflow.
    if (pass == 0) {
        if (mNumAttachments < SHRT_MAX)
            ++mNumAttachments;
        return eUnchanged;
    }
    int r = scanMIMEBody(body);
    if (!successful(r)) {
        logError("%s", "checkBody(): scanMIMEBody failed");
        CheckEvent(ErrorMode, EVENT_SVC_ERROR, Reason_Unknown, "checkBody").Raise();
        return walkFailed(r);
    }
    // The index advances only after a leaf is checked successfully in pass 1.
    ++mAttachmentIdx;
    return r;
}

mimeChecker::checkMime_status mimeChecker::checkAllMime(const DwString &in, DwString &out)
{
    init();
    DwMessage msg(in);
    msg.Parse();
    mCheckMimeConfig.protocol = zozu::E_ZOZU_SMTP_MSG_STREAM;
    int r = doZozuFullMessage(msg);
    // 0 also covers a checker with no scan context; only the rewritten case sets out.
    switch (r) {
    case 0:
    case ZOZU_RET_NOT_CHECKED:
    case ZOZU_RET_USE_ORIG:
    case ZOZU_RET_NO_DATA_SENT:
        return eUnchanged;
    case ZOZU_RET_DONT_USE:
        msg.Assemble();
        out = msg.AsString();
        return eVirusReplaced;
    case ZOZU_RET_OKAY_MODIFIED:
        return eModified;
    case ZOZU_RET_RETRY_ERROR:
        return eRetry;
    default:
        return eFailed;
    }
}

/* doZozuFullMessage - scan the message whole; an infected or repaired
 * message becomes one HTML notice that keeps only Subject and Message-Id. */
int mimeChecker::doZozuFullMessage(DwMessage &message)
{
    // Without a scan context nothing is scanned, and checkAllMime reports the message unchanged.
    zozu::PRIV_OCCS *ctx = mCheckMimeConfig.pScanContext;
    if (!ctx)
        return 0;
    ScanLayer &layer = scanLayer();
    int r = layer.SetUpScan(ctx, "fullMsg.txt", mCheckMimeConfig.protocol);
    if (r != ZOZU_RET_OKAY) {
        // A layer that will not check this message at set-up leaves the original to pass.
        if (r == ZOZU_RET_NOT_CHECKED)
            return ZOZU_RET_USE_ORIG;
        logError("ZozuSetUpScan status != OKAY (%d)", r);
        CheckEvent(ErrorMode, EVENT_CI_ERROR, Reason_BadValue, "doZozuFullMessage")
            .Set(EPROP_ATTRIBUTE, "scanner status")
            .Set(EPROP_STATUS_CODE, static_cast<long>(r))
            .Raise();
        // The layer could not take the message now: a retry, not a refusal.
        return ZOZU_RET_RETRY_ERROR;
    }
    r = InputAll(ctx, message.AsString());
    if (r != ZOZU_RET_OKAY) {
        logError("%s", "ZozuInputData not return OKAY ");
        CheckEvent(ErrorMode, EVENT_CI_ERROR, Reason_BadValue, "doZozuFullMessage")
            .Set(EPROP_ATTRIBUTE, "scanner status")
            .Set(EPROP_STATUS_CODE, static_cast<long>(r))
            .Raise();
        // A stop-sending answer means the layer needs no more input, so the scan still runs; any
        // other input failure is returned.
        if (r != ZOZU_RET_STOP_SENDING)
            return r;
    }
    int res = layer.ScanData(ctx);
    // Only these two verdicts turn the message into a notice; every other scan result is returned
    // for checkAllMime to map.
    if (res != ZOZU_RET_DONT_USE && res != ZOZU_RET_OKAY_MODIFIED)
        return res;

    // The template comes from malloc and is freed once expanded; without it the result is a retry,
    // with the message left untouched.
    char *templ = dududid::getTextMsg(dududid::EReplace, mCheckMimeConfig.messageFileDir.c_str(),
                                      mCheckMimeConfig.scanningAgent.c_str());
    if (!templ)
        return ZOZU_RET_RETRY_ERROR;
    DwString virus = VirusNameOf(layer.GetStatusString(ctx));
    // No file name or charset is passed, so %f and %l expand to "Not available" and %c to nothing.
    char *text =
        get_Custom_Text_Msg(templ, mCheckMimeConfig.scanningAgent.c_str(), virus.c_str(), nullptr, nullptr);
    free(templ);
    if (!text)
        return ZOZU_RET_RETRY_ERROR;

    DwHeaders &h = message.Headers();
    std::unique_ptr<DwField> subject, messageId;
    // Subject and Message-Id are detached before all fields are deleted, so they survive and are
    // added back afterwards.
    if (DwField *f = h.FindField("Subject"))
        subject = h.RemoveField(f);
    if (DwField *f = h.FindField("Message-Id"))
        messageId = h.RemoveField(f);
    h.DeleteAllFields();
    if (subject)
        h.AddField(std::move(subject));
    if (messageId)
        h.AddField(std::move(messageId));
    // The notice is labelled an attachment named noname.htm of type text/html.
    DwDispositionType &disp = h.ContentDisposition();
    disp.SetDispositionType(DwMime::kDispTypeAttachment);
    disp.SetFilename("noname.htm");
    DwMediaType &mt = h.ContentType();
    mt.SetTypeStr("text");
    mt.SetSubtypeStr("html");
    auto marker = DwField::NewField(MarkerHeader() + ": Attachment removed\n", &h);
    // The marker field is parsed before it is added, like the slot part in checkEntity.
    marker->Parse();
    h.AddField(std::move(marker));
    message.Body().FromString(text);
    message.Body().Parse();
    // The notice text is freed only after the body has taken it over and been parsed.
    free(text);
    // This tells checkAllMime to assemble the rewritten message and hand it out as the
    // virus-replaced result.
    return ZOZU_RET_DONT_USE;
}

}  // namespace CVREX
