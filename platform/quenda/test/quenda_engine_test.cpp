// Engine tests: the entry points, the records' checks, streamed scans served
// from memory through deferred I/O, file and wildcard scans, repair and stop.
#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "quenda_api.h"

namespace fs = std::filesystem;

namespace {

// The standard EICAR antivirus test string; the tests expect it to count as a test detection only
// at offset 0.
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// Both markers are 32 bytes, so a repair can overwrite kRepairable with kRepaired in place without
// changing the object's length.
const std::string kRepairable = "QUENDA-TEST-REPAIRABLE-MARKER-V1";
const std::string kRepaired = "QUENDA-TEST-MARKER-WAS-REPAIRED!";
const std::string kLocked = "QUENDA-TEST-LOCKED-MARKER-V1";

// The data directory under the tree named by TARVENS_SOURCE_DIR, or under the current directory
// when that is unset.
std::string dat_dir()
{
    const char *src = std::getenv("TARVENS_SOURCE_DIR");
    return std::string(src ? src : ".") + "/sample/usr/local/etc/dat";
}

// Object - content served from memory the way an agent serves its buffer.
struct Object {
    std::string name = "object.bin";
    std::string bytes;
    // One read and one write position kept like a file handle's; every deferred I/O request moves
    // both together.
    uint64_t rpos = 0, wpos = 0;
    bool denyRepair = false;
    int stopAfterSlices = -1;  // answer 1 to the n-th slice
    // When set, the callback answers 1 to AVIORQ_SIZE, which IoSource::open turns into
    // AVE_USERTERMINATED.
    bool stopAtSize = false;
    int slices = 0;
    std::vector<int> messages;
    std::vector<std::string> infected, repaired, objectNames;
};

// Engine messages find the Object through the handle's user_data, and deferred I/O finds it
// through the request's io_handle. In stream() both point at the same Object, so its log and its
// content stay together.
AV_LIBRET callback(AV_SCANNERHANDLE *h, AV_WORD msg, AV_WORD, uintptr_t data)
{
    auto *o = static_cast<Object *>(h->user_data);
    // With no context, as during suite setup, every message is answered 0.
    if (!o)
        return 0;
    o->messages.push_back(msg);
    switch (msg) {
    case AVM_SLICE:
        ++o->slices;
        // A limit of 0 answers 1 to the first slice; the default -1 never stops.
        return o->stopAfterSlices >= 0 && o->slices > o->stopAfterSlices;
    case AVM_QUERYDENYREPAIR:
        return o->denyRepair;
    case AVM_OBJECTNAME:
        o->objectNames.emplace_back(reinterpret_cast<const char *>(data));
        return 0;
    case AVM_OBJECTINFECTED:
        o->infected.emplace_back(reinterpret_cast<AV_INFECTION *>(data)->virus_name);
        return 0;
    case AVM_OBJECTREPAIRED: {
        auto *inf = reinterpret_cast<AV_INFECTION *>(data);
        if (inf->action_taken == AV_ACTION_REPAIRED)
            o->repaired.emplace_back(inf->virus_name);
        return 0;
    }
    case AVM_DEFERREDIO:
        break;
    default:
        return 0;
    }
    // The rest serves the object like a file, and the answers follow the shapes IoSource checks:
    // value 1 for opens and seeks, a byte count in nbytes for reads and writes.
    auto *r = reinterpret_cast<AV_IOREQUEST *>(data);
    EXPECT_EQ(r->structure_size, sizeof(AV_IOREQUEST));
    auto *obj = static_cast<Object *>(r->io_handle);
    auto &p = r->io_datapacket;
    switch (r->io_request) {
    case AVIORQ_FILENAME:
        // snprintf cuts the name to the buffer and always terminates it.
        snprintf(p.filename, AV_NAMEBUFSIZE, "%s", obj->name.c_str());
        break;
    case AVIORQ_SIZE:
        p.value = static_cast<AV_DWORD>(obj->bytes.size());
        return obj->stopAtSize;
    case AVIORQ_OPENREAD:
        obj->rpos = 0;
        p.value = 1;
        break;
    case AVIORQ_OPENWRITE:
        obj->wpos = 0;
        p.value = 1;
        break;
    case AVIORQ_CLOSE:
        obj->rpos = obj->wpos = 0;
        break;
    case AVIORQ_SEEKSTART:
        // One position serves both directions, and the reply of 1 is what IoSource::seek takes as
        // success.
        obj->rpos = obj->wpos = p.value;
        p.value = 1;
        break;
    case AVIORQ_READ: {
        // Clamped to the bytes left: with 10 bytes, rpos 8 and nbytes 5, two bytes are copied and
        // nbytes answers 2.
        uint64_t n = obj->rpos >= obj->bytes.size()
                         ? 0
                         : std::min<uint64_t>(p.rw.nbytes, obj->bytes.size() - obj->rpos);
        std::memcpy(p.rw.buffer, obj->bytes.data() + obj->rpos, n);
        obj->rpos += n;
        obj->wpos = obj->rpos;
        p.rw.nbytes = static_cast<AV_DWORD>(n);
        break;
    }
    case AVIORQ_WRITE: {
        // A write past the end extends the content, while an in-place repair leaves the length
        // unchanged.
        if (obj->wpos + p.rw.nbytes > obj->bytes.size())
            obj->bytes.resize(obj->wpos + p.rw.nbytes);
        std::memcpy(obj->bytes.data() + obj->wpos, p.rw.buffer, p.rw.nbytes);
        obj->wpos += p.rw.nbytes;
        obj->rpos = obj->wpos;
        break;
    }
    default:
        break;
    }
    return 0;
}

// stored_zip - a zip archive holding one stored (uncompressed) member.
std::string stored_zip(const std::string &name, const std::string &data)
{
    // The zip format stores multi-byte fields little-endian, low byte first.
    auto le16 = [](std::string &s, uint16_t v) {
        s += char(v & 0xff);
        s += char(v >> 8);
    };
    auto le32 = [&](std::string &s, uint32_t v) {
        le16(s, v & 0xffff);
        le16(s, v >> 16);
    };
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()));
    std::string z;
    le32(z, 0x04034b50);
    le16(z, 10);
    le16(z, 0);
    le16(z, 0);
    le16(z, 0);
    le16(z, 0);
    le32(z, crc);
    le32(z, data.size());
    le32(z, data.size());
    le16(z, name.size());
    le16(z, 0);
    z += name + data;
    uint32_t central = static_cast<uint32_t>(z.size());
    le32(z, 0x02014b50);
    le16(z, 20);
    le16(z, 10);
    le16(z, 0);
    le16(z, 0);
    le16(z, 0);
    le16(z, 0);
    le32(z, crc);
    le32(z, data.size());
    le32(z, data.size());
    le16(z, name.size());
    le16(z, 0);
    le16(z, 0);
    le16(z, 0);
    le16(z, 0);
    le32(z, 0);
    le32(z, 0);
    z += name;
    // The central entry is 46 bytes plus the name.
    uint32_t centralSize = static_cast<uint32_t>(z.size()) - central;
    le32(z, 0x06054b50);
    le16(z, 0);
    le16(z, 0);
    // One entry on this disk and one in total.
    le16(z, 1);
    le16(z, 1);
    le32(z, centralSize);
    le32(z, central);
    le16(z, 0);
    return z;
}

