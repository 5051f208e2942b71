#include <gtest/gtest.h>
TEST(DbLinkTest, Placeholder) {}
