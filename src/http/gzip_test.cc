/*
 * Tests the Accept-Encoding decision against a table of header values, and the compressor by
 * inflating its output with zlib directly and comparing it with the input.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace velmora::http {
namespace {

std::string gunzip(const std::string& z) {
  z_stream zs{};
  // With 16 added to the window bits, inflate takes gzip framing only, so a zlib-framed stream
  // would fail.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // Room for 1 MiB; the longest input here is 200000 bytes.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(Gzip, AcceptsGzip) {
  struct Row {
    std::string header;
    bool want;
  };
  const Row rows[] = {
      {"gzip", true},
      {"deflate, gzip", true},
      {"GZIP;q=0.5", true},
      {"gzip;q=0", false},
      {"identity", false},
      {"*", true},
      {"br, gzip;q=0.0", false},
      {"", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.header);
    ServerRequest req;
    // The lower-case name also shows that the lookup ignores case.
    req.headers = {{"accept-encoding", r.header}};
    EXPECT_EQ(AcceptsGzip(req), r.want);
  }
  // A missing header, unlike the empty one in the last row.
  EXPECT_FALSE(AcceptsGzip(ServerRequest{}));
}

TEST(Gzip, RoundTrips) {
  for (const std::string& data : {std::string(), std::string("x"), std::string(200000, 'a')}) {
    SCOPED_TRACE(data.size());
    auto z = Gzip(data);
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(gunzip(*z), data);
  }
}

}  // namespace
}  // namespace velmora::http
