#include "config_check.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace velmora::daemon {
namespace {

using ::testing::ElementsAre;

// The lines logged while it lives, without their date and time.
class CapturedLog {
 public:
  CapturedLog() {
    log::SetSink([this](std::string_view line) {
      // "YYYY/MM/DD HH:MM:SS " is 20 bytes; the trailing newline goes too.
      std::string l(line.substr(20));
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(std::move(l));
    });
  }
  ~CapturedLog() { log::SetSink(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

class TempConfig {
 public:
  explicit TempConfig(const std::string& content) {
    char name[] = "/tmp/velmorad-check-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
  }
  ~TempConfig() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string configText(const std::string& listen = "127.0.0.1:4739",
                       const std::string& sender = "127.0.0.1", const std::string& extra = "") {
  return "instance: lab\n"
         "listen_addr: \"" +
         listen +
         "\"\n"
         "senders: [{ip: \"" +
         sender +
         "\", name: r}]\n"
         "enactor: {url: http://127.0.0.1:8080, token: t}\n" +
         extra;
}

TEST(LoadConfig, LogsTheWarningsAndGivesTheConfiguration) {
  TempConfig f(configText() + "metrics_adr: \":9108\"\n");
  CapturedLog log;
  auto got = LoadConfig(f.path());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Instance, "lab");
  EXPECT_EQ(got->MetricsAddr, "");
  EXPECT_THAT(log.lines(), ElementsAre("WARN unknown configuration key metrics_adr (did you mean "
                                       "metrics_addr?) line=5"));
}

}  // namespace
}  // namespace velmora::daemon
