// libFuzzer target: velmoractl's reply decoding. FormatList must turn any
// reply body into lines or an error, without a crash, a leak, an uncaught
// exception or a stack overflow (nesting is bounded). A successful decode
// always ends with a line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ctl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto lines = velmora::ctl::FormatList(body);
  if (lines && (lines->empty() || lines->back() != '\n')) std::abort();
  return 0;
}
