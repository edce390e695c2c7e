// Plug-in discovery: what a directory's files give as error, level,
// attributes and kept prototypes; and the choice of a host.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "JOXPlugin.h"
#include "JOXRulebook.h"
#include "JOXScanHostFactory.h"
#include "RulebookTestDir.h"
#include "support/MemoryStream.h"

using joxsdk::IJOXError;
using joxsdk::IJOXScanHost;
using joxsdk::JOXBaseError;
using joxsdk::JOXResourceTable;

using rulebook::JOXPlugin;
using rulebook::JOXPluginContainer;
using rulebook::JOXRulebook;
using rulebook::JOXScanHostFactory;

namespace {

/* load_texts - rulebook's English texts, so attribute names are known. */
void load_texts()
{
    // Clears the shared table, then reloads it from the resource file, and the test stops if that
    // load fails.
    JOXRulebook::GetResTable()->Clear();
    char version[] = "1.1";
    ASSERT_TRUE(JOXResourceTable::Load(JOXRulebook::GetResTable(), RULEBOOK_RESOURCE_PATH, version));
}

// One directory layout and what GetPlugins must report for it: the return value, error ID and
// level, required error attributes, and how many plug-ins and prototypes survive.
struct DiscoveryCase {
    const char *label;
    std::vector<std::pair<std::string, std::string>> files;  // fixture ("" = a text file), name
    bool answer;
    unsigned long id;
    IJOXError::level level;
    std::vector<std::pair<std::wstring, std::wstring>> attributes;  // value "@name" = path of that file
    long plugins;
};

// Counts objects over every kept plug-in; the cases expect one prototype per plug-in, so this
// equals GetCount.
long count_prototypes(JOXPluginContainer &container)
{
    long total = 0;
    long position = 0;
    for (JOXPlugin *plugin = container.FindFirstPlugin(position); plugin != nullptr;
         plugin = container.FindNextPlugin(position)) {
        long at = 0;
        for (auto *object = plugin->FindFirstObject(at); object != nullptr;
             object = plugin->FindNextObject(at))
            ++total;
    }
    return total;
}

}  // namespace

