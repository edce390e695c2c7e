/* scan - the scan of every accepted message and its disposition, and the
 * lazy set-up of the scanning side for the policy in force.
 *
 * A message goes through two passes: the virus and MIME pass (the MIME
 * checker for a message in memory, the scanning layer for a spooled one),
 * then, when a scan policy applies, the content pass, which also appends
 * the disclaimer.  A fixed decision matrix turns the pair of dispositions
 * into one final action, which the hand-over (deliver.cpp) carries out.
 *
 * Promises: a message the scanning side cannot judge is never delivered
 * unscanned unless fail-unsafe is on; a quarantine that fails leaves the
 * message refused for retry (452), never silently dropped; the content
 * pass's rewritten file is used only when it holds a message.
 * Refuses: an unexpected content-scan value ends the process through the
 * assertion handler. */
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iconv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "IJOXHeaderString.h"
#include "Reporter.h"
#include "cvrex.h"
#include "disposition.h"
#include "fwall/assert.h"
#include "fwall/daemon.h"
#include "getlocation.h"
#include "mimeChecker/mimeChecker.h"
#include "scanpolicy.h"
#include "zozu/occs.h"
#include "zozu/occs_cfg.h"

using evrep::ErrorMode;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace cvrex {

// Set by ReadConfigData and cleared by ShutDown; deliver reads the configuration only while this
// is false, so a shutdown makes the next delivery read it again and set the scanning side up anew.
bool fDidReadConfig = false;
// Text of the "disclaimer" setting; when it is non-empty, the content pass runs even without a
// scan policy (through dummyScanner) and the message counts as modified.
std::unique_ptr<std::string> disclaimer;
// Non-empty only when the "badadmin" setting is present; CheckZozu then sends an administrator
// explanation for a message the scanning layer refuses.
std::string badadmin;
bool fCheckForLongMimeFilename = false;
// Null means no scanning layer: InitZozuParent leaves it null when no scanning agent is
// configured, and the spooled branch of deliver then skips the scan with status 0.
zozu::PRIV_OCCS *scanContextPtr = nullptr;
// Reset to 1 by InitZozuParent before the setting is read; with 1, a scanning-layer set-up failure
// makes the set-up fail instead of going on without a scan context.
int failunsafe = 1;
// Recomputed for each delivery as the current time plus "max-sender-wait" seconds (360 by
// default).
time_t dropDeadTime = 0;
scanPolicy *scanner = nullptr;

namespace {

// Built lazily by InitMimePP for the first in-memory message and dropped by ShutDown, so the next
// in-memory message rebuilds it with fresh settings.
std::unique_ptr<CVREX::mimeChecker> pMimeChecker;
// The checker is constructed from this stored object, so it stays alive as long as the checker.
std::unique_ptr<CVREX::mimeChecker::checkMimeConfig_t> pCheckMimeConfig;
// Created at most once, when a disclaimer must be added but no scan policy was passed in.
std::unique_ptr<dummyScanPolicy> dummyScanner;

/* scanPermutation_t - one row of the decision matrix. */
struct scanPermutation_t {
    // Disposition from the virus and MIME pass: 0 unchanged, 252 changed, 253 virus cleaned.
    int scan;
    // Disposition from the content pass: 0 clean, 251 deleted, 253 rewritten, 555 quarantined.
    int content;
    // Whether the message has a return sender.
    bool returnPath;
    int result;
};

// Filled on the first call to finalAction.
std::deque<scanPermutation_t> finalActionMatrix;

/* buildMatrix - the rows, in the order they are searched. */
void buildMatrix()
{
    // All 24 combinations of three scan values, four content values and the return path appear
    // exactly once, so the first match is the only match. For example, scan 253 with content 0
    // gives 254 with a return sender but 253 without one, and scan 253 with content 555 gives 254
    // or 555.
    const scanPermutation_t rows[] = {
        {0, 0, true, 0},        {253, 0, true, 254},    {252, 0, true, 252},    {0, 555, true, 555},
        {253, 555, true, 254},  {252, 555, true, 555},  {0, 251, true, 251},    {253, 251, true, 254},
        {252, 251, true, 251},  {0, 253, true, 253},    {253, 253, true, 254},  {252, 253, true, 253},
        {0, 0, false, 0},       {253, 0, false, 253},   {252, 0, false, 252},   {0, 555, false, 555},
        {253, 555, false, 555}, {252, 555, false, 555}, {0, 251, false, 251},   {253, 251, false, 251},
        {252, 251, false, 251}, {0, 253, false, 253},   {253, 253, false, 253}, {252, 253, false, 253},
    };
    finalActionMatrix.assign(std::begin(rows), std::end(rows));
}

/* readPolicyBool - a boolean policy setting with its default. */
bool readPolicyBool(const char *key, bool def)
{
    bool value = def;
    // The default goes in as the starting value of the variable ReadConfig fills.
    ReadConfig(key, value, policySettings());
    return value;
}

/* configDirectory - a directory setting below the installation directory. */
std::string configDirectory(const char *key)
{
    std::string value;
    ReadConfig(key, value, policySettings());
    // An empty result is how callers learn that no directory is configured.
    if (value.empty())
        return value;
    // Only a value starting with '/' goes through getlocation; any other value is used as written.
    // A null result from either call becomes an empty string.
    char *path = value[0] == '/' ? getlocation(value.c_str()) : strdup(value.c_str());
    std::string out = path ? path : "";
    std::free(path);
    return out;
}

/* utf8ToWide - UTF-8 text as wide text; undecodable bytes end it. */
std::wstring utf8ToWide(const std::string &utf8)
{
    // Each UTF-8 byte decodes to at most one wide character, so size+1 wide characters always
    // suffice.
    std::wstring out(utf8.size() + 1, L'\0');
    iconv_t cd = iconv_open("WCHAR_T", "UTF-8");
    // If the converter cannot be opened, the result is empty, and ReadConfigData then sets an
    // empty bounce subject.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::wstring();
    char *src = const_cast<char *>(utf8.data());
    size_t srcLeft = utf8.size();
    char *dst = reinterpret_cast<char *>(out.data());
    size_t dstLeft = out.size() * sizeof(wchar_t);
    // Conversion stops at the first byte sequence it cannot decode; whatever was converted up to
    // that point is kept.
    iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    // Trims the string to what was written. For "é" (2 bytes), the buffer holds 3 wide characters
    // and 2 stay unused, leaving 1.
    out.resize((out.size() * sizeof(wchar_t) - dstLeft) / sizeof(wchar_t));
    return out;
}

/* dumpMimeppToDisk - a message text into a new file. */
bool dumpMimeppToDisk(const char *file, const std::string &text)
{
    // O_EXCL and O_NOFOLLOW make the open fail if the target already exists or is a symbolic link,
    // so an existing quarantine file is never overwritten; the file is readable by the owner only.
    int fd = ::open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        reportWarning(EVENT_SYS_SYSCALL_FAIL, "dumpMimeppToDisk", Reason_OpenError, file);
        return false;
    }
    bool ok = true;
    // Loops over partial writes; a zero or negative return stops the loop and counts as a failure.
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    if (!ok) {
        reportWarning(EVENT_SYS_SYSCALL_FAIL, "dumpMimeppToDisk", Reason_WriteError, file);
        ::close(fd);
        // A partly written file is removed, so a failure leaves no truncated copy behind.
        unlink(file);
        return false;
    }
    if (::close(fd) != 0) {
        reportWarning(EVENT_SYS_SYSCALL_FAIL, "dumpMimeppToDisk", Reason_CannotRelease, file);
        // A failed close may mean the data never reached the disk, so the file is removed as well.
        unlink(file);
        return false;
    }
    return true;
}

/* CheckZozu - one pass of the scanning layer from input into output; the
 * scan status 0 (use the input) to 4 (refuse). */
int CheckZozu(FileReference &input, FileReference &output, AdminNotice &admin, int protocol)
{
    // The output file must exist before the scan, because the layer writes through its descriptor;
    // failing to create it returns 3, a refusal for retry.
    if (!output.open("new")) {
        reportWarning(EVENT_SYS_ERROR, "CheckZozu", Reason_CreateFailed, output.name());
        return 3;
    }
    // Flushing first lets the layer, which opens the input by name, see every byte that is still
    // buffered in the stream.
    std::fflush(input.file());
    std::rewind(input.file());
    int rc = zozu::ZozuSetUpScan(scanContextPtr, input.name(), protocol);
    if (rc != zozu::ZOZU_RET_OKAY) {
        output.Remove();
        // A message the layer chose not to check goes on unchanged.
        if (rc == zozu::ZOZU_RET_NOT_CHECKED)
            return 0;
        if (ErrorMode)
            reportWarning(EVENT_CI_ERROR, "CheckZozu", Reason_Unknown, input.name());
        // When the layer is not in fail-unsafe mode, a set-up error is logged as ignored and the
        // input is used unscanned; otherwise the result is 3.
        if (zozu::ZozuIsFailUnsafed(scanContextPtr) == 0) {
            reportWarning(EVENT_CI_IGNORED, "CheckZozu", Reason_UnknownException, input.name());
            return 0;
        }
        return 3;
    }
    // Statuses map as follows: 0 use the input, 1 the layer modified the output, 2 use the output,
    // 3 refuse for retry, 4 refuse outright. The output file is removed in every case that does
    // not use it.
    rc = zozu::ZozuScanFile(scanContextPtr, input.fileNumber(), output.fileNumber());
    const char *status = zozu::ZozuGetStatusString(scanContextPtr);
    if (!status)
        status = "No status string available";
    // The layer wrote through the descriptors: the streams start afresh.
    std::rewind(input.file());
    std::rewind(output.file());
    switch (rc) {
    case zozu::ZOZU_RET_NOT_CHECKED:
    case zozu::ZOZU_RET_USE_ORIG:
        output.Remove();
        return 0;
    case zozu::ZOZU_RET_USE_NEW:
        return 2;
    case zozu::ZOZU_RET_OKAY_MODIFIED:
        return 1;
    case zozu::ZOZU_RET_DONT_USE:
        // The explanation combines a fixed text with the layer's status string and is sent only
        // when an administrator address is configured.
        if (!badadmin.empty())
            admin.explain((std::string(getText(17)) + "\n\n" + status).c_str(), getText(13));
        output.Remove();
        return 4;
    case zozu::ZOZU_RET_FAIL_ERROR:
        reportWarning(EVENT_CI_ERROR, "CheckZozu", Reason_Unknown, input.name());
        output.Remove();
        return 4;
    case zozu::ZOZU_RET_RETRY_ERROR:
        output.Remove();
        return 3;
    default:
        reportWarning(EVENT_CI_ERROR, "CheckZozu", Reason_BadValue, input.name());
        output.Remove();
        return 3;
    }
}

/* handleContentScanResult - the content pass's verdict as a disposition. */
int handleContentScanResult(int result, const char *name, const std::string *text, bool &modified)
{
    switch (result) {
    case SCAN_ERROR:
        // 452 is the refusal for retry, used both for a content-scan error and for a failed
        // quarantine.
        return 452;
    case SCAN_CLEAN:
        return 0;
    case SCAN_DELETE:
        reportWarning(EVENT_CI_FOUND_REJECTED, "handleContentScanResult", Reason_Null, name);
        return 251;
    case SCAN_QUARANTINE: {
        std::string dir = configDirectory("content-quarantine-dir");
        if (dir.empty()) {
            reportWarning(EVENT_CONFIG_NODATA, "handleContentScanResult", Reason_NotFound, name);
            return 452;
        }
        // The message counts as handled (555) only if the quarantine copy or move succeeded;
        // otherwise it is refused for retry rather than dropped.
        return quarantineMessage(name, text, dir.c_str()) ? 555 : 452;
    }
    case SCAN_PASSMOD:
        // The caller's flag is set so that the rewritten text or file takes the place of the
        // message.
        modified = true;
        return 253;
    default:
        fwall::assert_failure("!\"Unexpected scanData returned value\"", __FILE_NAME__, __LINE__);
    }
}

/* contentScanInMemory - the content pass over a text; out gets the
 * rewritten message. */
int contentScanInMemory(scanPolicy *policy, const std::string &in, std::string &out, const char *name,
                        const char *sender, bool &modified)
{
    // A disclaimer alone marks the message as modified, even when the policy makes no change of
    // its own.
    const char *extra = disclaimer && !disclaimer->empty() ? disclaimer->c_str() : nullptr;
    if (extra)
        modified = true;
    if (!policy)
        return 0;
    mimekit::DwString rewritten;
    int result =
        policy->scanData(mimekit::DwString(in.data(), in.size()), rewritten, nullptr, nullptr, sender, extra);
    // Only a clean or rewritten verdict supplies the new text. For any other verdict, out stays as
    // it was, and deliver keeps the current text when out is empty.
    if (result == SCAN_CLEAN || result == SCAN_PASSMOD)
        out = rewritten.str();
    // The original text is passed along so that a quarantine writes it into the directory instead
    // of moving a file.
    return handleContentScanResult(result, name, &in, modified);
}

/* contentScanOnDisk - the content pass over input into a fresh file; a
 * rewritten message becomes the new version. */
int contentScanOnDisk(scanPolicy *policy, FileReference &input, FileReference &newFile, const char *name,
                      const char *sender, bool &modified)
{
    const char *extra = disclaimer && !disclaimer->empty() ? disclaimer->c_str() : nullptr;
    if (extra)
        modified = true;
    if (!policy)
        return 0;
    FileReference output;
    // A temporary file is created and closed again so the policy can write to it by name; the
    // input is closed for the same reason and reopened after the scan.
    output.SetTemp();
    if (!output.open("new")) {
        reportWarning(EVENT_SYS_ERROR, "contentScanAndAddDisclaimer", Reason_CreateFailed, nullptr);
        return 452;
    }
    output.Close();
    input.Close();
    mimekit::DwString none;
    int result = policy->scanData(none, none, input.name(), output.name(), sender, extra);
    if (result == SCAN_PASSMOD)
        modified = true;
    input.reopen();
    struct stat st;
    // An empty or missing output means the policy wrote nothing, even if it reported a change.
    bool written = stat(output.name(), &st) == 0 && st.st_size > 0;
    if ((result == SCAN_CLEAN || result == SCAN_PASSMOD) && modified && written) {
        // The rewritten message takes the new version's place.
        if (!*newFile.name() && !newFile.SetName("new"))
            return 452;
        newFile.Close();
        // The rename puts the rewritten message in place in one step; the reopen makes it readable
        // by the hand-over.
        if (rename(output.name(), newFile.name()) != 0 || !newFile.reopen()) {
            reportWarning(EVENT_SYS_SYSCALL_FAIL, "contentScanAndAddDisclaimer", Reason_WriteError,
                          newFile.name());
            return 452;
        }
    } else if (modified && !written && (result == SCAN_CLEAN || result == SCAN_PASSMOD)) {
        // Nothing was rewritten after all: the input goes on as it is.
        modified = result == SCAN_PASSMOD;
    }
    // No text is passed, so a quarantine verdict moves the file itself by name.
    return handleContentScanResult(result, name, nullptr, modified);
}

}  // namespace

