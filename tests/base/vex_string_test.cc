/*
 * Checks how String holds its text and its buffer. Pointers saved from c_str() before an
 * assignment are compared with those after it, which shows whether the buffer was reused or
 * replaced, while the text itself is checked by value. The tests build their own strings and
 * depend on no order.
 */
#include "base/vex_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vexqorm::String;

TEST(VexStringTest, NullGivesAnEmptyTextThatTakes15CharactersInPlace) {
    String s(nullptr);
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(0u, s.size());
    const char* buffer = s.c_str();
    s = "abc";
    EXPECT_EQ(buffer, s.c_str());
    s = "123456789012345";
    EXPECT_EQ(buffer, s.c_str());
    EXPECT_STREQ("123456789012345", s.c_str());
}

TEST(VexStringTest, AssignmentGrowsOnlyWhenNeeded) {
    String s(nullptr);
    const char* small = s.c_str();
    s = "12345678901234567890";
    const char* grown = s.c_str();
    EXPECT_NE(small, grown);
    EXPECT_EQ(20u, s.size());
    s = "x";
    s = "abcdefghijklmnopqrst";  // fits the 21 bytes now held
    EXPECT_EQ(grown, s.c_str());
    // Null empties the text but gives no memory back, so the pointer saved after the growth still
    // matches.
    s = nullptr;
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(grown, s.c_str());
}

TEST(VexStringTest, AssigningALongerStringTakesItsCapacity) {
    String wide("123456789012345678901234567890");
    // The text shrinks to one character while the 31 bytes stay, and narrow takes over that
    // capacity, not just the text.
    wide = "x";
    String narrow(nullptr);
    narrow = wide;
    EXPECT_STREQ("x", narrow.c_str());
    const char* buffer = narrow.c_str();
    narrow = "12345678901234567890123456789";  // 29 characters fit the 31 bytes taken over
    EXPECT_EQ(buffer, narrow.c_str());

    String copy(wide);
    EXPECT_STREQ("x", copy.c_str());
    String& alias = copy;
    copy = alias;
    EXPECT_STREQ("x", copy.c_str());
}

TEST(VexStringTest, IndexingBeyondTheTextGivesTheSharedDummy) {
    String s("ab");
    EXPECT_EQ('a', s[0]);
    // Index 2 is the length and reads the terminator; the dummy begins at 3.
    EXPECT_EQ('\0', s[2]);
    char& dummy = s[3];
    dummy = 'z';
    EXPECT_STREQ("ab", s.c_str());
    String other("cd");
    EXPECT_EQ(&dummy, &other[100]);
    EXPECT_STREQ("cd", other.c_str());
    s[1] = 'B';
    EXPECT_STREQ("aB", s.c_str());
}

TEST(VexStringTest, EqualTextsCompareEqualWhateverTheirCapacity) {
    String a("abc");
    String b(nullptr);
    b = "abc";
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == a);
    b = "abd";
    EXPECT_FALSE(a == b);
}

TEST(VexStringTest, SelfTextAssignmentKeepsTheText) {
    String s("hello");
    // The source lies in the destination's own buffer, so clearing it before copying would lose
    // the text.
    s = s.c_str();
    EXPECT_STREQ("hello", s.c_str());
}

}  // namespace
