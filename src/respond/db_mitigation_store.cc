/*
 * Passes the orchestrator's reads and writes of mitigation rows straight to the store and adds no
 * lock, retry or check of its own, so results and errors reach the caller as the store gave them.
 */
#include "respond/db_mitigation_store.h"

namespace velmora::respond {

Status DbMitigationStore::SetMitigationState(std::stop_token stop, int64_t id,
                                             std::string_view state, std::string_view note,
                                             Time at) {
  return store_.SetMitigationState(stop, id, state, note, at);
}

// An id of 0 without an error passes through as it is: Orchestrator::engage reads it as "this
// attack already has the rung" and does nothing more.
Result<int64_t> DbMitigationStore::InsertMitigation(std::stop_token stop, int64_t attackID,
                                                    std::string_view rung, std::string_view state,
                                                    std::string_view gate,
                                                    std::string_view matchJSON,
                                                    std::string_view actionJSON) {
  return store_.InsertMitigation(stop, attackID, rung, state, gate, matchJSON, actionJSON);
}

Result<std::vector<store::MitigationRow>> DbMitigationStore::LiveMitigations(std::stop_token stop) {
  return store_.LiveMitigations(stop);
}

Result<store::MitigationRow> DbMitigationStore::MitigationByID(std::stop_token stop, int64_t id) {
  return store_.MitigationByID(stop, id);
}

}  // namespace velmora::respond
