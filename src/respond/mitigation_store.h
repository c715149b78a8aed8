// MitigationStore: the mitigation rows as the orchestrator uses them.
//
// The daemon's implementation is DbMitigationStore over the PostgreSQL
// store; tests use testing::RecordingMitigationStore. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "respond/approvals.h"
#include "store/store.h"

namespace velmora::respond {

class MitigationStore {
 public:
  virtual ~MitigationStore() = default;
  // A new row; engaged_at is the database's time when state is "active".
  // Gives 0 and no error when the attack already has a row for the rung.
  virtual Result<int64_t> InsertMitigation(std::stop_token stop, int64_t attackID,
                                           std::string_view rung, std::string_view state,
                                           std::string_view gate, std::string_view matchJSON,
                                           std::string_view actionJSON) = 0;
  // Every "proposed" or "active" row with its attack, by ascending id.
  virtual Result<std::vector<store::MitigationRow>> LiveMitigations(std::stop_token stop) = 0;
  // One row with its attack; an unknown id fails with a text containing
  // "no row".
  virtual Result<store::MitigationRow> MitigationByID(std::stop_token stop, int64_t id) = 0;
  // Sets the state (a non-empty note replaces the stored one; engaged_at and
  // withdrawn_at as the store documents); an unknown id fails with a text
  // containing "not found".
  virtual Status SetMitigationState(std::stop_token stop, int64_t id, std::string_view state,
                                    std::string_view note, Time at) = 0;
};

}  // namespace velmora::respond
