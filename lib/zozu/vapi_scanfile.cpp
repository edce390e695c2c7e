/* vapi_scanfile - whole-file scans of the engine agent: mail decomposed
 * into part files and rebuilt after the scan, plain files copied into the
 * scan file, the replacement message of a refused plain file, and the
 * debugging copy of what is scanned.
 *
 * Promises: the scan file's descriptor is back in the record whatever the
 * path; every part of a message is scanned unless the message is rebuilt
 * without scanning because every attachment goes anyway; a repaired
 * message that was scanned whole reaches the destination; a scan that
 * failed stays a failure and is never answered with a rebuilt message;
 * debugging copies are written only below the agent's own temporary
 * directory, as new files of mode 0600.
 * Refuses: sources and scan files that are not open, and debugging copies
 * whose directory is not a plain directory of ours. */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dududid/mimemsg.h"
#include "dududid/textmsg.h"
#include "fwall/log.h"
#include "zozu/ScanEvent.h"
#include "zozu/vapi.h"

using evrep::Reason;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zozu {

int copyFileFromFd(int sourceFd, const char *path);
void createTextEmail(VAPI_INIT_INFO_T *record, FILE *stream);
bool addToBuf(char *buffer, const char *text, int *used);

namespace {

const char kWhere[] = "VapiScanFile():";
const char kBoundaryLine[] = "------ =_NextPart_Brackwell.Boundary";
constexpr int kHeaderRoom = 500;
constexpr size_t kDumpBlock = 1024;

/* status_text - *status becomes a heap copy of text. */
void status_text(char **status, const char *text)
{
    if (!status)
        return;
    char *copy = strdup(text);
    if (!copy)
        return;  // the scan goes on without its text
    free(*status);
    *status = copy;
}

/* fail_event - log line and error event of one failed step; the system
 * error text, when given, follows the message. */
void fail_event(const char *message, Reason reason, const char *attribute, const char *object,
                const char *errorText = nullptr)
{
    RVSendLog(EVNT_CI_ERROR, "%s Error: %s%s%s", kWhere, message, errorText ? " - " : "",
              errorText ? errorText : "");
    ScanEvent e(EVENT_CI_ERROR, reason, "VapiScanFile");
    if (attribute)
        e.Set(EPROP_ATTRIBUTE, attribute);
    if (object)
        e.Set(EPROP_FILENAME, object);
    if (errorText)
        e.Set(EPROP_ERROR_CODE, errorText);
    e.Raise();
}

/* unmime_error_event - log line and error event of a decomposition that
 * failed, with the library's status. */
void unmime_error_event(const char *message, Reason reason, dududid::unMimeResult status)
{
    RVSendLog(EVNT_CI_ERROR, "%s %s", kWhere, message);
    ScanEvent(EVENT_CI_ERROR, reason, "VapiScanFile")
        .Set(EPROP_STATUS_CODE, static_cast<long>(status))
        .Raise();
}

/* copy_fd_to_stream - everything fd holds, from its start, into out. */
bool copy_fd_to_stream(int fd, FILE *out)
{
    char block[8192];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (fwrite(block, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n))
            return false;
        at += n;
    }
}

/* private_dir - dir below the agent's temporary directory, created 0700
 * when missing; "" when it is missing and cannot be made, or is not a
 * plain directory of ours (a planted link or a foreign directory). */
std::string private_dir(const VAPI_INIT_INFO_T *r, const char *leaf)
{
    if (!r->pTmpDir || !*r->pTmpDir)
        return "";
    std::string dir = std::string(r->pTmpDir) + "/" + leaf;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return "";
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return "";
    return dir;
}

/* base_name - the last path component. */
std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* path_of_stream - the file a stream reads, as the kernel names it. */
std::string path_of_stream(FILE *f)
{
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(f));
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return "";
    target[n] = '\0';
    return target;
}

}  // namespace

