// JOXBaseError: fields, ordered attributes and the shared cursor.
#include <gtest/gtest.h>

#include "JOXBaseError.h"

using joxsdk::IJOXError;
using joxsdk::JOXBaseError;

// Set with a null description reports "<No Description>"; Clear resets ID, level and context to
// their empty values.
TEST(SdkBaseError, SetAndClear)
{
    JOXBaseError e;
    EXPECT_FALSE(e.IsError());
    e.Set(7, L"ctx", nullptr, IJOXError::JOXERR_ERROR);
    EXPECT_TRUE(e.IsError());
    EXPECT_EQ(e.GetID(), 7u);
    EXPECT_EQ(e.GetLevel(), IJOXError::JOXERR_ERROR);
    EXPECT_STREQ(e.GetContext(), L"ctx");
    EXPECT_STREQ(e.GetDescription(), L"<No Description>");
    e.Clear();
    EXPECT_FALSE(e.IsError());
    EXPECT_EQ(e.GetID(), 0u);
    EXPECT_EQ(e.GetLevel(), IJOXError::JOXERR_NONE);
    EXPECT_STREQ(e.GetContext(), L"");
}

// A second SetAttribute with the same name appends rather than replaces: name lookup finds the
// first, index 1 the second, and index 2 is past the end; a new Set drops all attributes.
TEST(SdkBaseError, AttributesAppendAndSetDropsThem)
{
    JOXBaseError e;
    e.Set(1, L"c", L"d", IJOXError::JOXERR_WARNING);
    e.SetAttribute(L"n", L"first");
    e.SetAttribute(L"n", L"second");
    EXPECT_STREQ(e.GetAttribute(L"n"), L"first");
    EXPECT_STREQ(e.GetAttribute(1u), L"second");
    EXPECT_EQ(e.GetAttribute(2u), nullptr);
    EXPECT_EQ(e.GetAttribute(L"missing"), nullptr);
    e.Set(2, L"c", L"d", IJOXError::JOXERR_ERROR);
    EXPECT_EQ(e.GetAttribute(L"n"), nullptr);
}

// The name walk keeps its cursor in the caller's position, which stops at the count of 2 and stays
// there; the data walk takes no argument and uses the object's own cursor.
TEST(SdkBaseError, FindWalksStopAtTheCount)
{
    JOXBaseError e;
    unsigned int position = 99;
    EXPECT_EQ(e.FindFirstAttributeName(position), nullptr);
    e.SetAttribute(L"a", L"1");
    e.SetAttribute(L"b", L"2");
    EXPECT_STREQ(e.FindFirstAttributeName(position), L"a");
    EXPECT_EQ(position, 0u);
    EXPECT_STREQ(e.FindNextAttributeName(position), L"b");
    EXPECT_EQ(e.FindNextAttributeName(position), nullptr);
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(e.FindNextAttributeName(position), nullptr);
    EXPECT_EQ(position, 2u);
    EXPECT_STREQ(e.FindFirstAttributeData(), L"1");
    EXPECT_STREQ(e.FindNextAttributeData(), L"2");
    EXPECT_EQ(e.FindNextAttributeData(), nullptr);
}
