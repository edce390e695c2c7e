/* engine - the entry points of libquenda: AVInitialise, AVScanObject,
 * AVClose.
 *
 * AVInitialise loads every signature database that libclamav reads from the
 * DAT directory and compiles one engine; an empty or unreadable directory is
 * a driver failure, never an engine that finds nothing.  AVScanObject checks
 * every record's structure_size against our layout before it touches
 * anything, then scans the object that the list names: a file, the files
 * of a wildcard, or content served by the caller through deferred I/O.
 * The signature set's "scan.dat", when there is one, stays open as long as
 * the engine.
 * libclamav's own mail parsing is on only for an object whose list carries
 * the MIME-scan tag (AVP_SCANMIME): a caller that hands over a whole
 * message asks for it; callers that decompose mail themselves do not.
 * libclamav makes and removes a directory of its own for every scan; unless
 * TMPDIR names a place for them, they go into a private directory of the
 * user (0700, "quenda-<uid>", kept for every later engine) on the memory
 * file system /dev/shm when there is one, where that costs microseconds
 * rather than a disk file system's inode allocation and journal, which made
 * up most of the time of a scan of a small object.  A directory of that
 * name that is not ours alone is not used. */
#include <dirent.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "engine_internal.h"

namespace quenda {
namespace {

constexpr size_t kMaxText = 4096;  // longest text parameter we accept
constexpr AV_WORD kMaxParameters = 256;

/* quiet_messages - keep libclamav's messages off the callers' descriptors:
 * every failure that matters comes back as an engine result, and a scan that
 * the caller stops would otherwise print a read error. */
void quiet_messages(enum cl_msg, const char *, const char *, void *) {}

std::once_flag g_initOnce;
cl_error_t g_initResult = CL_EARG;

/* library_init - initialise libclamav once per process. */
bool library_init()
{
    std::call_once(g_initOnce, [] {
        cl_set_clcb_msg(quiet_messages);
        g_initResult = cl_init(CL_INIT_DEFAULT);
    });
    return g_initResult == CL_SUCCESS;
}

/* text_value - a text parameter: at most size bytes, up to the first NUL. */
bool text_value(const AV_SINGLEPARAMETER &p, std::string &out)
{
    if (!p.attributes || p.attributes_size > kMaxText)
        return false;
    const char *s = static_cast<const char *>(p.attributes);
    out.assign(s, strnlen(s, p.attributes_size));
    return true;
}

/* on_virus_found - collect every match of the object being scanned. */
void on_virus_found(int, const char *virname, void *context)
{
    auto *scan = static_cast<Scan *>(context);
    if (!scan || !virname)
        return;
    std::string name(virname);
    if (std::find(scan->found.begin(), scan->found.end(), name) == scan->found.end())
        scan->found.push_back(std::move(name));
}

/* on_pre_scan - every inner object is a chance for the caller to stop us. */
cl_error_t on_pre_scan(int, const char *, void *context)
{
    auto *scan = static_cast<Scan *>(context);
    if (scan && scan->poll())
        return CL_VIRUS;  // ends the scan at once; stopped overrides the verdict
    return CL_CLEAN;
}

/* fat_date - a time as an MS-DOS date word. */
AV_WORD fat_date(time_t when)
{
    struct tm tm {};
    if (when <= 0 || !localtime_r(&when, &tm) || tm.tm_year < 80)
        return 0;
    return static_cast<AV_WORD>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

/* newest_mtime - the time of the newest regular file of a directory. */
time_t newest_mtime(const std::string &dir)
{
    time_t newest = 0;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    while (struct dirent *e = readdir(d)) {
        struct stat st {};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            newest = std::max(newest, st.st_mtime);
    }
    closedir(d);
    return newest;
}

/* copy_text - a bounded, terminated copy into a fixed field. */
template <size_t N>
void copy_text(char (&field)[N], const std::string &text)
{
    size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

/* fill_init_result - describe the engine and its signature set. */
void fill_init_result(const Engine &e, const std::string &datDir, AV_INITRESULT *r)
{
    const AV_WORD size = r->structure_size;
    std::memset(r, 0, sizeof *r);
    r->structure_size = size;
    r->engine_handle = const_cast<Engine *>(&e);
    r->nviruses = static_cast<AV_WORD>(std::min<unsigned>(e.signatures, 0xffff));
    r->dwnviruses = e.signatures;
    r->internal_revision = (1u << 16) | cl_retflevel();
    r->signature = kEngineMagic;
    int err = 0;
    r->jox_ver = static_cast<AV_DWORD>(cl_engine_get_num(e.cl, CL_ENGINE_DB_VERSION, &err));
    time_t dbTime = static_cast<time_t>(cl_engine_get_num(e.cl, CL_ENGINE_DB_TIME, &err));
    if (dbTime <= 0)
        dbTime = newest_mtime(datDir);
    AV_DRIVERSTATUS &d = r->driver_status[0];
    d.structure_size = sizeof(AV_DRIVERSTATUS);
    copy_text(d.driver_name, datDir);
    d.driver_date = fat_date(dbTime);
    d.nviruses = r->nviruses;
    copy_text(r->jox_engine_ver, std::string("Quenda 1.0/clamav ") + cl_retver());
}

/* scratch_dir - the user's private directory for libclamav's per-scan
 * directories on the memory file system; empty when TMPDIR names a place
 * (libclamav then uses it), when there is no memory file system, or when
 * the name is taken by anything but a directory of ours that only we can
 * enter. */
std::string scratch_dir()
{
    const char *chosen = getenv("TMPDIR");
    if (chosen && *chosen)
        return "";
    struct statfs fs {};
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        return "";
    std::string dir = "/dev/shm/quenda-" + std::to_string(geteuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return "";
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0)
        return "";
    return dir;
}

}  // namespace

Engine::~Engine()
{
    if (cl)
        cl_engine_free(cl);
    if (dataFd >= 0)
        ::close(dataFd);
}

AV_ERROR parse_parameters(const AV_PARAMETERS *list, Request &out)
{
    if (!list || list->structure_size != sizeof(AV_PARAMETERS) || list->nparameters > kMaxParameters)
        return AVE_BADPARAMETER;
    if (list->nparameters && !list->parameters)
        return AVE_BADPARAMETER;
    for (AV_WORD i = 0; i < list->nparameters; ++i) {
        const AV_SINGLEPARAMETER &p = list->parameters[i];
        if (p.structure_size != sizeof(AV_SINGLEPARAMETER))
            return AVE_BADPARAMETER;
        switch (p.parameter_code) {
        case AVP_SCANFILES:
            out.scanFiles = true;
            break;
        case AVP_SCANOBJECT:
            out.scanObject = true;
            break;
        case AVP_CALLBACKFN:
            out.callback = reinterpret_cast<AV_CALLBACK>(p.attributes);
            break;
        case AVP_CALLBACKCONTEXT:
            out.user = p.attributes;
            out.haveUser = true;
            break;
        case AVP_VIRUSDATADIR:
            if (!text_value(p, out.datDir))
                return AVE_BADPARAMETER;
            out.haveDatDir = true;
            break;
        case AVP_OBJECTNAME:
            if (!text_value(p, out.name))
                return AVE_BADPARAMETER;
            out.haveName = true;
            break;
        case AVP_OBJECTHANDLE:
            out.ioHandle = p.attributes;
            out.haveIo = true;
            break;
        case AVP_REPAIR:
            out.repair = true;
            break;
        case AVP_CHECKNAME:
            out.checkName = true;
            break;
        case AVP_HEURISTICS_PROGRAM:
            out.heurProgram = true;
            break;
        case AVP_HEURISTICS_MACRO:
            out.heurMacro = true;
            break;
        case AVP_SCANARCHIVES:
            out.archives = true;
            break;
        case AVP_SCANPACKED:
            out.packed = true;
            break;
        case AVP_SCANALLFILES:
            out.allFiles = true;
            break;
        case AVP_SCANMIME:
            out.scanMime = true;
            break;
        case AVP_EXTRAEXTENSIONS:
            // Extensions only ever widen what is scanned, and we scan by
            // content whatever the name says; the list is checked, not used.
            if (!p.attributes)
                return AVE_BADPARAMETER;
            break;
        default:
            break;  // AVP_NOTIFYOBJECTS and later tags
        }
    }
    return AVE_SUCCESS;
}

}  // namespace quenda

using quenda::Engine;
using quenda::Request;

extern "C" AV_ERROR AVInitialise(AV_PARAMETERS *init, AV_INITRESULT *result)
{
    if (!result || result->structure_size != sizeof(AV_INITRESULT))
        return AVE_BADPARAMETER;
    Request req;
    if (quenda::parse_parameters(init, req) != AVE_SUCCESS || !req.haveDatDir || req.datDir.empty())
        return AVE_BADPARAMETER;
    if (!quenda::library_init())
        return AVE_LOADFAILURE;
    struct stat st {};
    if (stat(req.datDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return AVE_DRIVERFAILURE;
    std::unique_ptr<Engine> e(new (std::nothrow) Engine);
    if (!e || !(e->cl = cl_engine_new()))
        return AVE_OUTOFMEMORY;
    e->callback = req.callback;
    e->user = req.user;
    if (cl_load(req.datDir.c_str(), e->cl, &e->signatures, CL_DB_STDOPT) != CL_SUCCESS || e->signatures == 0)
        return AVE_DRIVERFAILURE;
    // libclamav's clean-file cache is keyed on the content alone, but our
    // callers scan with different options (an archive left closed under one
    // scan level must still be opened under another): no cache.
    cl_engine_set_num(e->cl, CL_ENGINE_DISABLE_CACHE, 1);
    const std::string scratch = quenda::scratch_dir();
    if (!scratch.empty() && cl_engine_set_str(e->cl, CL_ENGINE_TMPDIR, scratch.c_str()) != CL_SUCCESS)
        return AVE_OUTOFMEMORY;
    cl_engine_set_clcb_virus_found(e->cl, quenda::on_virus_found);
    cl_engine_set_clcb_pre_scan(e->cl, quenda::on_pre_scan);
    cl_error_t rc = cl_engine_compile(e->cl);
    if (rc == CL_EMEM)
        return AVE_OUTOFMEMORY;
    if (rc != CL_SUCCESS)
        return AVE_DRIVERFAILURE;
    // The engine holds the signature set's "scan.dat" open for its life,
    // when the set has one: a daemon that forks after initialisation finds
    // it among its descriptors and gives each child a file of its own.
    e->dataFd = ::open((req.datDir + "/scan.dat").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    quenda::fill_init_result(*e, req.datDir, result);
    e.release();
    return AVE_SUCCESS;
}

extern "C" AV_ERROR AVScanObject(HENGINE handle, AV_PARAMETERS *list, AV_SCANRESULT *result)
{
    auto *engine = static_cast<Engine *>(handle);
    if (!engine || engine->magic != quenda::kEngineMagic || !result ||
        result->structure_size != sizeof(AV_SCANRESULT))
        return AVE_BADPARAMETER;
    Request req;
    if (quenda::parse_parameters(list, req) != AVE_SUCCESS)
        return AVE_BADPARAMETER;
    if (!req.callback)
        req.callback = engine->callback;
    if (!req.haveUser)
        req.user = engine->user;
    std::memset(reinterpret_cast<char *>(result) + 2, 0, sizeof *result - 2);

    if (req.checkName) {
        // Names never decide whether content is scanned: whatever a client
        // calls its file, the engine looks at the bytes.
        return (req.haveName || req.haveIo) ? AVE_SUCCESS : AVE_BADPARAMETER;
    }
    quenda::Scan scan(*engine, req, *result);
    AV_ERROR rc;
    if (req.haveIo) {
        std::string name;
        AV_ERROR err = AVE_SUCCESS;
        auto source = quenda::make_io_source(scan, name, &err);
        rc = source ? quenda::scan_source(scan, *source, name) : err;
    } else if (req.haveName && req.scanFiles) {
        rc = quenda::scan_wildcard(scan, req.name);
    } else if (req.haveName && !req.name.empty()) {
        rc = quenda::scan_path(scan, req.name);
    } else {
        return AVE_BADPARAMETER;
    }
    result->data_scanned = static_cast<AV_DWORD>((scan.bytesScanned + 1023) / 1024);
    return rc;
}

extern "C" AV_ERROR AVClose(HENGINE handle)
{
    auto *engine = static_cast<Engine *>(handle);
    if (!engine || engine->magic != quenda::kEngineMagic)
        return AVE_BADPARAMETER;
    engine->magic = 0;
    delete engine;
    return AVE_SUCCESS;
}
