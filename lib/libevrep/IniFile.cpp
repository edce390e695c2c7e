/* IniFile - INI files: parsing into sections and items, typed reads with
 * defaults, redundancy marks, re-reading on change and a commit that
 * replaces the file atomically.  No operation throws or prints. */
#include "IniFile.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace evrep {

namespace {
constexpr std::size_t kLineMax = 511; /* characters kept of one line */
constexpr unsigned kMaxLines = 32768; /* non-empty lines read */
const char kBlanks[] = " \t\r\n";

/* same - case-blind equality of two texts (null equals nothing). */
bool same(const char *a, const char *b)
{
    return a && b && strcasecmp(a, b) == 0;
}

/* writeAll - write every byte to fd, retrying short writes. */
bool writeAll(int fd, const char *p, std::size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
}  // namespace

const char *const Affirmative[] = {"1", "TRUE", "ON", "ACTIVE", "ENABLED", "YES", ""};

/* TrimLeft - strip leading blanks unless the text is only blanks. */
std::string TrimLeft(const std::string &s)
{
    std::size_t b = s.find_first_not_of(kBlanks);
    return b == std::string::npos ? s : s.substr(b);
}

/* TrimRight - strip trailing blanks unless the text is only blanks. */
std::string TrimRight(const std::string &s)
{
    std::size_t e = s.find_last_not_of(kBlanks);
    return e == std::string::npos ? s : s.substr(0, e + 1);
}

/* Trim - both ends. */
std::string Trim(const std::string &s)
{
    return TrimRight(TrimLeft(s));
}

/* Item - parse an item line: comment cut, leading "=" skipped, name up to
 * the next "=", value after it; both trimmed. */
Item::Item(const char *a_FullString)
{
    std::string line = a_FullString ? a_FullString : "";
    /* ";" at the very start belong to the line; the first later ";" starts
     * a comment. */
    std::size_t lead = line.find_first_not_of(';');
    if (lead != std::string::npos) {
        std::size_t cut = line.find(';', lead);
        if (cut != std::string::npos)
            line.erase(cut);
    }
    std::size_t start = line.find_first_not_of('=');
    if (start == std::string::npos)
        return;
    std::size_t eq = line.find('=', start);
    if (eq == std::string::npos) {
        ItemName = Trim(line.substr(start));
        return;
    }
    ItemName = Trim(line.substr(start, eq - start));
    ItemValue = Trim(line.substr(eq + 1));
}

Item::Item(const char *a_name, const char *value)
    : ItemName(Trim(a_name ? a_name : "")), ItemValue(Trim(value ? value : ""))
{}

/* SetValue - store as passed and forget the redundancy mark. */
void Item::SetValue(const char *a_value)
{
    ItemValue = a_value ? a_value : "";
    amiredundant = 0;
}

/* HeadingName - after the first "[" (skipping "]" right after it) up to the
 * next "]" or the end, trimmed. */
std::string Section::HeadingName(const char *a_title)
{
    std::string t = a_title ? a_title : "";
    std::size_t b = t.find('[');
    b = (b == std::string::npos) ? 0 : b + 1;
    while (b < t.size() && t[b] == ']')
        ++b;
    std::size_t e = t.find(']', b);
    std::string name = t.substr(b, e == std::string::npos ? std::string::npos : e - b);
    return Trim(name);
}

Section::Section(const char *a_title) : SectionName(HeadingName(a_title)) {}

/* Find - the first item of that name (items with empty names never match). */
Item *Section::Find(const char *name) const
{
    for (const auto &it : Items)
        if (*it->GetName() && same(it->GetName(), name))
            return it.get();
    return nullptr;
}

/* SetItemValue - replace the first item's value or append a new item. */
void Section::SetItemValue(const char *name, const char *value)
{
    if (Item *it = Find(name))
        it->SetValue(value);
    else
        Items.push_back(std::make_unique<Item>(name, value));
}

/* GetItemValue - the first item's value; null when missing or empty. */
const char *Section::GetItemValue(const char *name) const
{
    Item *it = Find(name);
    if (!it || !*it->GetValue())
        return nullptr;
    return it->GetValue();
}

/* EnumerateItems - the item name at marker (then marker + 1); null at the end. */
const char *Section::EnumerateItems(unsigned int &marker) const
{
    if (marker >= Items.size())
        return nullptr;
    auto it = Items.begin();
    std::advance(it, marker);
    if (!*(*it)->GetName())
        return nullptr;
    ++marker;
    return (*it)->GetName();
}

/* MarkItemRedundant - flag the first item of that name. */
void Section::MarkItemRedundant(const char *name)
{
    if (Item *it = Find(name))
        it->MarkRedundant();
}

/* IsRedundantItem - 1 when the first item of that name is flagged. */
int Section::IsRedundantItem(const char *name) const
{
    Item *it = Find(name);
    return it && it->IsRedundant() ? 1 : 0;
}

/* AddItem - parse an item line; keep it only when it has a value. */
void Section::AddItem(const char *a_line)
{
    auto it = std::make_unique<Item>(a_line);
    if (*it->GetValue())
        Items.push_back(std::move(it));
}

/* RemoveItem - drop the first item of that name. */
void Section::RemoveItem(const char *name)
{
    for (auto i = Items.begin(); i != Items.end(); ++i)
        if (*(*i)->GetName() && same((*i)->GetName(), name)) {
            Items.erase(i);
            return;
        }
}

IFile::IFile() : LineBuf(new char[kLineMax + 1]), m_nMode(O_RDWR), m_raw(4096) {}

/* ~IFile - close the descriptor. */
IFile::~IFile()
{
    Close();
}

/* SetFile - path and open mode for later opens. */
void IFile::SetFile(const char *szNewName, int nMode)
{
    m_szFileName = szNewName ? szNewName : "";
    m_nMode = nMode;
}

/* Open - reading never needs write access, so open read-only. */
bool IFile::Open()
{
    Close();
    if (m_szFileName.empty())
        return false;
    m_fd = ::open(m_szFileName.c_str(), O_RDONLY | O_CLOEXEC);
    m_fAttached = false;
    m_rawPos = m_rawLen = 0;
    m_fEof = m_fError = false;
    return m_fd >= 0;
}

/* Close - close the descriptor (an attached one too). */
void IFile::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_fAttached = false;
}

