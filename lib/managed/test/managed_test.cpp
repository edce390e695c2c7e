/* managed_test - the registry's order, removal, shutdown and the
 * self-registration of Managed objects. */
#include "ManageablesRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using managed::ManageableIF;
using managed::ManageablesRegistry;
using managed::Managed;

namespace {

// The calls of every test object, in order, so a test can compare against one expected list.
std::vector<std::string> g_calls;

struct Item : ManageableIF {
    explicit Item(std::string n) : name(std::move(n)) {}
    void shutdown() override { g_calls.push_back(name + ".shutdown"); }
    void flush() override { g_calls.push_back(name + ".flush"); }
    std::string name;
};

// During its shutdown, removes itself and other from the live list while the registry is walking
// it.
struct SelfLeaving : ManageableIF {
    ManageableIF *other = nullptr;
    void shutdown() override
    {
        g_calls.push_back("leaver.shutdown");
        ManageablesRegistry::deRegister(this);
        ManageablesRegistry::deRegister(other);
    }
    void flush() override {}
};

// The Managed base registers the object in its constructor and removes it in its destructor.
struct Server : Managed {
    void shutdown() override { g_calls.push_back("server.shutdown"); }
    void flush() override {}
};

class managed_registry : public ::testing::Test {
protected:
    // Shuts down any registry left over from an earlier test, so each test starts with none; the
    // second clear discards the calls that shutdown made.
    void SetUp() override
    {
        g_calls.clear();
        if (auto *r = ManageablesRegistry::getInstance())
            r->shutdown();
        g_calls.clear();
    }
    // Runs before members a and b are destroyed, so the pointers the registry holds are still
    // valid during this shutdown.
    void TearDown() override
    {
        if (auto *r = ManageablesRegistry::getInstance())
            r->shutdown();
    }
    // Members, so that they outlive the registry's entries in TearDown.
    Item a{"a"}, b{"b"};
};

TEST_F(managed_registry, empty_registry)
{
    EXPECT_EQ(ManageablesRegistry::getInstance(), nullptr);
    // With no registry, deRegister returns without creating one.
    ManageablesRegistry::deRegister(&a);  // nothing to do, no crash
    EXPECT_EQ(ManageablesRegistry::getInstance(), nullptr);
}

TEST_F(managed_registry, order_duplicates_and_removal)
{
    ManageablesRegistry::registerItem(&a);
    ManageablesRegistry::registerItem(&b);
    ManageablesRegistry::registerItem(&a);
    ManageablesRegistry::getInstance()->flush();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a.flush", "b.flush", "a.flush"}));

    g_calls.clear();
    // Only the first a is removed, which leaves b and then a.
    ManageablesRegistry::deRegister(&a);
    ManageablesRegistry::getInstance()->flush();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"b.flush", "a.flush"}));
}

TEST_F(managed_registry, shutdown_calls_all_then_forgets_registry)
{
    {
        // Constructed before a and b are registered, so it is the first entry.
        Server s;  // registers itself first
        ManageablesRegistry::registerItem(&a);
        ManageablesRegistry::registerItem(&b);
        ManageablesRegistry::getInstance()->shutdown();
        EXPECT_EQ(ManageablesRegistry::getInstance(), nullptr);
    }  // ~Managed after shutdown changes nothing
    EXPECT_EQ(g_calls, (std::vector<std::string>{"server.shutdown", "a.shutdown", "b.shutdown"}));
    EXPECT_EQ(ManageablesRegistry::getInstance(), nullptr);

    // The earlier entries went with the deleted registry, so the new one holds only a.
    ManageablesRegistry::registerItem(&a);  // a new, empty registry
    EXPECT_EQ(ManageablesRegistry::getInstance()->size(), 1u);
}

TEST_F(managed_registry, entry_that_deregisters_during_shutdown)
{
    SelfLeaving leaver;
    leaver.other = &a;
    ManageablesRegistry::registerItem(&leaver);
    ManageablesRegistry::registerItem(&a);
    ManageablesRegistry::getInstance()->shutdown();
    // a is still shut down after the leaver removed it, because shutdown walks a copy of the list.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"leaver.shutdown", "a.shutdown"}));
}

TEST_F(managed_registry, managed_objects_leave_when_destroyed)
{
    {
        Server s;
        ASSERT_NE(ManageablesRegistry::getInstance(), nullptr);
        EXPECT_EQ(ManageablesRegistry::getInstance()->size(), 1u);
    }
    // Destroying s empties the registry but does not destroy it.
    EXPECT_EQ(ManageablesRegistry::getInstance()->size(), 0u);
}

}  // namespace
