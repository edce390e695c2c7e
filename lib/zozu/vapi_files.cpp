/* vapi_files - the engine agent's scan files: their names, creation and
 * removal.
 *
 * A scan file name is the temporary directory, "JOXOC", a random part and
 * a safe tail of the object's name; the tail is cut so that the file's own
 * name, with the longest suffix the agent adds to it, stays within one
 * directory entry.  Files are always created new (O_EXCL|O_NOFOLLOW, mode
 * 0600): a name that is taken, by a stale file or a planted link, gets a
 * new name instead and the existing file is left alone. */
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fwall/log.h"
#include "zozu/ScanEvent.h"
#include "zozu/vapi.h"

using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zozu {
namespace {

constexpr char kPrefix[] = "JOXOC";
constexpr char kNoName[] = "VapiNoname";
constexpr char kHeaderSuffix[] = ".header.htm";
constexpr size_t kRandomPart = 6;
constexpr size_t kMaxEntry = 255;  // longest name of one directory entry
constexpr int kNameTries = 8;

/* random_part - letters and digits from the kernel's random source. */
std::string random_part()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char raw[kRandomPart];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
        for (auto &b : raw)
            b = static_cast<unsigned char>(rand());
    std::string out;
    for (unsigned char b : raw)
        out += alphabet[b % (sizeof alphabet - 1)];
    return out;
}

/* create_new - a new file of our own; -1 with errno on failure. */
int create_new(const char *path)
{
    return ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

/* remove_file - close and remove one scan file, naming it on failure. */
void remove_file(int &fd, char *&name, const char *format)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
        if (name && unlink(name) != 0 && errno != ENOENT) {
            RVSendLog(EVNT_CI_ERROR, format, name, strerror(errno));
            ScanEvent(EVENT_CI_ERROR, Reason_CannotRelease, "VapiKillTempFile")
                .Set(EPROP_FILENAME, name)
                .Raise();
        }
    }
    free(name);
    name = nullptr;
}

}  // namespace

int VapiNewTempFileName(VAPI_INIT_INFO_T *r, const char *name)
{
    if (!r || !r->pTmpDir || !name)
        return -1;
    free(r->pTempFileName);
    free(r->pHdrTempFileName);
    r->pTempFileName = r->pHdrTempFileName = nullptr;
    r->strlenTempFileName = 0;
    const std::string dir = r->pTmpDir;
    if (dir.empty() || access((dir + "/").c_str(), W_OK | X_OK) != 0) {
        RVSendLog(EVNT_CI_ERROR, "Error: Unable to create temp file in directory %s", dir.c_str());
        ScanEvent(EVENT_CI_ERROR, Reason_OpenError, "VapiNewTempFileName")
            .Set(EPROP_DIRECTORY_NAME, dir.c_str())
            .Set(EPROP_FILENAME, kPrefix)
            .Raise();
        return -1;
    }
    std::string generated = dir + "/" + kPrefix + random_part();
    for (size_t i = generated.rfind('/') + 1; i < generated.size(); ++i)
        if (generated[i] == '.')
            generated[i] = '_';
    const size_t entry = sizeof kPrefix - 1 + kRandomPart;
    const long room = std::min<long>(1022L - static_cast<long>(sizeof kNoName - 1 + generated.size()),
                                     static_cast<long>(kMaxEntry - entry - (sizeof kHeaderSuffix - 1)));
    char *tail = nullptr;
    int tailLength =
        room > 0 ? dududid::unmimeGetCleanFname(name, &tail, nullptr, nullptr, 1022 - static_cast<int>(room))
                 : 0;
    std::string full = generated + (tailLength > 0 && tail ? tail : kNoName);
    free(tail);
    r->pTempFileName = strdup(full.c_str());
    if (r->eProtocol == E_ZOZU_HTTP)
        r->pHdrTempFileName = strdup((full + kHeaderSuffix).c_str());
    if (!r->pTempFileName || (r->eProtocol == E_ZOZU_HTTP && !r->pHdrTempFileName)) {
        RVSendLog(EVNT_SYS_NOMEMORY, "VapiNewTempFileName(): %s", "memory allocation error");
        ScanEvent(EVENT_SYS_NOMEMORY, Reason_OutOfMemory, "VapiNewTempFileName").Raise();
        free(r->pTempFileName);
        free(r->pHdrTempFileName);
        r->pTempFileName = r->pHdrTempFileName = nullptr;
        return -1;
    }
    r->strlenTempFileName = static_cast<int>(full.size());
    if (r->eProtocol == E_ZOZU_HTTP)
        r->contentPreambleSize = 0;
    return 0;
}

