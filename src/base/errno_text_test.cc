/*
 * Checks the text for three common error numbers, with the first letter lowered; the wording is
 * glibc's in the C locale.
 */
#include "base/errno_text.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ErrnoText, LowerCaseSystemText) {
  struct Row {
    int err;
    const char* want;
  } rows[] = {
      {ENOENT, "no such file or directory"},
      {EADDRINUSE, "address already in use"},
      {EACCES, "permission denied"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.err);
    EXPECT_EQ(ErrnoText(r.err), r.want);
  }
}

}  // namespace
}  // namespace velmora
