/* engine_internal - what the engine's modules share: the engine object, a
 * parsed parameter list, one scan in progress and the sources it reads.
 *
 * An Engine is created by AVInitialise and owns one compiled libclamav
 * engine; scans never change it, so any number of threads may scan with one
 * Engine at once.  A Scan lives for one AVScanObject call on the caller's
 * thread and holds everything that call learns. */
#ifndef QUENDA_ENGINE_INTERNAL_H
#define QUENDA_ENGINE_INTERNAL_H

#include <clamav.h>

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "quenda_api.h"

namespace quenda {

/* Test markers of the project's own signature set.  The repairable marker is
 * the only thing the engine knows how to repair: it overwrites each
 * occurrence with a text of the same length. */
inline constexpr char kRepairableMarker[] = "QUENDA-TEST-REPAIRABLE-MARKER-V1";
inline constexpr char kRepairedText[] = "QUENDA-TEST-MARKER-WAS-REPAIRED!";
static_assert(sizeof(kRepairableMarker) == sizeof(kRepairedText), "repair keeps the size");
inline constexpr char kRepairableName[] = "Quenda.Test.Repairable";
inline constexpr char kLockedName[] = "Quenda.Test.Locked";

inline constexpr uint32_t kEngineMagic = 0x514e4441u;  // 'QNDA'

struct Engine {
    uint32_t magic = kEngineMagic;
    cl_engine *cl = nullptr;
    unsigned signatures = 0;
    AV_CALLBACK callback = nullptr;  // defaults from the init list
    void *user = nullptr;
    int dataFd = -1;  // the DAT directory's "scan.dat", held open while the engine lives
    Engine() = default;
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    ~Engine();
};

/* Request - one parameter list, parsed and checked. */
struct Request {
    AV_CALLBACK callback = nullptr;
    void *user = nullptr;
    bool haveUser = false;
    std::string datDir;
    bool haveDatDir = false;
    std::string name;
    bool haveName = false;
    void *ioHandle = nullptr;
    bool haveIo = false;
    bool scanObject = false, scanFiles = false, checkName = false, repair = false;
    bool archives = false, packed = false, allFiles = false;
    bool heurProgram = false, heurMacro = false;
    // The caller hands over a whole mail message (AVP_SCANMIME): decode it
    // and scan its parts.  Off otherwise, so that callers that decompose
    // mail themselves get only their own parts scanned.
    bool scanMime = false;
};

/* parse_parameters - check the records and collect the tags; AVE_SUCCESS or
 * AVE_BADPARAMETER. */
AV_ERROR parse_parameters(const AV_PARAMETERS *list, Request &out);

/* Source - the bytes of one object, wherever they are. */
class Source {
public:
    virtual ~Source() = default;
    /* size - the object's size in bytes. */
    virtual uint64_t size() const = 0;
    /* read_at - up to n bytes at offset; the count, 0 at the end, -1 on error. */
    virtual ssize_t read_at(void *buffer, size_t n, uint64_t offset) = 0;
    /* write_at - replace n bytes at offset; false on error. */
    virtual bool write_at(uint64_t offset, const void *data, size_t n) = 0;
};

/* Scan - one AVScanObject call. */
struct Scan {
    const Engine &engine;
    const Request &request;
    AV_SCANNERHANDLE handle;
    AV_SCANRESULT &result;
    bool stopped = false;            // the caller asked to stop
    bool ioFailed = false;           // a deferred I/O request or a read failed
    std::vector<std::string> found;  // detections of the object being scanned
    uint64_t bytesScanned = 0;

    Scan(const Engine &e, const Request &r, AV_SCANRESULT &res);
    Scan(const Scan &) = delete;
    Scan &operator=(const Scan &) = delete;

    /* say - send one message to the caller's callback; 0 without one. */
    AV_LIBRET say(AV_WORD message, uintptr_t data);
    /* poll - tick the caller and ask whether to stop; true to stop. */
    bool poll();
};

/* scan_source - scan one object and account for it in the result; returns
 * AVE_SUCCESS, AVE_USERTERMINATED, AVE_READERROR, AVE_OUTOFMEMORY or
 * AVE_CRITICALERROR. */
AV_ERROR scan_source(Scan &scan, Source &source, const std::string &objectName);

/* make_io_source - the object served through deferred I/O requests; sets
 * *error and returns null when it cannot be opened. */
std::unique_ptr<Source> make_io_source(Scan &scan, std::string &objectName, AV_ERROR *error);

/* scan_path - scan one file (file mode); AVE_INVALIDSCANOBJECT when it is
 * not a regular file that can be opened. */
AV_ERROR scan_path(Scan &scan, const std::string &path);

/* scan_wildcard - scan every regular file that "dir/pattern" matches, and
 * everything below the matching directories. */
AV_ERROR scan_wildcard(Scan &scan, const std::string &pattern);

}  // namespace quenda

#endif