int VapiOpenTempFile(VAPI_INIT_INFO_T *r)
{
    static const char where[] = "VapiOpenTempFile():";
    if (!r || !r->pTempFileName)
        return -1;
    if (r->fStreamingMode) {
        r->ScanBuf->open(r->pTempFileName, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary,
                         0600);
        if (r->ScanBuf->fail()) {
            RVSendLog(EVNT_CI_ERROR,
                      "%s Error: Unable to open streaming scan temp file! (Stream error %d, errno %d)", where,
                      static_cast<int>(r->ScanBuf->rdstate()), errno);
            ScanEvent(EVENT_CI_ERROR, Reason_OpenError, "VapiOpenTempFile")
                .Set(EPROP_FILENAME, r->pTempFileName)
                .Raise();
            free(r->pTempFileName);
            r->pTempFileName = nullptr;
            return -1;
        }
        return 0;
    }
    for (int tries = 0;; ++tries) {
        r->tempFileFd = create_new(r->pTempFileName);
        if (r->tempFileFd >= 0)
            break;
        const int err = errno;
        if ((err == EEXIST || err == ELOOP) && tries < kNameTries) {
            RVSendLog(EVNT_CI_ERROR, "%s Error: temp file exists - using a new name instead of %s", where,
                      r->pTempFileName);
            ScanEvent(EVENT_CI_ERROR, Reason_Duplicate, "VapiOpenTempFile")
                .Set(EPROP_FILENAME, r->pTempFileName)
                .Raise();
            if (VapiNewTempFileName(r, r->fileName ? r->fileName : "") != 0)
                return -1;
            continue;
        }
        RVSendLog(EVNT_CI_ERROR, "%s Error: Unable to open scanning temp file %s - %s", where,
                  r->pTempFileName, strerror(err));
        ScanEvent(EVENT_CI_ERROR, Reason_OpenError, "VapiOpenTempFile")
            .Set(EPROP_FILENAME, r->pTempFileName)
            .Raise();
        free(r->pTempFileName);
        r->pTempFileName = nullptr;
        return -1;
    }
    if (r->eProtocol == E_ZOZU_HTTP && r->pHdrTempFileName) {
        r->hdrTempFileFd = create_new(r->pHdrTempFileName);
        if (r->hdrTempFileFd < 0) {
            RVSendLog(EVNT_CI_ERROR, "%s Error: Unable to open http header temp file!", where);
            ScanEvent(EVENT_CI_ERROR, Reason_OpenError, "VapiOpenTempFile")
                .Set(EPROP_FILENAME, r->pHdrTempFileName)
                .Raise();
            free(r->pHdrTempFileName);
            r->pHdrTempFileName = nullptr;
            return -1;
        }
    }
    return 0;
}

void VapiKillTempFile(VAPI_INIT_INFO_T *r)
{
    if (!r)
        return;
    // In streaming mode the content buffer owns its spill file and reuses it.
    if (r->fStreamingMode && r->ScanBuf)
        r->ScanBuf->close();
    remove_file(r->tempFileFd, r->pTempFileName, "Error: Unable to remove temp file %s - %s");
    remove_file(r->hdrTempFileFd, r->pHdrTempFileName, "Error: Unable to remove header temp file %s - %s");
    r->strlenTempFileName = 0;
    r->contentPreambleSize = 0;
}

}  // namespace zozu
