/* scan - one object through libclamav, and what the engine makes of it.
 *
 * Every object is read from a Source: the caller's deferred I/O requests for
 * streamed content, pread on a descriptor for files; small objects in one
 * read before the scan, larger ones through a libclamav map whose reads come
 * back to the Source.  Each read ticks the caller (AVM_SLICE) and asks
 * whether to stop (AVM_QUERYQUITSCANNING), so a long scan never runs without
 * the caller's say.  libclamav runs in all-match mode so that the engine
 * knows every finding before it decides: an object is repaired only when the
 * repairable test marker is all that was found, only with the caller's
 * consent to each marker's repair, and only when a scan of the repaired
 * bytes finds nothing; else it counts as infected.  The locked test marker stands for an object the engine
 * could not open and counts as locked. */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "engine_internal.h"

namespace quenda {
namespace {

constexpr size_t kSearchChunk = 64u * 1024;
// Objects up to this size are scanned from a copy in memory (see run_clamav);
// it bounds the copy that each concurrent scan holds.
constexpr uint64_t kWholeReadMax = 4u << 20;

bool starts_with(const std::string &s, const char *prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

/* is_test_name - detections of test files rather than of viruses. */
bool is_test_name(const std::string &name)
{
    return starts_with(name, "Quenda.Test.") || name.find("EICAR") != std::string::npos;
}

/* WholeBuffer - the copy that objects up to kWholeReadMax are scanned
 * from.  Each thread keeps its largest one for its next scan: memory the
 * process has just been given costs a page fault per page on first touch,
 * and a caller's thread scans one object after another.  A scan takes the
 * buffer out of its thread's slot while it uses it, so a nested scan gets
 * a buffer of its own. */
struct WholeBuffer {
    std::unique_ptr<char[]> data;
    size_t size = 0;
};
thread_local WholeBuffer t_whole;

/* take_whole - a buffer of at least size bytes, or an empty one when
 * memory runs out. */
WholeBuffer take_whole(size_t size)
{
    WholeBuffer b = std::move(t_whole);
    t_whole.size = 0;
    if (b.size < size) {
        b.data.reset(new (std::nothrow) char[size]);
        b.size = b.data ? size : 0;
    }
    return b;
}

/* give_back - keep the larger of two buffers for the thread's next scan. */
void give_back(WholeBuffer b)
{
    if (b.size > t_whole.size)
        t_whole = std::move(b);
}

/* MapContext - what libclamav's reads need: the scan and the source. */
struct MapContext {
    Scan *scan;
    Source *source;
};

// libclamav takes a handle map's handle for a file descriptor in places
// and seeks it, so a pointer would be seen as the descriptor of its low 32
// bits: a real descriptor of ours could be rewound.  The handle it gets is
// therefore one whose low bits read as -1, and the read callback finds its
// scan through this thread's current map instead (scans run on one thread).
thread_local MapContext *t_current_map = nullptr;
void *const kMapHandle = reinterpret_cast<void *>(static_cast<uintptr_t>(UINT32_MAX));

/* map_read - libclamav's read callback over a Source. */
off_t map_read(void *, void *buffer, size_t count, off_t offset)
{
    MapContext *ctx = t_current_map;
    if (!ctx)
        return -1;
    if (ctx->scan->stopped || ctx->scan->poll())
        return -1;
    ssize_t n = ctx->source->read_at(buffer, count, static_cast<uint64_t>(offset));
    if (n < 0)
        ctx->scan->ioFailed = true;
    return n;
}

/* scan_options - the libclamav options that the scan list asks for. */
cl_scan_options scan_options(const Request &r)
{
    cl_scan_options o{};
    o.general = CL_SCAN_GENERAL_ALLMATCHES;
    o.parse = ~0u;
    if (!r.scanMime)
        o.parse &= ~static_cast<unsigned>(CL_SCAN_PARSE_MAIL);
    if (!r.archives && !r.allFiles)
        o.parse &= ~static_cast<unsigned>(CL_SCAN_PARSE_ARCHIVE);
    if (!r.packed && !r.allFiles)
        o.parse &= ~static_cast<unsigned>(CL_SCAN_PARSE_PE | CL_SCAN_PARSE_ELF);
    if (r.heurProgram) {
        o.general |= CL_SCAN_GENERAL_HEURISTICS;
        o.heuristic |= CL_SCAN_HEURISTIC_BROKEN;
    }
    if (r.heurMacro) {
        o.general |= CL_SCAN_GENERAL_HEURISTICS;
        o.heuristic |= CL_SCAN_HEURISTIC_MACROS;
    }
    return o;
}

/* read_whole - the whole source into memory, with the same tick and stop
 * question before the read as a map read; CL_SUCCESS or why not. */
cl_error_t read_whole(Scan &scan, Source &source, char *buffer, size_t size)
{
    if (scan.stopped || scan.poll())
        return CL_EREAD;
    ssize_t n = source.read_at(buffer, size, 0);
    if (n < 0) {
        scan.ioFailed = true;
        return CL_EREAD;
    }
    return static_cast<size_t>(n) == size ? CL_SUCCESS : CL_EREAD;  // short, as a map read would fail
}

/* run_clamav - one pass of libclamav over the source; fills scan.found.
 *
 * Objects up to kWholeReadMax are read in one go and scanned from memory: a
 * handle map reserves an anonymous mapping per object, faults its pages in
 * and unmaps it, and libclamav takes its handle for a descriptor, which for
 * small objects costs more than the scan.  Above all, libclamav pages every
 * handle map in under one lock of the whole process, held across our read
 * callback, so concurrent scans through handle maps take turns: scans from
 * memory run side by side on every core.  Larger objects page in through
 * the handle as libclamav needs them, with aging, so that memory stays
 * bounded whatever their size. */
cl_error_t run_clamav(Scan &scan, Source &source, const std::string &name)
{
    scan.found.clear();
    const uint64_t size = source.size();
    if (size == 0)
        return CL_CLEAN;
    MapContext ctx{&scan, &source};
    WholeBuffer whole;
    struct GiveBack {
        WholeBuffer &b;
        ~GiveBack() { give_back(std::move(b)); }
    } giveBack{whole};
    cl_fmap_t *map;
    if (size <= kWholeReadMax) {
        whole = take_whole(static_cast<size_t>(size));
        if (!whole.data)
            return CL_EMEM;
        cl_error_t rc = read_whole(scan, source, whole.data.get(), static_cast<size_t>(size));
        if (rc != CL_SUCCESS) {
            scan.bytesScanned += size;  // as a map whose read failed
            return rc;
        }
        map = cl_fmap_open_memory(whole.data.get(), static_cast<size_t>(size));
    } else {
        map = cl_fmap_open_handle(kMapHandle, 0, size, map_read, 1);
    }
    if (!map)
        return CL_EMEM;
    cl_scan_options opts = scan_options(scan.request);
    const char *virname = nullptr;
    unsigned long scanned = 0;
    MapContext *outer = t_current_map;
    t_current_map = &ctx;
    cl_error_t rc = cl_scanmap_callback(map, name.empty() ? nullptr : name.c_str(), &virname, &scanned,
                                        scan.engine.cl, &opts, &scan);
    t_current_map = outer;
    cl_fmap_close(map);
    scan.bytesScanned += size;
    if (rc == CL_VIRUS && scan.found.empty() && virname && !scan.stopped)
        scan.found.emplace_back(virname);
    return rc;
}

/* report_infection - tell the caller about one finding. */
AV_LIBRET report_infection(Scan &scan, AV_WORD message, const std::string &name, AV_WORD action,
                           bool repairable)
{
    AV_INFECTION inf{};
    inf.structure_size = sizeof inf;
    inf.virus_type = is_test_name(name) ? 2 : 1;
    inf.action_taken = action;
    // libclamav marks names from unsigned databases (ours) with this suffix;
    // it says where a signature came from, not what was found.
    static const std::string unofficial = ".UNOFFICIAL";
    std::string shown = name;
    if (shown.size() > unofficial.size() &&
        shown.compare(shown.size() - unofficial.size(), unofficial.size(), unofficial) == 0)
        shown.resize(shown.size() - unofficial.size());
    size_t n = std::min(shown.size(), sizeof inf.virus_name - 1);
    std::memcpy(inf.virus_name, shown.data(), n);
    inf.bRepairable = repairable ? 1 : 0;
    return scan.say(message, reinterpret_cast<uintptr_t>(&inf));
}

/* find_markers - the offsets of every repairable marker in the source. */
bool find_markers(Scan &scan, Source &source, std::vector<uint64_t> &offsets)
{
    const size_t m = sizeof kRepairableMarker - 1;
    std::vector<char> buf(kSearchChunk + m);
    uint64_t base = 0;  // offset of buf[0]
    size_t have = 0;
    const uint64_t size = source.size();
    while (base + have < size) {
        if (scan.poll())
            return false;
        ssize_t n = source.read_at(buf.data() + have, kSearchChunk, base + have);
        if (n < 0) {
            scan.ioFailed = true;
            return false;
        }
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
        const char *p = buf.data(), *end = buf.data() + have;
        while ((p = static_cast<const char *>(memmem(p, end - p, kRepairableMarker, m)))) {
            offsets.push_back(base + (p - buf.data()));
            p += m;
        }
        // Keep the last m-1 bytes so that a marker across two reads is found.
        size_t keep = std::min(have, m - 1);
        std::memmove(buf.data(), buf.data() + have - keep, keep);
        base += have - keep;
        have = keep;
    }
    return true;
}

/* try_repair - overwrite the markers and check the result; true when the
 * object is clean afterwards. */
bool try_repair(Scan &scan, Source &source, const std::string &name)
{
    std::vector<uint64_t> offsets;
    if (!find_markers(scan, source, offsets) || offsets.empty())
        return false;  // e.g. the marker sits inside an archive
    // Every marker is a repair of its own and needs the caller's consent;
    // one refusal leaves the object as it was.
    for (size_t i = 0; i < offsets.size(); ++i)
        if (scan.say(AVM_QUERYDENYREPAIR, 0) != 0)
            return false;
    for (uint64_t off : offsets)
        if (!source.write_at(off, kRepairedText, sizeof kRepairedText - 1))
            return false;
    cl_error_t rc = run_clamav(scan, source, name);
    if (scan.stopped || (rc != CL_CLEAN && rc != CL_VIRUS))
        return false;
    for (const auto &f : scan.found)
        if (!starts_with(f, kLockedName))
            return false;
    return true;
}

/* map_error - a libclamav failure as an engine result. */
AV_ERROR map_error(const Scan &scan, cl_error_t rc)
{
    if (scan.stopped)
        return AVE_USERTERMINATED;
    if (scan.ioFailed)
        return AVE_READERROR;
    switch (rc) {
    case CL_EMEM:
        return AVE_OUTOFMEMORY;
    case CL_EOPEN:
    case CL_EREAD:
    case CL_ESEEK:
    case CL_EMAP:
    case CL_ESTAT:
        return AVE_READERROR;
    default:
        return AVE_CRITICALERROR;
    }
}

}  // namespace

Scan::Scan(const Engine &e, const Request &r, AV_SCANRESULT &res)
    : engine(e), request(r), handle{const_cast<Engine *>(&e), r.user}, result(res)
{}

AV_LIBRET Scan::say(AV_WORD message, uintptr_t data)
{
    return request.callback ? request.callback(&handle, message, 0, data) : 0;
}

bool Scan::poll()
{
    if (stopped)
        return true;
    if (say(AVM_SLICE, 0) != 0 || say(AVM_QUERYQUITSCANNING, 0) != 0)
        stopped = true;
    return stopped;
}

AV_ERROR scan_source(Scan &scan, Source &source, const std::string &objectName)
{
    scan.say(AVM_OBJECTNAME, reinterpret_cast<uintptr_t>(objectName.c_str()));
    if (scan.say(AVM_QUERYTERMINATE, 0) != 0)
        scan.stopped = true;
    if (scan.stopped)
        return AVE_USERTERMINATED;
    cl_error_t rc = run_clamav(scan, source, objectName);
    if (scan.stopped || scan.ioFailed || (rc != CL_CLEAN && rc != CL_VIRUS))
        return map_error(scan, rc);

    std::vector<std::string> infectious;
    bool repairable = false, locked = false;
    for (const auto &f : scan.found) {
        if (starts_with(f, kLockedName))
            locked = true;
        else if (starts_with(f, kRepairableName))
            repairable = true;
        else
            infectious.push_back(f);
    }
    const std::vector<std::string> findings = scan.found;
    AV_SCANRESULT &r = scan.result;
    if (locked) {
        ++r.nobjects_locked;
        scan.say(AVM_OBJECTNOTSCANNED, reinterpret_cast<uintptr_t>(objectName.c_str()));
    }
    if (!infectious.empty()) {
        for (const auto &f : findings)
            if (!starts_with(f, kLockedName))
                report_infection(scan, AVM_OBJECTINFECTED, f, AV_ACTION_NONE, false);
        ++(is_test_name(infectious.front()) ? r.nobjects_test : r.nobjects_infected);
    } else if (repairable) {
        std::string name;
        for (const auto &f : findings)
            if (starts_with(f, kRepairableName))
                name = f;
        report_infection(scan, AVM_OBJECTINFECTED, name, AV_ACTION_NONE, true);
        bool repaired = false;
        if (scan.request.repair)
            repaired = try_repair(scan, source, objectName);
        if (scan.stopped)
            return AVE_USERTERMINATED;
        if (repaired) {
            ++r.nobjects_repaired;
            report_infection(scan, AVM_OBJECTREPAIRED, name, AV_ACTION_REPAIRED, true);
        } else {
            ++r.nobjects_infected;
        }
        if (scan.ioFailed)
            return AVE_READERROR;
    } else if (!locked) {
        ++r.nobjects_clean;
    }
    return AVE_SUCCESS;
}

}  // namespace quenda
