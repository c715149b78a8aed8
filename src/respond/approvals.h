// The operator decisions the admin API serves: listing the live mitigations
// and approving or rejecting a proposed one.
//
// Implemented by the orchestrator (orchestrator.h); the admin API's handler
// (admin.h) holds one. Implementations are safe to call from several request
// threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/store.h"

namespace velmora::respond {

using Time = std::chrono::system_clock::time_point;

// A live mitigation as the admin API lists it.
struct ListedMitigation {
  store::MitigationRow Row{};
  // The entry the signalling service receives while the rung is active, as
  // JSON; "" for a rung that announces nothing.
  std::string Announces{};
  // What approving it does, in words.
  std::string Does{};
  bool operator==(const ListedMitigation&) const = default;
};

class Approvals {
 public:
  virtual ~Approvals() = default;

  // The live ("proposed" and "active") mitigations by ascending id; with a
  // non-empty state only those in exactly that state. Does not wait for the
  // orchestrator's other work.
  virtual Result<std::vector<ListedMitigation>> List(std::stop_token stop,
                                                     std::string_view state) = 0;
  // Moves a "proposed" mitigation to "active" at now, storing a non-empty
  // note, and puts it in force. Errors: the store's (containing "no row" for
  // an unknown id, "not found" when the row vanished), or "mitigation <id> is
  // <state>, not proposed".
  virtual Status Approve(std::stop_token stop, Time now, int64_t id, std::string_view note) = 0;
  // Moves a "proposed" mitigation to "rejected" at now; errors as Approve.
  virtual Status Reject(std::stop_token stop, Time now, int64_t id, std::string_view note) = 0;
};

}  // namespace velmora::respond
