// Property bags and stores: replacement, Get into small buffers, the text
// and number forms of each store, copies, and the number-to-text functions.
#include <gtest/gtest.h>

#include <climits>

#include "PropertyBag.h"

using evrep::CAbstractStorageType;
using evrep::CIntStore;
using evrep::CLongStore;
using evrep::CPropertyBag;
using evrep::CStringStore;
using evrep::CUnsignedIntStore;
using evrep::CWideStringStore;
using evrep::itoa;
using evrep::ltoa;
using evrep::PropEnum;
using evrep::StorageType;
using evrep::ultoa;
using enum evrep::PropEnum;
using enum evrep::StorageType;

namespace {

TEST(EvrepModelPropertyBag, SetReplacesAndDeletes)
{
    CPropertyBag bag("b");
    // Setting an existing key replaces the store, even with a different type, so the bag still
    // holds one entry and it now answers ST_STRING.
    EXPECT_TRUE(bag.Set(EPROP_PORT, 80));
    EXPECT_TRUE(bag.Set(EPROP_PORT, "http"));
    EXPECT_EQ(bag.Count(), 1u);
    ASSERT_NE(bag.Find(EPROP_PORT), nullptr);
    EXPECT_EQ(bag.Find(EPROP_PORT)->GetType(), ST_STRING);
    EXPECT_EQ(bag.Find(EPROP_PORT)->GetIndex(), EPROP_PORT);
}

TEST(EvrepModelPropertyBag, GetTable)
{
    CPropertyBag bag("b");
    bag.Set(EPROP_COUNT, -5);
    bag.Set(EPROP_SIZE, 4294967295u);
    bag.Set(EPROP_DELTA, -2147483647L - 1);
    bag.Set(EPROP_HOST, "mail.example.org");
    struct {
        PropEnum id;
        unsigned size;
        const char *def;
        const char *text;
        bool found;
    } cases[] = {
        {EPROP_PORT, 4, "abcdef", "abc", false},  // absent: default cut to the buffer
        {EPROP_COUNT, 16, "", "-5", true},
        {EPROP_SIZE, 16, "", "4294967295", true},
        {EPROP_DELTA, 16, "", "-2147483648", true},
        {EPROP_HOST, 5, "", "mail", true},  // cut and terminated
        {EPROP_HOST, 1, "", "", true},
        {EPROP_PORT, 8, nullptr, "", false},
    };
    // Get copies at most size minus one characters and always terminates the buffer. For an absent
    // key it writes the default, or an empty string for a null default, and returns false. Numbers
    // are formatted in decimal, with unsigned values shown in full.
    for (const auto &c : cases) {
        char buf[32];
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(bag.Get(c.id, buf, c.size, c.def), c.found) << c.id;
        EXPECT_STREQ(buf, c.text) << c.id;
    }
    // A null buffer or a size of 0 returns false without writing anything, not even a terminator.
    EXPECT_FALSE(bag.Get(EPROP_COUNT, nullptr, 8, "x"));
    char one = 'Q';
    EXPECT_FALSE(bag.Get(EPROP_COUNT, &one, 0, "x"));
    EXPECT_EQ(one, 'Q');
}

TEST(EvrepModelPropertyBag, RemoveAndAssign)
{
    CPropertyBag bag("first");
    // Removing an absent key returns false.
    EXPECT_FALSE(bag.Remove(EPROP_HOST));
    bag.Set(EPROP_HOST, "h");
    bag.Set(EPROP_SIZE, 3u);
    EXPECT_TRUE(bag.Remove(EPROP_HOST));
    EXPECT_EQ(bag.Count(), 1u);

    CPropertyBag other("second");
    other.Set(EPROP_RULE, "r");
    // Assignment copies the identifier as well as every store, and each store in the target is a
    // separate copy.
    other = bag;
    EXPECT_STREQ(other.Identifier(), "first");
    EXPECT_EQ(other.Count(), 1u);
    ASSERT_NE(other.Find(EPROP_SIZE), nullptr);
    EXPECT_NE(other.Find(EPROP_SIZE), bag.Find(EPROP_SIZE));  // a copy, not shared
    EXPECT_EQ(static_cast<unsigned>(*other.Find(EPROP_SIZE)), 3u);
    // Self-assignment keeps the contents intact.
    other = other;
    EXPECT_EQ(other.Count(), 1u);
}

TEST(EvrepModelPropertyBag, ElementsInAscendingOrder)
{
    CPropertyBag bag("b");
    bag.Set(EPROP_SIZE, 1);
    bag.Set(EPROP_CODE_LOCATION, "x");
    bag.Set(EPROP_COUNT, 2);
    std::vector<int> keys;
    // Elements are visited in ascending numeric key order, not in the order they were set.
    for (const auto &kv : bag.Elements())
        keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<int>{2, 10, 17}));
}

