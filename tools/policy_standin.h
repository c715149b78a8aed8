// A local stand-in for the Dravel policy service, for demos and end-to-end tests.
//
// It serves the two routes the daemon calls, each behind an optional bearer token
// (a wrong or missing token is answered 401 {"error":"unauthorized"}):
//
//   POST /v0/commands  prints the command as one compact JSON line (members in
//                      the order received) to `out` and, when set, appends it to
//                      the commands file; answers 200 {"outcome":"blocked",
//                      "block_id":N} for an enforced "block-service" command
//                      (N counts from 1) and 200 {"outcome":"accepted"} for any
//                      other. A body that is not a JSON object gets 400. Failure
//                      injection: the first `failFirst` commands, then
//                      `failPercent` percent of the rest, are answered 503
//                      {"error":"injected failure"} and not printed.
//   GET /v0/groups     200 with the content of the groups file, read afresh on
//                      every request (so a demo can edit it while running); with
//                      no file, 503 {"error":"enrichment disabled"}, which the
//                      daemon reads as enrichment switched off at the service.
//
// Built on Standin (standin.h): threads, output and failure injection.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "standin.h"

namespace velmora::tools {

struct PolicyOptions {
  StandinOptions common;   // linesFile: the commands file
  std::string groupsFile;  // empty: enrichment disabled
};

class PolicyStandin final : public Standin {
 public:
  // out receives the command lines and must outlive the stand-in.
  PolicyStandin(PolicyOptions opts, std::FILE* out);

 private:
  void handleCommand(const httplib::Request& req, httplib::Response& res);
  void handleGroups(const httplib::Request& req, httplib::Response& res);

  std::string groupsFile_;
  std::atomic<int64_t> blockIds_{0};
};

}  // namespace velmora::tools
