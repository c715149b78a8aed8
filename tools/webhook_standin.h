// A local webhook receiver, for demos and end-to-end tests of the daemon's
// notifications.
//
// It takes POST on any path, behind an optional bearer token (a wrong or
// missing token is answered 401 {"error":"unauthorized"}). A body that is a
// JSON object (the daemon's record, or a chat message {"text": ...}) is
// printed as one compact JSON line (members in the order received) to `out`
// and, when set, appended to the events file, and answered 200
// {"outcome":"accepted"}; any other body is answered 400. Failure injection
// as every stand-in has it: the first `failFirst` events, then `failPercent`
// percent of the rest, are answered 503 {"error":"injected failure"} and not
// printed.
//
// Built on Standin (standin.h): threads, output and failure injection.
#pragma once

#include <cstdio>

#include "standin.h"

namespace velmora::tools {

struct WebhookOptions {
  WebhookOptions() { common.listen = "127.0.0.1:8095"; }
  StandinOptions common;  // linesFile: the events file
};

class WebhookStandin final : public Standin {
 public:
  // out receives the event lines and must outlive the stand-in.
  WebhookStandin(WebhookOptions opts, std::FILE* out);

 private:
  void handlePost(const httplib::Request& req, httplib::Response& res);
};

}  // namespace velmora::tools