TEST(EvrepModelStores, ConversionsAndSizes)
{
    CIntStore i(EPROP_COUNT, -7);
    CUnsignedIntStore u(EPROP_SIZE, 7u);
    CLongStore l(EPROP_DELTA, 12L);
    CStringStore s(EPROP_PORT, "42abc");
    CWideStringStore w(EPROP_HOST, L"123");
    CWideStringStore absent;

    // Each store answers only the forms it supports; any other form gets the base answer of 0 or
    // an empty string. String stores parse their leading digits ("42abc" gives 42).
    EXPECT_EQ(static_cast<int>(i), -7);
    EXPECT_EQ(static_cast<unsigned>(i), 0u);  // base answer
    EXPECT_EQ(static_cast<int>(u), 0);        // base answer
    EXPECT_EQ(static_cast<long>(u), 7);
    EXPECT_EQ(static_cast<long>(l), 12);
    EXPECT_EQ(static_cast<int>(s), 42);
    EXPECT_EQ(static_cast<long>(w), 123);
    EXPECT_EQ(static_cast<long>(absent), 0);
    EXPECT_STREQ(static_cast<const char *>(w), "");  // base answer
    EXPECT_STREQ(static_cast<const wchar_t *>(s), L"");
    EXPECT_STREQ(static_cast<const char *>(i), "-7");
    EXPECT_STREQ(static_cast<const wchar_t *>(w), L"123");
    EXPECT_STREQ(static_cast<const wchar_t *>(absent), L"");

    // GetSize counts value bytes for numbers and characters including the terminator for strings
    // ("42abc" gives 6, L"123" gives 4). GetStorageSize adds 12 in every case: 4 becomes 16, 6
    // becomes 18, and an empty store gives 12.
    EXPECT_EQ(i.GetSize(), 4u);
    EXPECT_EQ(i.GetStorageSize(), 16u);
    EXPECT_EQ(s.GetSize(), 6u);
    EXPECT_EQ(s.GetStorageSize(), 18u);
    EXPECT_EQ(w.GetSize(), 4u);
    EXPECT_EQ(w.GetStorageSize(), 16u);
    EXPECT_EQ(absent.GetSize(), 0u);
    EXPECT_EQ(absent.GetStorageSize(), 12u);
    EXPECT_EQ(static_cast<StorageType>(u), ST_UINT);

    CWideStringStore big(EPROP_HOST, L"99999999999999999999999");
    // A number too large for a long gives 0 instead of a clipped value.
    EXPECT_EQ(static_cast<long>(big), 0);  // out of range
}

TEST(EvrepModelStores, CopiesAreDeep)
{
    CWideStringStore w(EPROP_HOST, L"abc");
    std::unique_ptr<CAbstractStorageType> copy(w.GetCopy());
    EXPECT_EQ(copy->GetIndex(), EPROP_HOST);
    // GetCopy gives the copy its own text buffer and keeps the property index.
    EXPECT_NE(static_cast<const wchar_t *>(*copy), static_cast<const wchar_t *>(w));
    EXPECT_STREQ(static_cast<const wchar_t *>(*copy), L"abc");
    CWideStringStore absent;
    std::unique_ptr<CAbstractStorageType> acopy(absent.GetCopy());
    EXPECT_EQ(acopy->GetSize(), 0u);
    CIntStore i(EPROP_COUNT, 5);
    // SetValue changes the stored number, and a later copy sees the new value.
    i.SetValue(6);
    std::unique_ptr<CAbstractStorageType> icopy(i.GetCopy());
    EXPECT_EQ(static_cast<int>(*icopy), 6);
}

TEST(EvrepModelNumbers, ToTextTable)
{
    char buf[40];
    // In any base but 10, negative values are printed as their unsigned 32-bit pattern, as -255 in
    // hex and -1 in base 2 show. Base 10 keeps the sign, INT_MIN included. Digits above 9 use
    // lowercase letters, so 35 in base 36 is "z".
    EXPECT_STREQ(itoa(-255, buf, 16), "ffffff01");
    EXPECT_STREQ(itoa(-255, buf, 10), "-255");
    EXPECT_STREQ(ultoa(255, buf, 2), "11111111");
    EXPECT_STREQ(itoa(0, buf, 10), "0");
    EXPECT_STREQ(itoa(INT_MIN, buf, 10), "-2147483648");
    EXPECT_STREQ(itoa(INT_MAX, buf, 10), "2147483647");
    EXPECT_STREQ(ltoa(-1, buf, 10), "-1");
    EXPECT_STREQ(ltoa(-1, buf, 16), "ffffffff");
    EXPECT_STREQ(ultoa(4294967295UL, buf, 10), "4294967295");
    EXPECT_STREQ(ultoa(35, buf, 36), "z");
    EXPECT_STREQ(itoa(-1, buf, 2), "11111111111111111111111111111111");
}

}  // namespace