// Params - a parameter list under construction.
struct Params {
    // list.parameters points into slots' storage, so nothing may be added after get() without
    // calling get() again.
    std::vector<AV_SINGLEPARAMETER> slots;
    AV_PARAMETERS list{};
    // Only the pointer is kept, so value must outlive the call that uses the list, as dir does in
    // SetUpTestSuite.
    Params &add(AV_WORD tag, const void *value = nullptr, AV_DWORD size = 0)
    {
        AV_SINGLEPARAMETER p{};
        p.structure_size = sizeof p;
        p.parameter_code = tag;
        p.attributes_size = size;
        p.attributes = const_cast<void *>(value);
        slots.push_back(p);
        return *this;
    }
    AV_PARAMETERS *get()
    {
        list.structure_size = sizeof list;
        list.nparameters = static_cast<AV_WORD>(slots.size());
        list.parameters = slots.data();
        return &list;
    }
};

// One engine serves every test in the suite and is made once. Each scan helper clears result
// before the call.
class QuendaEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Params p;
        std::string dir = dat_dir();
        p.add(AVP_CALLBACKFN, reinterpret_cast<void *>(&callback), sizeof(void *))
            .add(AVP_VIRUSDATADIR, dir.c_str(), static_cast<AV_DWORD>(dir.size()));
        static AV_INITRESULT init;
        std::memset(&init, 0, sizeof init);
        init.structure_size = sizeof init;
        ASSERT_EQ(AVInitialise(p.get(), &init), AVE_SUCCESS);
        engine_ = init.engine_handle;
        // The engine must report at least four signatures, a dated driver named after the data
        // directory, and a version string beginning with Quenda.
        EXPECT_GE(init.dwnviruses, 4u);
        EXPECT_NE(init.driver_status[0].driver_date, 0);
        EXPECT_EQ(std::string(init.driver_status[0].driver_name), dir);
        EXPECT_EQ(std::string(init.jox_engine_ver).rfind("Quenda", 0), 0u);
    }
    static void TearDownTestSuite() { EXPECT_EQ(AVClose(engine_), AVE_SUCCESS); }

    // stream - a streamed scan of obj with the given extra tags.
    AV_ERROR stream(Object &obj, std::vector<AV_WORD> extra = {AVP_SCANARCHIVES, AVP_SCANPACKED})
    {
        Params p;
        p.add(AVP_CALLBACKFN, reinterpret_cast<void *>(&callback), sizeof(void *))
            .add(AVP_CALLBACKCONTEXT, &obj, sizeof(void *))
            .add(AVP_SCANOBJECT)
            .add(AVP_OBJECTHANDLE, &obj)
            .add(AVP_NOTIFYOBJECTS);
        for (AV_WORD t : extra)
            p.add(t);
        std::memset(&result, 0, sizeof result);
        result.structure_size = sizeof result;
        return AVScanObject(engine_, p.get(), &result);
    }
    // With no object handle, the engine reads the named file or pattern itself; ctx only gathers
    // the messages.
    AV_ERROR file_scan(Object &ctx, const std::string &name, bool wildcard, bool repair)
    {
        Params p;
        p.add(AVP_CALLBACKFN, reinterpret_cast<void *>(&callback), sizeof(void *))
            .add(AVP_CALLBACKCONTEXT, &ctx, sizeof(void *))
            .add(wildcard ? AVP_SCANFILES : AVP_SCANOBJECT)
            .add(AVP_OBJECTNAME, name.c_str(), static_cast<AV_DWORD>(name.size()));
        if (repair)
            p.add(AVP_REPAIR);
        std::memset(&result, 0, sizeof result);
        result.structure_size = sizeof result;
        return AVScanObject(engine_, p.get(), &result);
    }

    static HENGINE engine_;
    AV_SCANRESULT result{};
};
HENGINE QuendaEngine::engine_ = nullptr;

}  // namespace

