// velmoractl: lists, approves and rejects mitigations through velmorad's
// admin API. See ctl.h.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ctl.h"

int main(int argc, char** argv) {
  const char* env = std::getenv(std::string(velmora::ctl::kTokenEnv).c_str());
  const std::vector<std::string> args(argv + 1, argv + argc);
  velmora::http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  opts.max_body = 64 << 20;  // a list of many thousand mitigations
  opts.max_idle = 1;
  const velmora::http::Client client(opts);
  velmora::ctl::Outcome o = velmora::ctl::Run(args, env != nullptr ? env : "", client);
  std::fwrite(o.out.data(), 1, o.out.size(), stdout);
  std::fwrite(o.err.data(), 1, o.err.size(), stderr);
  return o.status;
}
