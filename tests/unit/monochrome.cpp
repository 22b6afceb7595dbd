// Every unit test compares messages without colours, as --mono prints them.
#include <gtest/gtest.h>

#include "console/reporter.hpp"

namespace {

class Monochrome : public testing::Environment {
  public:
    void SetUp() override { wc::setMonochrome(true); }
};

const testing::Environment* const kMonochrome =
    testing::AddGlobalTestEnvironment(new Monochrome);  // owned by GoogleTest

}  // namespace