// The refusals are a record one byte short, a slot of another layout, a list with no data
// directory, an empty directory, and a directory that does not exist.
TEST_F(QuendaEngine, InitialiseRefusesBadRecordsAndMissingSignatures)
{
    AV_INITRESULT init{};
    init.structure_size = sizeof init - 1;
    std::string dir = dat_dir();
    Params ok;
    ok.add(AVP_VIRUSDATADIR, dir.c_str(), static_cast<AV_DWORD>(dir.size()));
    EXPECT_EQ(AVInitialise(ok.get(), &init), AVE_BADPARAMETER);

    init.structure_size = sizeof init;
    Params badSlot;
    badSlot.add(AVP_VIRUSDATADIR, dir.c_str(), static_cast<AV_DWORD>(dir.size()));
    badSlot.slots[0].structure_size = 12;  // a 32-bit caller's layout
    EXPECT_EQ(AVInitialise(badSlot.get(), &init), AVE_BADPARAMETER);

    Params noDir;
    EXPECT_EQ(AVInitialise(noDir.get(), &init), AVE_BADPARAMETER);

    char tmpl[] = "/tmp/quenda-empty-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string empty = tmpl;
    Params emptyDir;
    emptyDir.add(AVP_VIRUSDATADIR, empty.c_str(), static_cast<AV_DWORD>(empty.size()));
    // A directory without signature data is a driver failure, not a bad parameter.
    EXPECT_EQ(AVInitialise(emptyDir.get(), &init), AVE_DRIVERFAILURE);
    rmdir(tmpl);

    std::string missing = empty + "/none";
    Params missingDir;
    missingDir.add(AVP_VIRUSDATADIR, missing.c_str(), static_cast<AV_DWORD>(missing.size()));
    EXPECT_EQ(AVInitialise(missingDir.get(), &init), AVE_DRIVERFAILURE);
}