void SetBounceSubject(const char *text)
{
    // The leading blank stays; 98 characters behind it and the terminator
    // fill the 100 bytes exactly.
    std::snprintf(bounceSubject + 1, sizeof bounceSubject - 1, "%.98s", text);
}

bool InitZozuChild()
{
    // A successful return with a null context is also treated as a failure.
    if (zozu::ZozuChildInit(&scanContextPtr, policySettings(), zozu::FILE_IO) != zozu::ZOZU_RET_OKAY ||
        !scanContextPtr) {
        if (ErrorMode)
            reportWarning(EVENT_CI_ERROR, "InitZozuChild", Reason_InitFailure, nullptr);
        ShutDown();
        // The return is false only in fail-unsafe mode (1); otherwise the context is shut down and
        // the caller goes on without scanning.
        return failunsafe != 1;
    }
    return true;
}

bool InitZozuParent()
{
    // Set-up runs once per configuration read; an existing context is reused as it is.
    if (scanContextPtr)
        return true;
    failunsafe = 1;
    char *agent = nullptr;
    if (zozu::ZozuCfg_scanning_agent(fwall::servContext, fwall::connContext, policySettings(), &agent) != 0) {
        reportConfigError(EVENT_CONFIG_BADCONFIG, "InitZozuParent", Reason_OutOfMemory, "scanning-agent",
                          nullptr, 0);
        return false;
    }
    // No scanning agent means no scanning layer: the set-up succeeds and scanContextPtr stays
    // null.
    if (!agent)
        return true;
    std::free(agent);
    zozu::ZozuCfg_content_failunsafe(fwall::servContext, fwall::connContext, policySettings(), &failunsafe);
    int type = -1;
    // A missing agent type is fatal only in fail-unsafe mode; otherwise an unset type falls back
    // to 0.
    if (zozu::ZozuCfg_agent_type(fwall::servContext, fwall::connContext, policySettings(), &type) != 0 &&
        failunsafe == 1) {
        reportConfigError(EVENT_CONFIG_BADCONFIG, "InitZozuParent", Reason_Unknown, "agent-type", nullptr, 0);
        return false;
    }
    if (type == -1)
        type = 0;
    if (zozu::ZozuParentInit(&scanContextPtr, policySettings(), type, failunsafe) != zozu::ZOZU_RET_OKAY ||
        !scanContextPtr) {
        if (ErrorMode)
            reportWarning(EVENT_CI_ERROR, "InitZozuParent", Reason_InitFailure, nullptr);
        // Outside fail-unsafe mode, a parent set-up failure shuts the layer down and delivery goes
        // on without it.
        if (failunsafe == 1)
            return false;
        ShutDown();
        return true;
    }
    return InitZozuChild();
}

