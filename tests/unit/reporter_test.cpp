#include "console/reporter.hpp"

#include <gtest/gtest.h>

namespace wc {
namespace {

TEST(Reporter, MonoWarningWithoutError) {
    EXPECT_EQ(formatReport(false, -1, true, "Failed to fetch home path.", {}, nullptr),
              "WARNING: Failed to fetch home path.\n");
}

}  // namespace
}  // namespace wc