// scan_dat_descriptors - open descriptors of this process on a "scan.dat".
static int scan_dat_descriptors()
{
    int n = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        fs::path target = fs::read_symlink(e.path(), ec);
        n += !ec && target.filename() == "scan.dat";
    }
    return n;
}

// A second engine adds exactly one descriptor on the data file, and AVClose gives it back.
TEST_F(QuendaEngine, EngineHoldsTheDataFileOpen)
{
    const int before = scan_dat_descriptors();
    EXPECT_GE(before, 1);  // the suite's engine
    std::string dir = dat_dir();
    Params p;
    p.add(AVP_VIRUSDATADIR, dir.c_str(), static_cast<AV_DWORD>(dir.size()));
    AV_INITRESULT init{};
    init.structure_size = sizeof init;
    ASSERT_EQ(AVInitialise(p.get(), &init), AVE_SUCCESS);
    EXPECT_EQ(scan_dat_descriptors(), before + 1);
    EXPECT_EQ(AVClose(init.engine_handle), AVE_SUCCESS);
    EXPECT_EQ(scan_dat_descriptors(), before);
}

// libclamav makes a directory for every scan: without TMPDIR they go into
// the user's private directory on the memory file system, which the scans
// leave empty.  The suite's engine was made without TMPDIR.
TEST_F(QuendaEngine, PerScanDirectoriesGoToAPrivateMemoryDirectory)
{
    struct statfs fs {};
    // With TMPDIR set or no tmpfs at /dev/shm, the scans' directories go elsewhere, so there is
    // nothing to check.
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC || getenv("TMPDIR"))
        GTEST_SKIP() << "no memory file system at /dev/shm, or TMPDIR is set";
    // The per-user directory is named after the effective uid and must be mode 0700 and owned by
    // that user.
    const std::string dir = "/dev/shm/quenda-" + std::to_string(geteuid());
    // The directory is shared by every process of the user (other tests'
    // daemons scan beside this one, and killed ones leave theirs behind),
    // so only entries that appeared during this scan are ours to follow:
    // another process's are gone once its scan ends, ours must be already.
    auto entries = [&] {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir, ec))
            names.insert(e.path().filename().string());
        return names;
    };
    const std::set<std::string> before = entries();
    Object infected;
    infected.bytes = kEicar;
    EXPECT_EQ(stream(infected), AVE_SUCCESS);
    EXPECT_EQ(result.nobjects_test, 1u);
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    std::set<std::string> left;
    for (const auto &name : entries())
        if (!before.count(name))
            left.insert(name);
    // Entries that other processes made vanish once their scans end. The check fails only if one
    // of the new entries is still present after 60 seconds of polling every 50 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::erase_if(left, [&](const std::string &name) { return !fs::exists(dir + "/" + name); });
    }
    EXPECT_TRUE(left.empty()) << "every scan removes its own directory (left: " << *left.begin() << ")";
}

