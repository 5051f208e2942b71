#include <gtest/gtest.h>
TEST(database, Placeholder) {}