/* ChangeHandle - read from an already open descriptor from now on. */
void IFile::ChangeHandle(int a_handle)
{
    Close();
    m_fd = a_handle;
    m_fAttached = a_handle >= 0;
    m_rawPos = m_rawLen = 0;
    m_fEof = m_fError = false;
}

/* NextByte - one byte from the buffered descriptor, -1 at end or error. */
int IFile::NextByte()
{
    if (m_rawPos == m_rawLen) {
        if (m_fEof || m_fError || m_fd < 0)
            return -1;
        ssize_t n;
        do
            n = ::read(m_fd, m_raw.data(), m_raw.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            m_fError = true;
            return -1;
        }
        if (n == 0) {
            m_fEof = true;
            return -1;
        }
        m_rawPos = 0;
        m_rawLen = static_cast<std::size_t>(n);
    }
    return static_cast<unsigned char>(m_raw[m_rawPos++]);
}

/* ReadLine - next non-empty line; characters past the 511th are skipped
 * so that reading always ends in step with the line feeds. */
const char *IFile::ReadLine()
{
    for (;;) {
        std::size_t len = 0;
        bool any = false;
        int c;
        while ((c = NextByte()) >= 0 && c != '\n') {
            any = true;
            if (len < kLineMax)
                LineBuf[len++] = static_cast<char>(c);
        }
        if (c < 0 && !any)
            return nullptr;
        if (!any)
            continue; /* an empty line is skipped and not counted */
        LineBuf[len] = '\0';
        /* a NUL inside a line ends its text; the line still counts */
        return LineBuf.get();
    }
}

/* Rewind - back to the first byte, forgetting buffered input. */
int IFile::Rewind()
{
    if (m_fd >= 0)
        ::lseek(m_fd, 0, SEEK_SET);
    m_rawPos = m_rawLen = 0;
    m_fEof = m_fError = false;
    return 0;
}

/* GetAttributes - refresh the file status (zeroed when it cannot be read). */
int IFile::GetAttributes()
{
    int rc = m_fAttached ? ::fstat(m_fd, &DirHolder) : ::stat(m_szFileName.c_str(), &DirHolder);
    if (rc != 0)
        DirHolder = {};
    return 0;
}

/* HasBeenInvalidated - the status-change time (to the nanosecond, so that
 * two changes within a second are told apart) differs from the recorded. */
bool IFile::HasBeenInvalidated(int reset)
{
    GetAttributes();
    const struct timespec &now = DirHolder.st_ctim;
    if (now.tv_sec == StoredTime.tv_sec && now.tv_nsec == StoredTime.tv_nsec)
        return false;
    if (reset)
        StoredTime = now;
    return true;
}