// Refused in turn: a null engine, a result record of another size, a list record of another size,
// and a scan with no object handle or name.
TEST_F(QuendaEngine, ScanRefusesForeignLayoutsAndNullEngine)
{
    Object obj;
    Params p;
    p.add(AVP_SCANOBJECT).add(AVP_OBJECTHANDLE, &obj);
    AV_SCANRESULT r{};
    r.structure_size = 88;
    EXPECT_EQ(AVScanObject(nullptr, p.get(), &r), AVE_BADPARAMETER);
    r.structure_size = 80;
    EXPECT_EQ(AVScanObject(engine_, p.get(), &r), AVE_BADPARAMETER);
    r.structure_size = 88;
    AV_PARAMETERS *list = p.get();
    list->structure_size = 8;  // 32-bit layout
    EXPECT_EQ(AVScanObject(engine_, list, &r), AVE_BADPARAMETER);
    Params none;
    none.add(AVP_SCANOBJECT);
    EXPECT_EQ(AVScanObject(engine_, none.get(), &r), AVE_BADPARAMETER);
}

// AVP_CHECKNAME succeeds even for a name holding '?' and '='.
TEST_F(QuendaEngine, NameCheckAcceptsEveryName)
{
    Params p;
    std::string name = "setup.exe?x=1";
    p.add(AVP_SCANOBJECT)
        .add(AVP_OBJECTNAME, name.c_str(), static_cast<AV_DWORD>(name.size()))
        .add(AVP_CHECKNAME);
    AV_SCANRESULT r{};
    r.structure_size = sizeof r;
    EXPECT_EQ(AVScanObject(engine_, p.get(), &r), AVE_SUCCESS);
}

struct Verdict {
    const char *label;
    std::string content;
    // Pointer to the result field that must read exactly 1 for the case.
    AV_DWORD AV_SCANRESULT::*counter;
};

TEST_F(QuendaEngine, StreamedVerdicts)
{
    // An empty object counts as clean, the test string counts only at the start, and a repairable
    // marker without AVP_REPAIR counts as infected.
    const Verdict cases[] = {
        {"clean", std::string(100000, 'a'), &AV_SCANRESULT::nobjects_clean},
        {"empty", "", &AV_SCANRESULT::nobjects_clean},
        {"eicar", kEicar, &AV_SCANRESULT::nobjects_test},
        {"eicar with tail", kEicar + "\r\n", &AV_SCANRESULT::nobjects_test},
        {"eicar not at start", "x" + kEicar, &AV_SCANRESULT::nobjects_clean},
        {"locked", "data " + kLocked + " data", &AV_SCANRESULT::nobjects_locked},
        {"repairable without repair", "a " + kRepairable, &AV_SCANRESULT::nobjects_infected},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Object obj;
        obj.bytes = c.content;
        ASSERT_EQ(stream(obj), AVE_SUCCESS);
        EXPECT_EQ(result.*(c.counter), 1u);
        // The counters must sum to 1, so no object is counted under two verdicts.
        AV_DWORD total = result.nobjects_clean + result.nobjects_test + result.nobjects_locked +
                         result.nobjects_infected + result.nobjects_repaired;
        EXPECT_EQ(total, 1u);
        EXPECT_EQ(obj.bytes, c.content) << "a scan without repair changes nothing";
        ASSERT_FALSE(obj.objectNames.empty());
        // The first reported name is the one the callback gave for AVIORQ_FILENAME.
        EXPECT_EQ(obj.objectNames[0], "object.bin");
    }
}

// Whether archives are opened depends on the scan's own list, never on what
// an earlier scan of the same bytes with other options concluded.
TEST_F(QuendaEngine, ArchivesOpenOnlyWhenAskedAndResultsAreNotReused)
{
    const std::string zip = stored_zip("eicar.com", kEicar);
    Object closed;
    closed.bytes = zip;
    // With no extra tags the zip is not opened and counts clean; AVP_SCANARCHIVES or
    // AVP_SCANALLFILES opens it and finds the member.
    ASSERT_EQ(stream(closed, {}), AVE_SUCCESS);
    EXPECT_EQ(result.nobjects_clean, 1u);
    Object opened;
    opened.bytes = zip;
    ASSERT_EQ(stream(opened, {AVP_SCANARCHIVES}), AVE_SUCCESS);
    EXPECT_EQ(result.nobjects_test, 1u);
    Object all;
    all.bytes = zip;
    ASSERT_EQ(stream(all, {AVP_SCANALLFILES}), AVE_SUCCESS);
    EXPECT_EQ(result.nobjects_test, 1u);
}