bool ReadConfigData()
{
    // The flag is set before anything can fail, so a failure here is not read again until a
    // ShutDown clears it.
    fDidReadConfig = true;
    cfgrec *settings = policySettings();
    disclaimer = getFileFromConfig("disclaimer", settings);
    std::unique_ptr<std::string> subject = getFileFromConfig("virus-subject-file", settings);
    std::string utf8;
    if (subject)
        utf8 = *subject;
    else
        ReadConfig("virus-subject", utf8, settings);
    // A line end would break the header it goes into: the text ends there.
    utf8 = utf8.substr(0, utf8.find_first_of("\r\n"));
    utf8.erase(std::remove(utf8.begin(), utf8.end(), '\0'), utf8.end());
    // Only a subject of 1 to 127 bytes replaces the current bounce subject; a longer or empty one
    // leaves it unchanged.
    if (!utf8.empty() && utf8.size() < 128) {
        IJOXHeaderString holder;
        holder.SetValue(utf8ToWide(utf8).c_str());
        SetBounceSubject(holder.GetAnsiValue());
    }
    badadmin.clear();
    ReadConfig("badadmin", badadmin, settings);
    fCheckForLongMimeFilename = false;
    ReadConfig("mime-long-filename", fCheckForLongMimeFilename, settings);
    return InitZozuParent();
}