/* BackupFile - copy the named file byte for byte; every failure counts. */
bool IFile::BackupFile(const char *szBackup)
{
    if (!szBackup || !*szBackup || m_szFileName.empty())
        return false;
    int in = ::open(m_szFileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = ::open(szBackup, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0664);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!writeAll(out, buf, static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    if (::close(out) != 0)
        ok = false;
    return ok;
}

/* IniFile - read the named file (if it can be read) and record its change time. */
IniFile::IniFile(const char *name)
{
    SetFile(name, O_RDWR);
    if (Open()) {
        WalkThruFile();
        Close();
    }
    HasBeenInvalidated(1);
}

/* IniFile - read an already open descriptor from its start. */
IniFile::IniFile(int handle)
{
    ChangeHandle(handle);
    WalkThruFile();
}

IniFile::~IniFile() = default;

/* ChangeIniFile - switch to another file; its sections replace ours when it can be read. */
void IniFile::ChangeIniFile(const char *name, int a_type)
{
    SetFile(name, a_type);
    LastFoundSection = nullptr;
    if (Open()) {
        WalkThruFile();
        Close();
    }
    HasBeenInvalidated(1);
}

/* ChangeIniFile - 0 closes; otherwise attach the descriptor and read it when asked. */
void IniFile::ChangeIniFile(int handle, int a_ReadAll)
{
    if (handle == 0) {
        Close();
        return;
    }
    ChangeHandle(handle);
    if (a_ReadAll)
        WalkThruFile();
}

/* IsSectionHeading - any line with a "[" starts a section. */
bool IniFile::IsSectionHeading(const char *a_suspect)
{
    return a_suspect && std::strchr(a_suspect, '[') != nullptr;
}

/* WalkThruFile - rebuild every section from the file. */
void IniFile::WalkThruFile()
{
    LastFoundSection = nullptr;
    ContainedSections.clear();
    Rewind();
    std::unique_ptr<Section> current;
    const char *line;
    unsigned taken = 0;
    while (taken < kMaxLines && (line = ReadLine()) != nullptr) {
        ++taken;
        if (IsSectionHeading(line)) {
            if (current)
                ContainedSections.push_back(std::move(current));
            current = std::make_unique<Section>(line);
            if (!*current->GetName())
                current.reset();
        } else if (current) {
            current->AddItem(line);
        }
    }
    if (current)
        ContainedSections.push_back(std::move(current));
}

/* RefreshFileIfNecessary - re-read a named file whose change time moved. */
void IniFile::RefreshFileIfNecessary()
{
    if (HasBeenInvalidated(1) && !FileName().empty() && Open()) {
        WalkThruFile();
        Close();
    }
}

/* FindSection - the first section of that name (remembered for the next look-up). */
Section *IniFile::FindSection(const char *a_section)
{
    if (!a_section)
        return nullptr;
    if (LastFoundSection && same(LastFoundSection->GetName(), a_section))
        return LastFoundSection;
    for (const auto &s : ContainedSections)
        if (*s->GetName() && same(s->GetName(), a_section)) {
            LastFoundSection = s.get();
            return LastFoundSection;
        }
    return nullptr;
}

/* MarkSectionItemRedundant - flag an item so that Commit leaves it out. */
void IniFile::MarkSectionItemRedundant(const char *a_section, const char *a_item)
{
    if (Section *s = FindSection(a_section))
        s->MarkItemRedundant(a_item);
}

const char *IniFile::GetItemValue(const char *a_section, const char *a_item, const char *a_default,
                                  unsigned long a_Refresh)
{
    if (a_Refresh)
        RefreshFileIfNecessary();
    Section *s = FindSection(a_section);
    const char *v = s ? s->GetItemValue(a_item) : nullptr;
    if (!v)
        return a_default;
    if (a_default && same(v, a_default))
        s->MarkItemRedundant(a_item);
    return v;
}

/* ParseNumber - signed decimal, saturated at the 32-bit range of the
 * record's long; no digits gives 0. */
long IniFile::ParseNumber(const char *text)
{
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    return static_cast<long>(v);
}

/* IsAffirmative - one of the texts that read as true. */
bool IniFile::IsAffirmative(const char *text)
{
    for (const char *const *a = Affirmative; **a; ++a)
        if (same(text, *a))
            return true;
    return false;
}

/* GetItemNumericValue - the value as a number; the default when missing or empty. */
long IniFile::GetItemNumericValue(const char *a_section, const char *a_item, long a_default)
{
    const char *v = GetItemValue(a_section, a_item, nullptr, 1);
    if (!v)
        return a_default;
    long n = ParseNumber(v);
    if (n == a_default)
        MarkSectionItemRedundant(a_section, a_item);
    return n;
}

/* GetItemBooleanValue - true for an affirmative text; the default when missing or empty. */
bool IniFile::GetItemBooleanValue(const char *a_section, const char *a_item, bool a_default)
{
    const char *v = GetItemValue(a_section, a_item, nullptr, 1);
    if (!v)
        return a_default;
    bool b = IsAffirmative(v);
    if (b == a_default)
        MarkSectionItemRedundant(a_section, a_item);
    return b;
}

/* IsSectionPresent - 1 when a section of that name exists (after a refresh). */
int IniFile::IsSectionPresent(const char *a_section)
{
    RefreshFileIfNecessary();
    return FindSection(a_section) ? 1 : 0;
}

/* EnumerateSections - the section name at marker (then marker + 1); null at the end. */
const char *IniFile::EnumerateSections(unsigned int &marker)
{
    if (marker >= ContainedSections.size())
        return nullptr;
    RefreshFileIfNecessary();
    if (marker >= ContainedSections.size())
        return nullptr;
    auto it = ContainedSections.begin();
    std::advance(it, marker);
    if (!*(*it)->GetName())
        return nullptr;
    ++marker;
    return (*it)->GetName();
}

/* EnumerateItems - the item name at marker of a section; null at the end. */
const char *IniFile::EnumerateItems(const char *a_section, unsigned int &marker)
{
    RefreshFileIfNecessary();
    Section *s = FindSection(a_section);
    return s ? s->EnumerateItems(marker) : nullptr;
}

void IniFile::SetItemValue(const char *a_section, const char *a_item, const char *a_value,
                           const char *a_default)
{
    Section *s = FindSection(a_section);
    if (!s) {
        ContainedSections.push_back(std::make_unique<Section>(a_section));
        s = ContainedSections.back().get();
    }
    s->SetItemValue(a_item, a_value);
    /* a read without refresh: unsaved changes stay */
    GetItemValue(a_section, a_item, a_default, 0);
}

/* SetItemNumericValue - store the decimal text; mark it redundant when it
 * equals the default, without re-reading (which would drop the change). */
void IniFile::SetItemNumericValue(const char *a_section, const char *a_item, long a_value, long a_default)
{
    char text[32];
    std::snprintf(text, sizeof text, "%ld", a_value);
    SetItemValue(a_section, a_item, text, nullptr);
    if (a_value == a_default)
        MarkSectionItemRedundant(a_section, a_item);
}

/* SetItemBooleanValue - "ON" or "OFF"; redundant when equal to the default. */
void IniFile::SetItemBooleanValue(const char *a_section, const char *a_item, bool fValue, bool fDefault)
{
    SetItemValue(a_section, a_item, fValue ? "ON" : "OFF", nullptr);
    if (fValue == fDefault)
        MarkSectionItemRedundant(a_section, a_item);
}

/* RemoveItem - drop an item from the model. */
void IniFile::RemoveItem(const char *a_section, const char *a_item)
{
    if (Section *s = FindSection(a_section))
        s->RemoveItem(a_item);
}

/* RemoveSection - drop the first section of that name; 1 when one was dropped. */
int IniFile::RemoveSection(const char *a_section)
{
    LastFoundSection = nullptr;
    for (auto i = ContainedSections.begin(); i != ContainedSections.end(); ++i)
        if (*(*i)->GetName() && same((*i)->GetName(), a_section)) {
            ContainedSections.erase(i);
            return 1;
        }
    return 0;
}

/* Flush - empty the model. */
void IniFile::Flush()
{
    ContainedSections.clear();
    LastFoundSection = nullptr;
    ClearError();
}

/* Commit - write the model into a temporary file beside the original and
 * rename it into place; the original stays whole on any failure. */
int IniFile::Commit(const char *a_backupto)
{
    const std::string &path = FileName();
    if (path.empty() || (Mode() & O_ACCMODE) == O_RDONLY)
        return -1;
    /* the file must be writable by us, and exist unless creating is allowed */
    int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (Mode() & O_CREAT), 0664);
    if (probe < 0)
        return -1;
    struct stat st {};
    ::fstat(probe, &st);
    ::close(probe);

    if (a_backupto && *a_backupto && !BackupFile(a_backupto))
        return -2;

    std::string text;
    for (const auto &s : ContainedSections) {
        text += "[";
        text += s->GetName();
        text += "]\r\n";
        for (const auto &it : s->ItemList()) {
            if (it->IsRedundant() || !*it->GetName())
                continue;
            text += it->GetName();
            text += "=";
            text += it->GetValue();
            text += "\r\n";
        }
        text += "\r\n";
    }

    std::string dir = ".";
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos)
        dir = slash == 0 ? "/" : path.substr(0, slash);
    std::string tmpl = dir + "/.iniXXXXXX";
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back('\0');
    int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return -3;
    bool ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    ok = ok && writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    if (!ok || ::rename(tmp.data(), path.c_str()) != 0) {
        ::unlink(tmp.data());
        return -3;
    }
    HasBeenInvalidated(1);
    return 0;
}

}  // namespace evrep