// A whole message is decoded only when the caller sets the MIME-scan tag:
// an attachment in base64 is found then, and left alone otherwise (callers
// that decompose mail themselves scan the parts they made).
TEST_F(QuendaEngine, MailIsDecodedOnlyWithTheMimeScanTag)
{
    const std::string message =
        "From: a@example.test\r\nTo: b@example.test\r\nSubject: attached\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\nsee "
        "attachment\r\n--XX\r\nContent-Type: application/octet-stream; name=\"e.com\"\r\n"
        "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"e.com\"\r\n\r\n"
        "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNU\r\n"
        "LUZJTEUhJEgrSCo=\r\n--XX--\r\n";
    Object plain;
    plain.bytes = message;
    ASSERT_EQ(stream(plain, {AVP_SCANARCHIVES}), AVE_SUCCESS);
    EXPECT_EQ(result.nobjects_clean, 1u);
    EXPECT_EQ(result.nobjects_test, 0u);
    Object mime;
    mime.bytes = message;
    ASSERT_EQ(stream(mime, {AVP_SCANARCHIVES, AVP_SCANMIME}), AVE_SUCCESS);
    EXPECT_EQ(result.nobjects_test, 1u);
    EXPECT_EQ(mime.bytes, message) << "decoding for the scan changes nothing";
    // The tag asks for nothing beyond the decoding: a clean message stays clean.
    Object clean;
    clean.bytes = "From: a@example.test\r\nSubject: hello\r\n\r\nnothing here\r\n";
    ASSERT_EQ(stream(clean, {AVP_SCANMIME}), AVE_SUCCESS);
    EXPECT_EQ(result.nobjects_clean, 1u);
}

TEST_F(QuendaEngine, RepairOverwritesEveryMarkerWhenAllowed)
{
    Object obj;
    std::string tail(70000, 'z');
    // The second marker straddles the engine's 64 KiB search reads.
    obj.bytes = "head " + kRepairable + std::string(65536 - 20, 'y') + kRepairable + tail;
    // Both markers are replaced at the same offsets, so expect has the original length.
    std::string expect = "head " + kRepaired + std::string(65536 - 20, 'y') + kRepaired + tail;
    ASSERT_EQ(stream(obj, {AVP_SCANARCHIVES, AVP_REPAIR}), AVE_SUCCESS);
    EXPECT_EQ(result.nobjects_repaired, 1u);
    EXPECT_EQ(result.nobjects_infected, 0u);
    EXPECT_EQ(obj.bytes, expect);
    // Each marker is a repair of its own, asked for before any is made.
    EXPECT_EQ(std::count(obj.messages.begin(), obj.messages.end(), AVM_QUERYDENYREPAIR), 2);
    ASSERT_EQ(obj.repaired.size(), 1u);
    EXPECT_EQ(std::string(obj.repaired[0]).rfind("Quenda.Test.Repairab", 0), 0u);
}

TEST_F(QuendaEngine, RepairDeniedOrMixedWithVirusCountsInfected)
{
    Object denied;
    denied.bytes = kRepairable;
    denied.denyRepair = true;
    // A denied repair leaves the bytes untouched and counts the object infected.
    ASSERT_EQ(stream(denied, {AVP_REPAIR}), AVE_SUCCESS);
    EXPECT_EQ(result.nobjects_infected, 1u);
    EXPECT_EQ(denied.bytes, kRepairable);

    Object mixed;
    mixed.bytes = kEicar + kRepairable;
    // With a virus present, AVP_REPAIR changes nothing, the object counts as a test detection, and
    // both findings still reach the callback.
    ASSERT_EQ(stream(mixed, {AVP_REPAIR}), AVE_SUCCESS);
    EXPECT_EQ(result.nobjects_test, 1u);
    EXPECT_EQ(result.nobjects_repaired, 0u);
    EXPECT_EQ(mixed.bytes, kEicar + kRepairable) << "nothing is repaired next to a virus";
    EXPECT_EQ(mixed.infected.size(), 2u) << "every finding is reported";
}