bool addToBuf(char *buffer, const char *text, int *used)
{
    const int len = static_cast<int>(strlen(text));
    if (*used < kHeaderRoom) {
        const int room = kHeaderRoom - *used;
        const int n = len < room ? len : room;
        memcpy(buffer + *used, text, static_cast<size_t>(n));
        buffer[*used + n] = '\0';
    }
    *used += len;
    if (*used <= kHeaderRoom)
        return true;
    *used = kHeaderRoom;
    return false;
}

int copyFileFromFd(int sourceFd, const char *path)
{
    struct stat st;
    if (sourceFd < 0 || !path || fstat(sourceFd, &st) != 0 || st.st_size <= 0)
        return 1;  // an empty source cannot be mapped
    const size_t size = static_cast<size_t>(st.st_size);
    int out = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0)
        return 1;
    int result = 1;
    void *from = MAP_FAILED, *to = MAP_FAILED;
    if (ftruncate(out, st.st_size) == 0) {
        from = mmap(nullptr, size, PROT_READ, MAP_SHARED, sourceFd, 0);
        to = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0);
        if (from != MAP_FAILED && to != MAP_FAILED) {
            memcpy(to, from, size);
            result = msync(to, size, MS_SYNC) == 0 ? 0 : 1;
        }
    }
    if (from != MAP_FAILED)
        munmap(from, size);
    if (to != MAP_FAILED)
        munmap(to, size);
    close(out);
    return result;
}

void createTextEmail(VAPI_INIT_INFO_T *r, FILE *stream)
{
    char header[kHeaderRoom + 1] = "";
    int used = 0;
    for (const char *line :
         {"From: R620\n", "To: \n", "MIME-Version: 1.0\n", "Content-Type: multipart/mixed;", "boundary=\"",
          "---- =_NextPart_Brackwell.Boundary\"\n", "Subject:\n\n", "------ =_NextPart_Brackwell.Boundary\n",
          "Content-Disposition: attachment\n", "Content-Type: text/html;\n",
          "Content-Transfer-Encoding: 7bit\n\n"})
        addToBuf(header, line, &used);
    fputs(header, stream);
    char *templ = dududid::getTextMsg(dududid::EReplace, r->pMessageDir, r->pAgentName);
    if (templ) {
        char *text = dududid::get_Custom_Text_Msg(templ, r->pAgentName, r->pVirusName, nullptr, nullptr);
        if (text)
            fputs(text, stream);
        free(text);
        free(templ);
    }
    fprintf(stream, "\n%s--\n", kBoundaryLine);
}

int DumpMailToTmp(VAPI_INIT_INFO_T *r)
{
    if (!r)
        return 1;
    std::string dir = private_dir(r, r->fStreamingMode ? "inmemory" : "ondisk");
    if (dir.empty()) {
        syslog(LOG_ERR, "DumpMailToTmp(): Can not open fileout %s, error %d", r->pTmpDir ? r->pTmpDir : "",
               errno);
        return 1;
    }
    int in = -1;
    std::string source;
    if (r->fStreamingMode) {
        if (!r->ScanBuf || !r->pTempFileName)
            return 1;
        source = r->pTempFileName;
    } else if (r->eProtocol == E_ZOZU_PLAIN_FILE) {
        if (!r->pTempFileName)
            return 1;
        source = r->pTempFileName;
        in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } else {
        FILE *f = r->pUnMime ? r->pUnMime->inFile : nullptr;
        if (!f)
            return 0;  // no decomposed message: nothing to copy
        source = path_of_stream(f);
        in = dup(fileno(f));
    }
    const std::string target = dir + "/" + base_name(source);
    if (!r->fStreamingMode && in < 0) {
        syslog(LOG_ERR, "DumpMailToTmp(): Can not open file in  %s, error %d", source.c_str(), errno);
        return 1;
    }
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        syslog(LOG_ERR, "DumpMailToTmp(): Can not open fileout %s, error %d", target.c_str(), errno);
        if (in >= 0)
            close(in);
        return 1;
    }
    bool failed = false;
    unsigned char block[kDumpBlock];
    if (r->fStreamingMode) {
        r->ScanBuf->seekg(0);
        for (;;) {
            r->ScanBuf->read(block, static_cast<int>(sizeof block));
            int n = r->ScanBuf->gcount();
            if (n <= 0)
                break;
            if (write(out, block, static_cast<size_t>(n)) != n) {
                syslog(LOG_ERR, "DumpMailToTmp(): Can not write to file in  %s, error %d", target.c_str(),
                       errno);
                failed = true;
                break;
            }
        }
        r->ScanBuf->clear();
        r->ScanBuf->seekg(0);
    } else {
        off_t at = 0;
        for (;;) {
            ssize_t n = pread(in, block, sizeof block, at);
            if (n <= 0)
                break;
            if (write(out, block, static_cast<size_t>(n)) != n) {
                syslog(LOG_ERR, "DumpMailToTmp(): Can not write to file in %s, error %d", target.c_str(),
                       errno);
                failed = true;
                break;
            }
            at += n;
        }
        close(in);
    }
    close(out);
    if (failed)
        unlink(target.c_str());
    return failed ? 1 : 0;
}

