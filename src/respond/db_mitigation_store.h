// DbMitigationStore: the orchestrator's MitigationStore over the PostgreSQL
// store.
//
// Forwards each operation unchanged to a store::Store, which is not owned and
// must outlive it. Thread-safe as the store is.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "respond/mitigation_store.h"
#include "store/store.h"

namespace velmora::respond {

class DbMitigationStore final : public MitigationStore {
 public:
  explicit DbMitigationStore(store::Store& store) : store_(store) {}
  Result<int64_t> InsertMitigation(std::stop_token stop, int64_t attackID, std::string_view rung,
                                   std::string_view state, std::string_view gate,
                                   std::string_view matchJSON,
                                   std::string_view actionJSON) override;
  Result<std::vector<store::MitigationRow>> LiveMitigations(std::stop_token stop) override;
  Result<store::MitigationRow> MitigationByID(std::stop_token stop, int64_t id) override;
  Status SetMitigationState(std::stop_token stop, int64_t id, std::string_view state,
                            std::string_view note, Time at) override;

 private:
  store::Store& store_;
};

}  // namespace velmora::respond