TEST(RulebookDiscovery, DirectoryContentsToErrors)
{
    load_texts();
    const IJOXError::level none = IJOXError::JOXERR_NONE;
    const IJOXError::level stop = IJOXError::JOXERR_ERROR;
    // Most failing plug-ins give an ID naming the fault and a PluginPath holding the file's full
    // path. A directory with no usable plug-in returns true with ID 6, which also happens when
    // every file was skipped by its name. Only the warning case keeps a plug-in, the good one, and
    // reports level JOXERR_WARNING with ID 5.
    const std::vector<DiscoveryCase> cases = {
        {"good", {{"fx_good", "EFMTgood.so"}}, true, 0, none, {}, 1},
        {"empty", {}, true, 6, stop, {}, 0},
        {"no PluginInit",
         {{"fx_noinit", "EFMTnoinit.so"}},
         false,
         2,
         stop,
         {{L"PluginPath", L"@EFMTnoinit.so"}},
         0},
        {"wrong version",
         {{"fx_badver", "EFMTbadver.so"}},
         false,
         7,
         stop,
         {{L"PluginPath", L"@EFMTbadver.so"}},
         0},
        {"throwing init",
         {{"fx_throwinit", "EFMTthrow.so"}},
         false,
         9,
         stop,
         {{L"PluginAPI", L"PluginInit"}, {L"PluginPath", L"@EFMTthrow.so"}},
         0},
        {"no object", {{"fx_noobj", "EFMTnoobj.so"}}, false, 4, stop, {{L"PluginPath", L"@EFMTnoobj.so"}}, 0},
        {"object of another kind",
         {{"fx_wrongtype", "EFMTplain.so"}},
         false,
         4,
         stop,
         {{L"PluginPath", L"@EFMTplain.so"}},
         0},
        {"throwing enumeration",
         {{"fx_throwfind", "EFMTfind.so"}},
         false,
         9,
         stop,
         {{L"PluginAPI", L"FindFirstObject"}, {L"PluginPath", L"@EFMTfind.so"}},
         0},
        {"throwing QueryInterface",
         {{"fx_throwqi", "EFMTqi.so"}},
         false,
         10,
         stop,
         {{L"PluginPath", L"@EFMTqi.so"}},
         0},
        {"not a shared object", {{"", "EFMTjunk.so"}}, false, 3, stop, {{L"PluginPath", L"@EFMTjunk.so"}}, 0},
        {"plug-in's own fatal error",
         {{"fx_fatalinit", "EFMTfatal.so"}},
         false,
         43,
         stop,
         {{L"Why", L"test"}},
         0},
        {"init warning counts as failed",
         {{"fx_warninit", "EFMTwarn.so"}, {"fx_good", "EFMTgood.so"}},
         true,
         5,
         IJOXError::JOXERR_WARNING,
         {{L"ATT_PLUGINPATH", L"@EFMTwarn.so"}},
         1},
        {"names that are skipped",
         {{"fx_good", "efmtlower.so"},
          {"fx_good", "EFMTver.so.1"},
          {"fx_good", ".EFMThidden.so"},
          {"fx_good", "EFMTmixed.So"},
          {"fx_good", "ESCANother.so"}},
         true,
         6,
         stop,
         {},
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        RulebookTestDir dir;
        for (const auto &[fixture, name] : c.files) {
            // An empty fixture name writes a plain text file under the .so name.
            if (fixture.empty())
                dir.Write(name, "this is not a shared object\n");
            else
                dir.Fixture(fixture, name);
        }
        JOXBaseError error;
        JOXPluginContainer container;
        // Only names starting with EFMT, and plug-ins whose object offers IJOXScanHost, are kept.
        EXPECT_EQ(container.GetPlugins(dir.WPath().c_str(), L"EFMT", "IJOXScanHost", error), c.answer);
        EXPECT_EQ(error.GetID(), c.id);
        EXPECT_EQ(error.GetLevel(), c.level);
        // IsError follows the ID alone, for the warning level as well.
        EXPECT_EQ(error.IsError(), c.id != 0);
        for (const auto &[name, value] : c.attributes) {
            std::wstring expected =
                value[0] == L'@' ? dir.WPath(std::string(value.begin() + 1, value.end())) : value;
            const wchar_t *got = error.GetAttribute(name.c_str());
            ASSERT_NE(got, nullptr) << std::string(name.begin(), name.end());
            EXPECT_EQ(std::wstring(got), expected);
        }
        // Error 6 carries no attributes at all.
        if (c.id == 6) {
            EXPECT_EQ(error.GetAttributeCount(), 0u);
        }
        // A file that is not a shared object also gets an OSError attribute.
        if (c.id == 3) {
            EXPECT_NE(error.GetAttribute(L"OSError"), nullptr);
        }
        EXPECT_EQ(container.GetCount(), c.plugins);
        EXPECT_EQ(count_prototypes(container), c.plugins);
        // Errors with IDs up to 10 carry the loader's context string; ID 43, raised by the plug-in
        // itself, is not checked for it.
        if (c.id != 0 && c.id <= 10) {
            EXPECT_STREQ(error.GetContext(), L"Content Management Plug-in Loader");
        }
    }
}

// Two warning plug-ins with nothing else leave no plug-in, so ID 6 replaces ID 5. With a good
// plug-in beside them, ID 5 stays with one path attribute per warning plug-in, two here. Only the
// good plug-in's component type is then known.
TEST(RulebookDiscovery, EveryInitWarningAddsItsPath)
{
    load_texts();
    RulebookTestDir dir;
    dir.Fixture("fx_warninit", "EFMTwarn1.so");
    dir.Fixture("fx_warninit", "EFMTwarn2.so");
    JOXBaseError error;
    JOXPluginContainer container;
    EXPECT_TRUE(container.GetPlugins(dir.WPath().c_str(), L"EFMT", "IJOXScanHost", error));
    // Nothing usable is left: error 6 replaces the warning.
    EXPECT_EQ(error.GetID(), 6u);
    RulebookTestDir mixed;
    mixed.Fixture("fx_warninit", "EFMTwarn1.so");
    mixed.Fixture("fx_warninit", "EFMTwarn2.so");
    mixed.Fixture("fx_good", "EFMTgood.so");
    JOXBaseError warned;
    JOXPluginContainer kept;
    EXPECT_TRUE(kept.GetPlugins(mixed.WPath().c_str(), L"EFMT", "IJOXScanHost", warned));
    EXPECT_EQ(warned.GetID(), 5u);
    EXPECT_EQ(warned.GetAttributeCount(), 2u);
    EXPECT_TRUE(kept.HasComponentType("FxGood"));
    EXPECT_FALSE(kept.HasComponentType("FxWarnInit"));
}

TEST(RulebookDiscovery, FileNamePrefix)
{
    EXPECT_TRUE(JOXPluginContainer::FileNameHasPrefix(L"EFMTa.so", L"EFMT"));
    EXPECT_FALSE(JOXPluginContainer::FileNameHasPrefix(L"efmta.so", L"EFMT"));
    // A null prefix accepts any name.
    EXPECT_TRUE(JOXPluginContainer::FileNameHasPrefix(L"x.so", nullptr));
    // An empty file name passes the check even with a prefix.
    EXPECT_TRUE(JOXPluginContainer::FileNameHasPrefix(L"", L"EFMT"));
}

namespace {

/* discovery_order - the class names of the format plug-ins in the order
 * the directory gave them. */
std::vector<std::string> discovery_order(JOXScanHostFactory &factory)
{
    // Takes the first object of each plug-in; each fixture here offers exactly one.
    std::vector<std::string> names;
    long position = 0;
    for (JOXPlugin *plugin = factory.GetPlugins().FindFirstPlugin(position); plugin != nullptr;
         plugin = factory.GetPlugins().FindNextPlugin(position)) {
        long at = 0;
        names.push_back(plugin->FindFirstObject(at)->GetClassName());
    }
    return names;
}

/* chosen - the class name of the host chosen for a stream, "" for none. */
std::string chosen(JOXScanHostFactory &factory, const char *componentType = nullptr)
{
    // Returns "" when no host is chosen; a chosen host is released after its class name is read.
    MemoryStream stream("data");
    JOXBaseError error;
    // With a component type, the factory picks that class; without one, the plug-ins' answers
    // decide.
    IJOXScanHost *host = factory.DelegateToScanHost(stream, error, componentType);
    if (host == nullptr)
        return "";
    std::string name = host->GetClassName();
    host->Release();
    return name;
}

}  // namespace

// The fixtures answer with ranks. With two 1s the first found wins, with two 3s the last one wins,
// a 2 ends the search, and a 1 beats a 3.
TEST(RulebookHostChoice, CanRepresentRules)
{
    load_texts();
    {
        SCOPED_TRACE("two answers 1: the first found");
        RulebookTestDir dir;
        dir.Fixture("fx_good", "EFMTa.so");
        dir.Fixture("fx_good2", "EFMTb.so");
        JOXBaseError error;
        JOXScanHostFactory factory(dir.WPath().c_str(), error);
        // Without the default format plug-in the factory is not OK, and error 8 names the
        // directory and DefaultFormatPlugin. It can still choose hosts, as the next lines show.
        EXPECT_FALSE(factory.IsOK());
        EXPECT_EQ(error.GetID(), 8u);
        EXPECT_EQ(std::wstring(error.GetAttribute(L"PluginPath")), dir.WPath());
        EXPECT_STREQ(error.GetAttribute(L"PluginClassName"), L"DefaultFormatPlugin");
        EXPECT_EQ(chosen(factory), discovery_order(factory).front());
        // Naming a component type picks that class directly, even though it is not the first
        // found.
        EXPECT_EQ(chosen(factory, "FxGood2"), "FxGood2");
    }
    {
        SCOPED_TRACE("two answers 3: the last found");
        RulebookTestDir dir;
        dir.Fixture("fx_fall", "EFMTa.so");
        dir.Fixture("fx_fall2", "EFMTb.so");
        JOXBaseError error;
        JOXScanHostFactory factory(dir.WPath().c_str(), error);
        EXPECT_EQ(chosen(factory), discovery_order(factory).back());
    }
    {
        SCOPED_TRACE("2 ends the search, whatever came first");
        RulebookTestDir dir;
        dir.Fixture("fx_good", "EFMTa.so");
        dir.Fixture("fx_claim", "EFMTb.so");
        dir.Fixture("fx_fall", "EFMTc.so");
        JOXBaseError error;
        JOXScanHostFactory factory(dir.WPath().c_str(), error);
        EXPECT_EQ(chosen(factory), "FxClaim");
        EXPECT_EQ(chosen(factory, "FxFall"), "FxFall");
        // An unknown component type gives no host.
        EXPECT_EQ(chosen(factory, "NoSuchType"), "");
    }
    {
        SCOPED_TRACE("a clone refusing InstanceInit is passed over; 1 beats 3");
        RulebookTestDir dir;
        dir.Fixture("fx_refuse", "EFMTa.so");
        dir.Fixture("fx_fall", "EFMTb.so");
        dir.Fixture("fx_good", "EFMTc.so");
        JOXBaseError error;
        JOXScanHostFactory factory(dir.WPath().c_str(), error);
        // fx_refuse's clone fails InstanceInit and drops out; of the rest, FxGood's 1 outranks
        // FxFall's 3.
        EXPECT_EQ(chosen(factory), "FxGood");
    }
    {
        SCOPED_TRACE("nobody represents: null; the default object is a fallback");
        RulebookTestDir dir;
        dir.Fixture("fx_never", "EFMTa.so");
        JOXBaseError error;
        JOXScanHostFactory factory(dir.WPath().c_str(), error);
        // No plug-in represents the stream and there is no default, so no host is returned.
        EXPECT_EQ(chosen(factory), "");
        RulebookTestDir withDefault;
        withDefault.Fixture("fx_never", "EFMTa.so");
        withDefault.DefaultFormat();
        JOXBaseError ok;
        JOXScanHostFactory good(withDefault.WPath().c_str(), ok);
        EXPECT_TRUE(good.IsOK());
        EXPECT_FALSE(ok.IsError());
        // With EFMTdefault.so present the factory is OK, and the stream falls back to
        // DefaultFormatPlugin.
        EXPECT_EQ(chosen(good), "DefaultFormatPlugin");
    }
}