TEST_F(QuendaEngine, LargeObjectsAreScannedToTheirEnd)
{
    // Up to the whole-read limit the object is scanned from one copy in
    // memory; past it libclamav pages it in through our read callback.  A
    // finding at the far end must be seen either way.
    for (size_t size : {size_t{3} << 20, size_t{5} << 20}) {
        Object big;
        big.bytes = std::string(size, 'q') + kRepairable;
        ASSERT_EQ(stream(big), AVE_SUCCESS) << size;
        ASSERT_EQ(big.infected.size(), 1u) << size;
        Object clean;
        clean.bytes = std::string(size, 'q');
        ASSERT_EQ(stream(clean), AVE_SUCCESS) << size;
        EXPECT_TRUE(clean.infected.empty()) << size;
    }
}

TEST_F(QuendaEngine, CallerStopsTheScan)
{
    Object atSize;
    atSize.bytes = "abc";
    atSize.stopAtSize = true;
    // Stopped at the size request, before any content is read.
    EXPECT_EQ(stream(atSize), AVE_USERTERMINATED);

    Object atSlice;
    atSlice.bytes = std::string(1 << 20, 'q');
    // With a limit of 0, the callback answers 1 to the first slice of the 1 MiB scan.
    atSlice.stopAfterSlices = 0;
    EXPECT_EQ(stream(atSlice), AVE_USERTERMINATED);
}

TEST_F(QuendaEngine, FileAndWildcardScansRepairFilesInPlace)
{
    char tmpl[] = "/tmp/quenda-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    auto put = [&](const fs::path &p, const std::string &s) { std::ofstream(p, std::ios::binary) << s; };
    put(dir / "a.txt", "clean");
    put(dir / "b.txt", "x " + kRepairable);
    fs::create_directory(dir / "sub");
    put(dir / "sub" / "c.com", kEicar);
    // A link to a file outside the directory, used to show that a final link is never followed.
    fs::create_symlink("/etc/passwd", dir / "link");

    Object ctx;
    // ctx is reused across the three single-file scans; only result is cleared each time.
    EXPECT_EQ(file_scan(ctx, (dir / "a.txt").string(), false, false), AVE_SUCCESS);
    EXPECT_EQ(result.nobjects_clean, 1u);
    EXPECT_EQ(file_scan(ctx, (dir / "missing").string(), false, false), AVE_INVALIDSCANOBJECT);
    EXPECT_EQ(file_scan(ctx, (dir / "link").string(), false, false), AVE_INVALIDSCANOBJECT)
        << "a final symbolic link is not followed";

    Object all;
    // With repair on, b.txt is rewritten in place through FdSource::write_at, the test string in
    // sub/c.com is reported, and the link is counted as not scanned.
    EXPECT_EQ(file_scan(all, (dir / "*").string(), true, true), AVE_SUCCESS);
    EXPECT_EQ(result.nobjects_clean, 1u);
    EXPECT_EQ(result.nobjects_repaired, 1u);
    EXPECT_EQ(result.nobjects_test, 1u);
    EXPECT_EQ(result.nobjects_notscanned, 1u);  // the link
    std::ifstream in(dir / "b.txt", std::ios::binary);
    std::string repaired((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(repaired, "x " + kRepaired);
    // Entries are visited in sorted order: a.txt, b.txt, link, then sub. The link is not scanned,
    // so it reports no name.
    std::vector<std::string> expectNames = {(dir / "a.txt").string(), (dir / "b.txt").string(),
                                            (dir / "sub/c.com").string()};
    EXPECT_EQ(all.objectNames, expectNames);
    fs::remove_all(dir);
}
