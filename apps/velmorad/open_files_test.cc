/*
 * Lowers the process's real soft limit, then checks that RaiseOpenFilesLimit brings it back up.
 */
#include "open_files.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace velmora::daemon {
namespace {

TEST(OpenFiles, RaisesTheSoftLimitToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 2) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = before;
  // A hard limit of 4096 gives 2048, leaving something to raise.
  lowered.rlim_cur = before.rlim_max / 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto got = RaiseOpenFilesLimit();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, before.rlim_max);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  // The limit is process-wide, so later tests need it restored.
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace velmora::daemon
