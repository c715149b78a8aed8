// A local stand-in for the Sontrel signalling service, for demos and
// end-to-end tests.
//
// It serves the one route the daemon calls and one to look at what it holds,
// each behind an optional bearer token (a wrong or missing token is answered
// 401 {"error":"unauthorized"}):
//
//   PUT /v0/announcements  takes the daemon's whole desired set, a JSON object
//                          whose "announcements" member is a list (else 400).
//                          Prints it as one compact JSON line (members in the
//                          order received) to `out` and, when set, appends it
//                          to the announcements file; it becomes the set held;
//                          answers 200 {"outcome":"accepted"}.
//                          Failure injection: the first `failFirst` sets, then
//                          `failPercent` percent of the rest, are answered 503
//                          {"error":"injected failure"}; with `replyStatus`
//                          other than 200, every set is answered with that
//                          status and `replyBody` (text/plain). Sets not
//                          answered 200 are neither printed nor held (the
//                          daemon counts them as failed pushes) and get a WARN
//                          line on standard error.
//   GET /v0/announcements  200 with the set held, {"announcements":[]} before
//                          the first one.
//
// Built on Standin (standin.h): threads, output and failure injection.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "standin.h"

namespace velmora::tools {

struct SignalOptions {
  SignalOptions() { common.listen = "127.0.0.1:8090"; }
  StandinOptions common;  // linesFile: the announcements file
  int replyStatus = 200;  // 200..599
  std::string replyBody;  // with replyStatus other than 200
};

class SignalStandin final : public Standin {
 public:
  // out receives the announcement lines and must outlive the stand-in.
  SignalStandin(SignalOptions opts, std::FILE* out);

  // The set held, as its compact JSON line.
  std::string Held() const;

 private:
  void handlePut(const httplib::Request& req, httplib::Response& res);

  int replyStatus_;
  std::string replyBody_;
  mutable std::mutex mu_;  // guards held_
  std::string held_ = R"({"announcements":[]})";
};

}  // namespace velmora::tools
