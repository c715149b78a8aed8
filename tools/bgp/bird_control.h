// A client of BIRD's control socket: the text protocol birdc speaks.
//
// Each command opens its own connection, reads BIRD's greeting, sends one
// line and reads the reply: lines "CODE-text" (more follow), " text" (more of
// the previous code) and a last line "CODE text". Codes 0xxx report actions,
// 1xxx and 2xxx carry tables, 8xxx and 9xxx are errors. Every command has a
// deadline; a silent BIRD gives an error, never a hang.
//
// The parsers of the replies the bridge reads (show protocols, route counts)
// are pure functions exposed for tests. BirdControl holds only the socket
// path and is thread-safe: BIRD serves several control connections at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace velmora::bgp {

// One reply line: its code (the one of the line it continues when it has
// none) and its text.
struct ReplyLine {
  int Code = 0;
  std::string Text;
};

struct Reply {
  std::vector<ReplyLine> Lines;  // the last one ends the reply
  int Code() const { return Lines.empty() ? 0 : Lines.back().Code; }
  bool IsError() const { return Code() >= 8000; }
  // The texts of the lines with this code, in order.
  std::vector<std::string> Texts(int code) const;
  // The lines' texts joined by "; " (for messages).
  std::string Summary() const;
};

// Parses a whole reply, e.g. "0002-Reading configuration\n0003 Reconfigured\n".
// Fails when a line does not follow the protocol.
Result<Reply> ParseReply(std::string_view text);

// One line of "show protocols".
struct ProtocolState {
  std::string Name{};
  std::string Proto{};   // "BGP", "Static", ...
  std::string State{};   // "up", "start", "down", ...
  std::string Info{};    // for BGP: "Established", "Active", "Connect", ...
  std::string Detail{};  // what follows the info, e.g. "Socket: Connection refused"
  bool Established() const { return Proto == "BGP" && State == "up" && Info == "Established"; }
};
std::vector<ProtocolState> ParseProtocols(const Reply& r);

// The first number of "N of M routes for K networks in table T" (code 1007 in
// BIRD 2.0's "show route ... count" replies); fails when there is none.
Result<uint64_t> ParseRouteCount(const Reply& r);

class BirdControl {
 public:
  explicit BirdControl(std::string socketPath) : path_(std::move(socketPath)) {}

  // Runs one command. Fails with "bird control <path>: <reason>" when the
  // socket cannot be reached or the deadline passes; a reply with an error
  // code is still a Reply.
  Result<Reply> Command(std::string_view command, Duration timeout) const;

  // "configure check \"<file>\"": fails with BIRD's message when the file
  // does not parse.
  Status Check(std::string_view file, Duration timeout) const;
  // "configure": fails with BIRD's message unless BIRD reports the new
  // configuration taken (codes 0003 or 0004).
  Status Configure(Duration timeout) const;
  Result<std::vector<ProtocolState>> Protocols(Duration timeout) const;
  // The routes that BIRD holds from one protocol.
  Result<uint64_t> RouteCount(std::string_view protocol, Duration timeout) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velmora::bgp
