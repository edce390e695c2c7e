// JOXOSWrapper and JOXDynamicLibrary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "JOXOSWrapper.h"

using joxsdk::JOXDynamicLibrary;
using joxsdk::JOXFileStruct;
using joxsdk::JOXOSWrapper;

// As expected here, a name counts when at least one character precedes a final "so" or "SO"; no
// dot is needed, while mixed case and version suffixes fail.
TEST(SdkOSWrapper, IsADynamicLibrary)
{
    const struct {
        const wchar_t *name;
        bool expected;
    } cases[] = {
        {L"so", false},   {L"a.so", true}, {L"ESCANX.SO", true}, {L"libx.so.1", false},
        {L"x.So", false}, {L"xso", true},  {L"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(JOXOSWrapper::IsADynamicLibrary(c.name), c.expected) << std::wstring(c.name).size();
    EXPECT_FALSE(JOXOSWrapper::IsADynamicLibrary(nullptr));
}

// Expected answers are only -1, 0 or 1: case is ignored, the shorter of two equal prefixes
// compares lower, and a difference past n, or n of 0, gives 0.
TEST(SdkOSWrapper, StrnicmpAnswersZeroForEqualShortStrings)
{
    const struct {
        const char *a;
        const char *b;
        unsigned int n;
        int expected;
    } cases[] = {
        {"ab", "AB", 2, 0},   {"ab", "AB", 3, 0},   {"abc", "ab", 3, 1},
        {"ab", "abc", 3, -1}, {"abd", "ABC", 3, 1}, {"abc", "ABD", 3, -1},
        {"abX", "ABY", 2, 0}, {"", "", 5, 0},       {"a", "b", 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(JOXOSWrapper::_strnicmp(c.a, c.b, c.n), c.expected) << c.a << " vs " << c.b << " n=" << c.n;
}

TEST(SdkOSWrapper, CountersAndLowerCase)
{
    long value = 5;
    // Both calls return the new value.
    EXPECT_EQ(JOXOSWrapper::InterlockedIncrement(&value), 6);
    EXPECT_EQ(JOXOSWrapper::InterlockedDecrement(&value), 5);
    EXPECT_EQ(JOXOSWrapper::towlower(L'A'), L'a');
}

TEST(SdkOSWrapper, DirectoryScan)
{
    JOXFileStruct entry;
    // A missing directory, a path holding U+20AC and the handle -1 all answer -1.
    EXPECT_EQ(JOXOSWrapper::findfirst(L"/nonexistent/dir/for/sure", entry), -1);
    EXPECT_EQ(JOXOSWrapper::findfirst(L"/tmp/\u20AC", entry), -1);
    EXPECT_EQ(JOXOSWrapper::findnext(-1, entry), -1);
    EXPECT_EQ(JOXOSWrapper::findclose(-1), -1);

    char pattern[] = "/tmp/sdk_oswrapper_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::filesystem::path dir = pattern;
    std::wstring wdir = dir.wstring();
    long handle = JOXOSWrapper::findfirst(wdir.c_str(), entry);
    ASSERT_NE(handle, -1);
    // Only the entry from findfirst is taken; a fresh empty directory lists "." or "..".
    std::set<std::wstring> names{entry.name};
    JOXOSWrapper::findclose(handle);
    EXPECT_TRUE(names.count(L".") || names.count(L".."));

    // Only a 250-character prefix is used as the file name, within the usual 255-byte name limit.
    std::string longName(600, 'n');
    {
        FILE *f = std::fopen((dir / longName.substr(0, 250)).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    handle = JOXOSWrapper::findfirst(wdir.c_str(), entry);
    names.clear();
    // The first pass uses the entry findfirst filled; findnext refills it and answers -1 at the
    // end.
    for (long h = handle; h != -1; h = JOXOSWrapper::findnext(handle, entry))
        names.insert(entry.name);
    JOXOSWrapper::findclose(handle);
    // The three names are ".", ".." and the created file.
    EXPECT_EQ(names.size(), 3u);
    std::filesystem::remove_all(dir);
}

TEST(SdkDynamicLibrary, OpenFailureKeepsTheLoaderMessage)
{
    JOXDynamicLibrary lib;
    // Close with nothing open is false; a failed Open keeps the loader's message, which names the
    // path.
    EXPECT_FALSE(lib.Close());
    EXPECT_FALSE(lib.Open(L"/nonexistent/libnothing.so"));
    EXPECT_FALSE(lib.IsOpen());
    EXPECT_NE(std::wstring(lib.GetErrorString()).find(L"libnothing"), std::wstring::npos);
    JOXDynamicLibrary wide;
    // With U+20AC in the path Open fails and the error text stays empty.
    EXPECT_FALSE(wide.Open(L"/tmp/\u20AC.so"));
    EXPECT_STREQ(wide.GetErrorString(), L"");
}

TEST(SdkDynamicLibrary, OpenResolveClose)
{
    JOXDynamicLibrary lib;
    // A bare name is found through the loader's search path; after Close, lookups answer null.
    ASSERT_TRUE(lib.Open(L"libc.so.6"));
    EXPECT_NE(lib.GetFunc("strlen"), nullptr);
    EXPECT_EQ(lib.GetFunc("no_such_symbol_here"), nullptr);
    EXPECT_TRUE(lib.Close());
    EXPECT_FALSE(lib.IsOpen());
    EXPECT_EQ(lib.GetFunc("strlen"), nullptr);
}