void InitMimePP()
{
    cfgrec *settings = policySettings();
    auto config = std::make_unique<CVREX::mimeChecker::checkMimeConfig_t>();
    int strip = 0, alternate = 0;
    unsigned size = 0, count = 0;
    char *dir = nullptr, *agent = nullptr;
    cfgrec *exts = nullptr, *names = nullptr;
    fwall::CServiceContext *sc = fwall::servContext;
    fwall::CConnectionContext *cc = fwall::connContext;
    // If any setting cannot be fetched, both strings are freed and the process ends with status 1.
    if (zozu::ZozuCfg_kill_attach(sc, cc, settings, &strip) != 0 ||
        zozu::ZozuCfg_max_attach_sz(sc, cc, settings, &size) != 0 ||
        zozu::ZozuCfg_max_attach_count(sc, cc, settings, &count) != 0 ||
        zozu::ZozuCfg_message_file_dir(sc, cc, settings, &dir) != 0 ||
        zozu::ZozuCfg_scanning_agent(sc, cc, settings, &agent) != 0 ||
        zozu::ZozuCfg_attach_denied_names(sc, cc, settings, &names) != 0 ||
        zozu::ZozuCfg_attach_denied_extensions(sc, cc, settings, &exts) != 0 ||
        zozu::ZozuCfg_use_alternate(sc, cc, settings, &alternate) != 0) {
        std::free(dir);
        std::free(agent);
        reportWarning(EVENT_SYS_NOMEMORY, "InitMimePP", Reason_OutOfMemory, nullptr);
        cvrex_exit(1);
    }
    std::string partial = "yes";
    ReadConfig("strict-partial-parse", partial, settings);
    long uue = 0;
    // The uue log type is read with the bounds 0 and 2.
    ReadConfig("uue-log-type", uue, settings, 0, 2);
    config->pScanContext = scanContextPtr;
    config->fCheckLongFilename = fCheckForLongMimeFilename ? 1 : 0;
    config->fCheckAddresses = 0;
    config->maxAttachmentSize = size;
    config->fStripAttachments = strip ? 1 : 0;
    config->scanningAgent = agent ? agent : "";
    config->messageFileDir = dir ? dir : "";
    config->deniedExtensions = exts;
    config->deniedNames = names;
    config->maxAttachmentCount = count;
    config->fUseAlternate = alternate;
    config->strictPartialParse = CVREX::parseStrictPartialParse(partial.c_str());
    config->uueLogType = static_cast<int>(uue);
    std::free(dir);
    std::free(agent);
    // The configuration is stored before the checker is built from it, so the checker's source
    // outlives construction.
    pCheckMimeConfig = std::move(config);
    pMimeChecker = std::make_unique<CVREX::mimeChecker>(*pCheckMimeConfig);
}

