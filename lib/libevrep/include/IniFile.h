/* IniFile - reader and writer of the event protocol's small INI files
 * ("ipcclient.cfg", "ipcserver.cfg").
 *
 * Promises: sections and items in file order, names compared without
 * regard to case, typed reads with the caller's default, items that only
 * repeat their default left out when the model is committed, and a file
 * that changed on disk re-read before a refreshing read.  Reading opens the
 * file read-only, so a file that may not be written is still read.  Commit
 * writes each item's own value into a temporary file beside the original
 * and renames it into place, so the file is never seen half-written; a
 * backup that cannot be made stops the commit and is reported.
 *
 * Refuses: lines past the 32768th non-empty one; characters of a line past
 * the 511th (the rest of such a line is skipped); writing a file that does
 * not exist unless the open mode allows creating it.
 *
 * Texts returned by lookups and enumerations are the object's own storage,
 * valid until that item or section changes, the file is re-read, Flush runs
 * or the object is destroyed. */
#ifndef EVREP_INIFILE_H
#define EVREP_INIFILE_H

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace evrep {

/* TrimLeft / TrimRight / Trim - strip blanks, tabs, CR and LF; a text made
 * only of those characters is left as it is. */
std::string TrimLeft(const std::string &s);
std::string TrimRight(const std::string &s);
std::string Trim(const std::string &s);

/* The texts that read as true (compared without case); ends with "". */
extern const char *const Affirmative[];

/* Item - one name and value of a section. */
class Item {
public:
    explicit Item(const char *a_FullString);     /* parses an item line */
    Item(const char *a_name, const char *value); /* trims both */
    const char *GetName() const { return ItemName.c_str(); }
    const char *GetValue() const { return ItemValue.c_str(); }
    void SetValue(const char *a_value); /* as passed; clears redundancy */
    void MarkRedundant() { amiredundant = 1; }
    bool IsRedundant() const { return amiredundant != 0; }

private:
    std::uint32_t amiredundant = 0;
    std::string ItemName;
    std::string ItemValue;
};

/* Section - a named, ordered list of owned items. */
class Section {
public:
    explicit Section(const char *a_title); /* heading rule */
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;

    void SetItemValue(const char *name, const char *value);
    const char *GetItemValue(const char *name) const; /* null: missing or empty */
    const char *EnumerateItems(unsigned int &marker) const;
    void MarkItemRedundant(const char *name);
    int IsRedundantItem(const char *name) const;
    void AddItem(const char *a_line); /* kept only with a value */
    void RemoveItem(const char *name);
    void Flush() { Items.clear(); }
    const char *GetName() const { return SectionName.c_str(); }
    /* ItemList - the items in order (for writing). */
    const std::list<std::unique_ptr<Item>> &ItemList() const { return Items; }

    /* HeadingName - the name a heading line (or a plain name) gives. */
    static std::string HeadingName(const char *a_title);

private:
    Item *Find(const char *name) const;
    std::string SectionName;
    std::list<std::unique_ptr<Item>> Items;
};

/* IFile - a file read line by line, with the change check.
 *
 * The open mode is a set of open(2) flags: O_RDWR (the default: read and
 * write, never create), O_RDWR|O_CREAT, or O_RDONLY (never committed). */
class IFile {
public:
    IFile();
    virtual ~IFile();
    IFile(const IFile &) = delete;
    IFile &operator=(const IFile &) = delete;

    void SetFile(const char *szNewName, int nMode);
    void ChangeName(const char *a_file, int a_newtype) { SetFile(a_file, a_newtype); }
    /* Open - open the path for reading; true when open. */
    bool Open();
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    void ChangeHandle(int a_handle);
    /* ReadLine - the next non-empty line, or null at the end or on error. */
    const char *ReadLine();
    int Rewind();
    int GetAttributes();
    std::time_t Time() const { return DirHolder.st_ctime; }
    std::time_t Date() const { return DirHolder.st_ctime; }
    bool HasBeenInvalidated(int reset);
    void Invalidate() { StoredTime = {}; }
    /* BackupFile - copy the file's current content to szBackup (created or
     * truncated, mode 0664); true when every byte was written. */
    bool BackupFile(const char *szBackup);

protected:
    const std::string &FileName() const { return m_szFileName; }
    int Mode() const { return m_nMode; }
    void ClearError() { m_fError = false; }

private:
    std::unique_ptr<char[]> LineBuf;
    struct stat DirHolder {};
    struct timespec StoredTime {};
    std::string m_szFileName;
    int m_nMode;
    int m_fd = -1;
    bool m_fAttached = false;
    bool m_fError = false;
    /* raw read buffer */
    std::vector<char> m_raw;
    std::size_t m_rawPos = 0;
    std::size_t m_rawLen = 0;
    bool m_fEof = false;
    int NextByte();
};

/* IniFile - the sections of one INI file and every operation on them.
 *
 * State: the in-memory model is the truth between reads; set operations
 * change only memory until Commit.  A refreshing read re-reads the file
 * when its status-change time differs from the recorded one. */
class IniFile : public IFile {
public:
    explicit IniFile(const char *name);
    explicit IniFile(int handle);
    ~IniFile() override;

    void ChangeIniFile(const char *name, int a_type);
    void ChangeIniFile(int handle, int a_ReadAll);

    const char *GetItemValue(const char *a_section, const char *a_item, const char *a_default = nullptr,
                             unsigned long a_Refresh = 1);
    long GetItemNumericValue(const char *a_section, const char *a_item, long a_default);
    bool GetItemBooleanValue(const char *a_section, const char *a_item, bool a_default);
    int IsSectionPresent(const char *a_section);
    const char *EnumerateSections(unsigned int &marker);
    const char *EnumerateItems(const char *a_section, unsigned int &marker);

    void SetItemValue(const char *a_section, const char *a_item, const char *a_value,
                      const char *a_default = nullptr);
    void SetItemNumericValue(const char *a_section, const char *a_item, long a_value, long a_default);
    void SetItemBooleanValue(const char *a_section, const char *a_item, bool fValue, bool fDefault);
    void RemoveItem(const char *a_section, const char *a_item);
    int RemoveSection(const char *a_section);
    void Flush();
    /* Commit - write the model: 0 done; -1 the file cannot be opened for
     * writing (nothing written); -2 the backup copy failed (nothing
     * written); -3 writing or renaming the new file failed (the old file
     * stays). */
    int Commit(const char *a_backupto = nullptr);

private:
    void RefreshFileIfNecessary();
    void MarkSectionItemRedundant(const char *a_section, const char *a_item);
    Section *FindSection(const char *a_section);
    static bool IsSectionHeading(const char *a_suspect);
    void WalkThruFile();
    /* ParseNumber - the signed decimal reading of a value, saturated. */
    static long ParseNumber(const char *text);
    static bool IsAffirmative(const char *text);

    std::list<std::unique_ptr<Section>> ContainedSections;
    Section *LastFoundSection = nullptr;
};

}  // namespace evrep

#endif
