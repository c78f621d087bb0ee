#include <gtest/gtest.h>

#include "version/version.h"

LM_VERSION_MAIN_PACKAGE("larkmesh.com/cmd/larkmesh-gui/");

namespace lm::version {
namespace {

TEST(Version, CmdNameFromRecord) {
  // The record wins over the file name "version_record_test".
  EXPECT_EQ(CmdName(), "larkmesh-gui");
}

}  // namespace
}  // namespace lm::version