void ShutDown()
{
    // A shutdown clears the context, the MIME checker and the read flag, so the next delivery
    // redoes the whole set-up.
    if (scanContextPtr)
        zozu::ZozuShutdown(&scanContextPtr);
    scanContextPtr = nullptr;
    pMimeChecker.reset();
    fDidReadConfig = false;
}

int finalAction(const char *returnSender, int scan, int content)
{
    if (finalActionMatrix.empty())
        buildMatrix();
    bool returnPath = returnSender != nullptr;
    // The first row matching all three fields decides the result.
    for (const scanPermutation_t &row : finalActionMatrix)
        if (row.scan == scan && row.content == content && row.returnPath == returnPath)
            return row.result;
    // A combination that is not in the table yields a refusal from the scan side first, then one
    // from the content side, then whichever value is non-zero. Example: scan 252 with content 452
    // gives 452; scan 0 with content 452 also gives 452.
    if (scan == 452 || scan == 554)
        return scan;
    if (content == 452 || content == 554)
        return content;
    return scan != 0 ? scan : content;
}

bool quarantineMessage(const char *name, const std::string *text, const char *directory)
{
    Email::FileName source(name);
    // The copy keeps the leaf name of the message file inside the quarantine directory.
    Email::FileName target(directory, source.Leaf());
    // With text, a new file is written and the original stays where it is; without text, the named
    // file is moved.
    bool ok = text ? dumpMimeppToDisk(target(), *text) : source.MoveTo(target);
    if (!ok) {
        if (ErrorMode)
            reportWarning(EVENT_CI_FOUND_REJECTED, "quarantineMessage", Reason_Unknown, target());
        return false;
    }
    if (ErrorMode)
        reportWarning(EVENT_CI_FOUND_SAVED, "quarantineMessage", Reason_Null, target());
    return true;
}

