// RulebookTestDir - a private plug-in directory for one test, removed after.
#ifndef RULEBOOK_TEST_DIR_H
#define RULEBOOK_TEST_DIR_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Makes a fresh directory under /tmp with mkdtemp for one test and deletes it, with everything in
// it, when the object is destroyed. Tests fill it by copying fixture plug-ins, the default format
// plug-in or the resource file under chosen names, or by writing text files. They then hand its
// path, narrow or wide, to the loader. Copying the object is forbidden, so only one instance ever
// removes the directory.
class RulebookTestDir {
public:
    RulebookTestDir()
    {
        // mkdtemp replaces the six X's in place, so the pattern must be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/rulebook_test_XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
    }
    ~RulebookTestDir() { std::filesystem::remove_all(m_dir); }
    RulebookTestDir(const RulebookTestDir &) = delete;
    RulebookTestDir &operator=(const RulebookTestDir &) = delete;

    /* Fixture - copy a fixture plug-in in under a name of its own. */
    void Fixture(const std::string &fixture, const std::string &name) const
    {
        Copy(std::string(RULEBOOK_FIXTURE_DIR) + "/" + fixture + ".so", name);
    }
    void Copy(const std::string &from, const std::string &name) const
    {
        // An existing file of the same name is overwritten, so a test may replace a plug-in.
        std::filesystem::copy_file(from, m_dir / name, std::filesystem::copy_options::overwrite_existing);
    }
    void DefaultFormat() const { Copy(EFMT_DEFAULT_PATH, "EFMTdefault.so"); }
    void Resources(const std::string &name = "rulebook_eng.xml") const { Copy(RULEBOOK_RESOURCE_PATH, name); }
    std::string Write(const std::string &name, const std::string &text) const
    {
        std::string path = (m_dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string Path(const std::string &name = "") const
    {
        // An empty name gives the directory itself.
        return name.empty() ? m_dir.string() : (m_dir / name).string();
    }
    std::wstring WPath(const std::string &name = "") const
    {
        std::string p = Path(name);
        // Each byte becomes one wide character, so only ASCII paths come through unchanged.
        return std::wstring(p.begin(), p.end());
    }

private:
    std::filesystem::path m_dir;
};

#endif
