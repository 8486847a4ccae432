/*
 * Pins the exact text log::subsystem() returns, so changing it fails here.
 */
#include <gtest/gtest.h>

#include "platform/core/Log.h"

namespace lumasift {
namespace {

TEST(Log, LinesCarryTheApplicationsBundleIdentifier) { EXPECT_EQ(log::subsystem(), "com.tessaline.lumasift"); }

}  // namespace
}  // namespace lumasift