int VapiScanFile(PRIV_OCCS *context, int sourceFd, int destinationFd, char **status)
{
    auto *r = context ? static_cast<VAPI_INIT_INFO_T *>(context->agentContextPtr) : nullptr;
    if (!r) {
        RVSendLog(EVNT_CI_ERROR, "%s Error: empty agentContextPtr", kWhere);
        ScanEvent(EVENT_CI_ERROR, Reason_NullPtr, kWhere).Set(EPROP_ATTRIBUTE, "agentContextPtr").Raise();
        return ZOZU_RET_FAIL_ERROR;
    }
    if (sourceFd < 0 || r->tempFileFd < 0) {
        fail_event("Files not open", Reason_OpenError, nullptr, r->m_pszScannedObject);
        return ZOZU_RET_FAIL_ERROR;
    }
    // The engine's file operations go to the source while this runs; the
    // scan file's own descriptor comes back before the function returns.
    const int keptFd = r->tempFileFd;
    const int source = dup(sourceFd);
    if (source < 0) {
        fail_event("Files not open", Reason_OpenError, nullptr, r->m_pszScannedObject);
        return ZOZU_RET_FAIL_ERROR;
    }
    r->tempFileFd = source;
    FILE *in = nullptr;
    FILE *out = nullptr;
    int result = 0;
    bool decomposed = false, scanParts = false, asPlain = r->eProtocol != E_ZOZU_SMTP_FILE, done = false;
    dududid::unMimeResult unmimed = dududid::eOkay;
    std::string demimeDir, wildcard;

    // closeMessage - the decomposed message, its part files and directory.
    auto closeMessage = [&] {
        if (r->pUnMime)
            dududid::unmimeClose(&r->pUnMime);
        decomposed = false;
    };

    if (r->eProtocol == E_ZOZU_SMTP_FILE) {
        closeMessage();
        demimeDir = std::string(r->pTempFileName ? r->pTempFileName : "") + "-dir";
        if (!r->pTempFileName || mkdir(demimeDir.c_str(), 0700) != 0) {
            const int err = errno;
            RVSendLog(EVNT_CI_ERROR, "%s Error: unable to create de-mime dir %s", kWhere, demimeDir.c_str());
            ScanEvent(EVENT_CI_ERROR, Reason_OpenError, "VapiScanFile")
                .Set(EPROP_DIRECTORY_NAME, demimeDir.c_str())
                .Set(EPROP_FILENAME, r->m_pszScannedObject)
                .Set(EPROP_ERROR_CODE, strerror(err))
                .Raise();
            result = ZOZU_RET_RETRY_ERROR;
            done = true;
        } else {
            const int streamFd = dup(source);
            in = streamFd >= 0 ? fdopen(streamFd, "r") : nullptr;
            if (!in) {
                if (streamFd >= 0)
                    close(streamFd);
                rmdir(demimeDir.c_str());
                fail_event("unable to reopen message file for demiming.", Reason_OpenError, nullptr,
                           r->m_pszScannedObject);
                result = ZOZU_RET_FAIL_ERROR;
                done = true;
            } else {
                rewind(in);
                r->MimeCommand.destDir = const_cast<char *>(demimeDir.c_str());
                unmimed = dududid::unmimeFromStream(in, &r->MimeCommand, &r->pUnMime);
                r->MimeCommand.destDir = nullptr;
                decomposed = r->pUnMime != nullptr;
                if (!decomposed)
                    rmdir(demimeDir.c_str());  // the library keeps it only with a record
                switch (unmimed) {
                case dududid::eOkay:
                    scanParts = true;
                    break;
                case dududid::eNoAttachments:
                    status_text(status, "Virus Scanner Reports: No attachments.");
                    closeMessage();
                    asPlain = true;
                    break;
                case dududid::eRemoveAll:
                    status_text(status, "Virus Scanner Reports: All attachments deleted.");
                    break;
                case dududid::eBigAttachment:
                    status_text(status, "Virus Scanner Reports: Attachment too long - deleted.");
                    scanParts = true;
                    break;
                case dududid::eRemoveNamed:
                    // The other parts still go out: they are scanned like
                    // the parts of a message with an oversized attachment.
                    status_text(status, "Virus Scanner Reports: Named attachment deleted.");
                    scanParts = true;
                    break;
                case dududid::eErrorNoRetry:
                    unmime_error_event("fatal error while trying to unmime.", Reason_DataCorrupted, unmimed);
                    result = ZOZU_RET_FAIL_ERROR;
                    done = true;
                    break;
                case dududid::eErrorRetry:
                    unmime_error_event("transient error while trying to unmime.", Reason_DiskFull, unmimed);
                    result = ZOZU_RET_RETRY_ERROR;
                    done = true;
                    break;
                case dududid::eRefusePartial:
                    status_text(status, "Virus Scanner Reports: Partial message refused.");
                    result = ZOZU_RET_DONT_USE;
                    done = true;
                    break;
                case dududid::eNotEMail:
                    unmime_error_event(
                        "Error: Not a recognizable email format - scanning as for normal files.",
                        Reason_DataCorrupted, unmimed);
                    closeMessage();
                    asPlain = true;
                    break;
                case dududid::eTooManyAttachments:
                    status_text(status, "Virus Scanner Reports: Too many attachments - message refused.");
                    result = ZOZU_RET_DONT_USE;
                    done = true;
                    break;
                default:
                    closeMessage();
                    asPlain = true;
                    break;
                }
            }
        }
    }

    if (!done && asPlain && copyFileFromFd(source, r->pTempFileName) != 0) {
        fail_event("unable to copy the object into the scan file", Reason_WriteError, nullptr,
                   r->m_pszScannedObject);
        result = ZOZU_RET_FAIL_ERROR;
        done = true;
    }
    lseek(source, 0, SEEK_SET);

    if (!done) {
        if (scanParts) {
            wildcard = demimeDir + "/*";
            VapiResetScan(r);
            VapiAddParam(r, AVP_SCANFILES, 0, nullptr);
            VapiAddParam(r, AVP_OBJECTNAME, static_cast<AV_DWORD>(wildcard.size()), wildcard.data());
            result = VapiScanQuenda(context, status);
        } else if (asPlain) {
            // The engine reads the scan file by name; the source itself is
            // never cut or written.
            VapiResetScan(r);
            VapiAddParam(r, AVP_SCANOBJECT);
            VapiAddParam(r, AVP_OBJECTNAME, static_cast<AV_DWORD>(r->strlenTempFileName), r->pTempFileName);
            result = VapiScanQuenda(context, status);
        }
    }

    // A scan that failed is reported as such: no rebuilt or replacement
    // message stands in for content that was not scanned.
    const bool scanFailed = result == ZOZU_RET_FAIL_ERROR || result == ZOZU_RET_RETRY_ERROR;
    if (!done && !scanFailed) {
        const int outFd = dup(destinationFd);
        if (outFd < 0) {
            fail_event("unable to duplicate destination msg file descriptor", Reason_CreateFailed, "dup()",
                       r->m_pszScannedObject, strerror(errno));
            result = ZOZU_RET_FAIL_ERROR;
        } else if (!(out = fdopen(outFd, "w"))) {
            close(outFd);
            fail_event("unable to open output file for repair", Reason_OpenError, nullptr,
                       r->m_pszScannedObject, strerror(errno));
            result = ZOZU_RET_FAIL_ERROR;
        } else if (ftruncate(outFd, 0) != 0) {
            fail_event("Unable to truncate destination", Reason_WriteError, "ftruncate()",
                       r->m_pszScannedObject, strerror(errno));
            result = ZOZU_RET_FAIL_ERROR;
        } else if (decomposed) {
            const bool forced = unmimed == dududid::eRemoveAll || unmimed == dududid::eBigAttachment ||
                                unmimed == dududid::eRemoveNamed;
            if (forced || (result != ZOZU_RET_NOT_CHECKED && result != ZOZU_RET_USE_ORIG)) {
                rewind(out);
                dududid::unMimeResult cleaned =
                    dududid::cleanMessageIntoStream(r->pUnMime, r->pMessageDir, r->pAgentName, out);
                closeMessage();
                if (cleaned == dududid::eRepairs || cleaned == dududid::eRemoveAll) {
                    result = ZOZU_RET_OKAY_MODIFIED;
                } else if (cleaned == dududid::eReplacements) {
                    result = ZOZU_RET_USE_NEW;
                } else {
                    RVSendLog(EVNT_CI_ERROR, "%s Error: unable to clean or modify message status= %d", kWhere,
                              static_cast<int>(cleaned));
                    ScanEvent(EVENT_CI_ERROR, Reason_Unknown, "VapiScanFile")
                        .Set(EPROP_ATTRIBUTE, "unMimeStat")
                        .Set(EPROP_STATUS_CODE, static_cast<long>(cleaned))
                        .Raise();
                    result = ZOZU_RET_DONT_USE;
                }
            }
        } else if (r->eProtocol == E_ZOZU_PLAIN_FILE) {
            if (result == ZOZU_RET_DONT_USE || result == ZOZU_RET_OKAY_MODIFIED) {
                createTextEmail(r, out);
                result = ZOZU_RET_USE_NEW;
            }
        } else if (result == ZOZU_RET_OKAY_MODIFIED) {
            // A message scanned whole and repaired: the repaired scan file is
            // the new message (an empty destination would be delivered).
            int repaired = r->pTempFileName ? open(r->pTempFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
            if (repaired < 0 || !copy_fd_to_stream(repaired, out)) {
                fail_event("unable to copy the repaired message", Reason_WriteError, nullptr,
                           r->m_pszScannedObject);
                result = ZOZU_RET_FAIL_ERROR;
            }
            if (repaired >= 0)
                close(repaired);
        }
        // What was written must be on disk before the caller takes it.
        if (out && fflush(out) != 0 && result != ZOZU_RET_FAIL_ERROR) {
            fail_event("unable to write the destination", Reason_WriteError, nullptr, r->m_pszScannedObject,
                       strerror(errno));
            result = ZOZU_RET_RETRY_ERROR;
        }
    }

    closeMessage();
    if (in)
        fclose(in);
    if (out && fclose(out) != 0 && result != ZOZU_RET_FAIL_ERROR)
        result = ZOZU_RET_RETRY_ERROR;
    close(source);
    r->tempFileFd = keptFd;
    if (r->eProtocol == E_ZOZU_PLAIN_FILE)
        VapiKillTempFile(r);
    return result;
}

}  // namespace zozu