void virusQuarantine(const char *name, const std::string *text)
{
    int handling = 1;
    // Handling starts at 1 and quarantine happens only if the setting gives 0; with an empty
    // directory nothing happens, and the outcome of quarantineMessage is not checked.
    zozu::ZozuCfg_badcontent_handling(fwall::servContext, fwall::connContext, policySettings(), &handling);
    if (handling != 0)
        return;
    std::string dir = configDirectory("virus-quarantine-dir");
    if (!dir.empty())
        quarantineMessage(name, text, dir.c_str());
}

int deliver(const char *name, std::string *text, const char *sender, int count, towho *recipients,
            const char *returnSender, const char *subjectPrefix, scanPolicy *policy)
{
    MessageFiles files;
    signal(SIGCHLD, SIG_IGN);
    long wait = 360;
    // The wait is read with the bounds 0 and 86400 seconds; it sets both dropDeadTime and the
    // delivery's deadline.
    ReadConfig("max-sender-wait", wait, policySettings(), 0, 86400);
    bool subjectFlag = readPolicyBool("subject-virus-removed-message", false);
    bool secondPass = readPolicyBool("multiple-engine-pass", true);
    Email::DateTime start(-1L);
    dropDeadTime = time(nullptr) + wait;
    Delivery d{name,         sender,        count, recipients,
               returnSender, subjectPrefix, start, start + static_cast<int>(wait),
               subjectFlag,  files};
    // A failed set-up refuses the message for retry without scanning it.
    if (!fDidReadConfig && !ReadConfigData())
        return deliverComplete(d, 452, text, getText(15));
    if (disclaimer && !disclaimer->empty() && !policy) {
        if (!dummyScanner)
            dummyScanner = std::make_unique<dummyScanPolicy>();
        // A dummy policy that tests false refuses the message for retry instead of delivering it
        // without the disclaimer.
        if (!*dummyScanner)
            return deliverComplete(d, 452, text, getText(15));
        policy = dummyScanner.get();
    }
    if (text) {
        // First pass: the MIME checker (and the scanning layer behind it).
        if (!pMimeChecker)
            InitMimePP();
        std::string from = sender;
        std::string special;
        ReadConfig("special_fix_name", special, policySettings());
        // The special case is matched without regard to case. Example: sender a@x with recipients
        // b and c gives "FROM=a@x;RCPT=b;c".
        if (strcasecmp(special.c_str(), "qelo_recipients") == 0) {
            from = "FROM=" + std::string(sender) + ";RCPT=";
            bool first = true;
            for (const char *r : orderedRecipients(count, recipients)) {
                from += first ? "" : ";";
                from += r;
                first = false;
            }
        }
        pMimeChecker->setFrom(from.c_str());
        mimekit::DwString in(text->data(), text->size()), changed;
        int status = pMimeChecker->checkMime(in, changed);
        // The second pass runs over the changed text when the first pass changed it. Its 1 becomes
        // status 6, its 2 replaces the changed text, and any other non-zero value replaces the
        // status.
        if (secondPass && CVREX::mimeChecker::successful(status)) {
            mimekit::DwString whole;
            int second = pMimeChecker->checkAllMime(status == 0 ? in : changed, whole);
            if (second == 1)
                status = 6;
            else if (second == 2) {
                status = 2;
                changed = whole;
            } else if (second != 0)
                status = second;
        }
        int scan;
        std::string current;
        switch (status) {
        case 0:
            scan = 0;
            current = *text;
            break;
        case 1:
            scan = 252;
            current = changed.str();
            break;
        case 2:
            scan = 253;
            current = changed.str();
            // The original text, not the cleaned one, goes to quarantine.
            virusQuarantine(name, text);
            break;
        case 3:
            reportWarning(EVENT_SYS_NOMEMORY, "scanInMemory", Reason_Unknown, nullptr);
            return deliverComplete(d, 452, text, getText(7));
        case 4:
            reportWarning(EVENT_CI_FOUND_REJECTED, "scanInMemory", Reason_Null, name);
            return deliverComplete(d, 554, text, getText(0));
        case 5:
            return deliverComplete(d, 554, text, getText(6));
        case 6:
            return deliverComplete(d, 554, text, getText(5));
        default:
            return deliverComplete(d, 554, text, getText(8));
        }
        // Content pass, skipped for a cleaned message that goes back.
        int content = 0;
        bool modified = false;
        // With a return sender and a cleaned virus, the content pass is skipped and content stays
        // 0.
        if (policy && !(returnSender && scan == 253)) {
            std::string out;
            content = contentScanInMemory(policy, current, out, name, sender, modified);
            // The content pass's text is used only when it is non-empty and marked as a change.
            if (modified && !out.empty())
                current = out;
        }
        // Both the original and the current text go on, so the hand-over can choose between them
        // by final action.
        return deliverInMemory(d, scan, content, text, current);
    }

    // A spooled message: the scanning layer over the file.
    if (!files.spool.open(name, "r+")) {
        reportWarning(EVENT_SYS_SYSCALL_FAIL, "scanOnDisk", Reason_OpenError, name);
        // A spool that cannot be opened is refused with 451, unlike the 452 used elsewhere.
        return deliverComplete(d, 451, nullptr, getText(0));
    }
    std::rewind(files.spool.file());
    int status = 0;
    // With no scanning context, the status stays 0 and the spool is used as it is.
    if (scanContextPtr) {
        int first = CheckZozu(files.spool, files.newFile, files.admin, zozu::E_ZOZU_SMTP_FILE);
        status = first;
        if (secondPass && (first == 0 || first == 1 || first == 2)) {
            FileReference further;
            further.SetTemp();
            // After an unchanged first pass, the second pass scans the spool again into the new
            // version; after a changed one, it scans the new version into a temporary file.
            int second = first == 0
                             ? CheckZozu(files.spool, files.newFile, files.admin, zozu::E_ZOZU_PLAIN_FILE)
                             : CheckZozu(files.newFile, further, files.admin, zozu::E_ZOZU_PLAIN_FILE);
            if (second == 0) {
                status = first;
            } else if (second == 1) {
                // A second-pass status of 1 is turned into status 4, which refuses the message
                // with 554.
                status = 4;
            } else if (second == 2) {
                status = 2;
                if (first != 0) {
                    files.newFile.Close();
                    further.Close();
                    // When the rename or reopen fails, status 3 refuses the message for retry.
                    if (rename(further.name(), files.newFile.name()) != 0 || !files.newFile.reopen())
                        status = 3;
                }
            } else {
                status = second;
            }
        }
    }
    int scan;
    switch (status) {
    case 0:
        // An unchanged message needs no new version, so it is removed.
        files.newFile.Remove();
        scan = 0;
        break;
    case 1:
        scan = 252;
        break;
    case 2:
        scan = 253;
        // With no text, the quarantine works on the spool file by name.
        virusQuarantine(name, nullptr);
        break;
    case 3:
        if (ErrorMode)
            reportWarning(EVENT_SYS_SYSCALL_FAIL, "scanOnDisk", Reason_Unknown, name);
        return deliverComplete(d, 452, nullptr, getText(15));
    default:
        return deliverComplete(d, 554, nullptr, getText(11));
    }
    // An open new version means the scanning layer wrote a changed message.
    bool changed = files.newFile.is_open();
    int content = 0;
    if (policy && !(returnSender && scan == 253)) {
        bool modified = false;
        // The content pass reads the newest version: the scanning layer's output if there is one,
        // otherwise the spool.
        FileReference &input = changed ? files.newFile : files.spool;
        content = contentScanOnDisk(policy, input, files.newFile, name, sender, modified);
        // A rewrite by the content pass counts only if it left an open new version behind.
        changed = changed || (modified && files.newFile.is_open());
    }
    return deliverFromDisk(d, scan, content, changed);
}

}  // namespace cvrex
