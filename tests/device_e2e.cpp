#include <gtest/gtest.h>
TEST(device, Placeholder) {}
