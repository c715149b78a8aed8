// The PostgreSQL store: attacks and their waves, hourly traffic baselines and
// mitigations.
//
// Open makes a connection pool for the DSN and brings the schema up to date
// (see migrate.h); every operation then takes a connection from the pool for
// its statement (InsertAttack: for its transaction) and gives it back. Every
// value travels as a statement parameter; none is ever spliced into SQL text.
//
// Users: the attack tracker (InsertAttack, UpdateAttack, OpenWave, CloseWave,
// LoadOpenAttacks), the attack tick's baseline writer (UpsertBaselineBin,
// UpsertBaselineBins, PruneBaseline) and the response orchestrator (InsertMitigation,
// SetMitigationState, LiveMitigations, MitigationByID).
//
// Errors are the database client's text unchanged (on one line, with the
// SQLSTATE when the server gave one), except for the prefixes each operation
// names. The store neither retries nor logs. A stop request makes the
// statement in flight fail with kCanceled. The DSN, a secret, appears in no
// error text.
//
// Thread-safe: all operations may be called from any number of threads at
// once. The store holds nothing but the pool; the owner calls Close (or
// destroys the store) after the last call has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/errors.h"
#include "store/migrate.h"

namespace velmora::store {

using Time = std::chrono::system_clock::time_point;

// One row of attack. Times are kept to the microsecond.
struct AttackRow {
  int64_t ID = 0;
  std::string TargetKey{};
  std::string Class{};
  std::string State{};  // "detected", "ongoing", "dormant" or "ended"
  Time StartedAt{};
  Time LastActive{};
  double StartThresholdBps = 0;
  double PeakBps = 0;
  double PeakPps = 0;
  int64_t PeakSrcs = 0;  // must fit the column's 32 bits
  std::string Response{};
  std::optional<Time> EndedAt{};

  bool operator==(const AttackRow&) const = default;
};

// One row of mitigation joined with its attack.
struct MitigationRow {
  int64_t ID = 0;
  int64_t AttackID = 0;
  std::string Rung{};
  std::string State{};   // "proposed", "active", "withdrawn" or "rejected"
  std::string Gate{};    // "auto" or "approve"
  std::string Match{};   // JSON as the database stores it (normalised)
  std::string Action{};  // likewise
  std::string Note{};
  Time CreatedAt{};
  std::optional<Time> EngagedAt{};
  std::optional<Time> WithdrawnAt{};
  std::string TargetKey{};
  std::string Class{};
  std::string AttackState{};
  std::optional<Time> AttackEnded{};
  std::string Response{};
  double AttackThresholdBps = 0;

  bool operator==(const MitigationRow&) const = default;
};

// One row of attack_wave. Times are kept to the microsecond.
struct WaveRow {
  int64_t ID = 0;
  Time StartedAt{};
  std::optional<Time> EndedAt{};  // none while the wave goes on
  double PeakBps = 0;
  double PeakPps = 0;
  int64_t PeakSrcs = 0;

  bool operator==(const WaveRow&) const = default;
};

// The ids InsertAttack gives.
struct InsertedAttack {
  int64_t AttackID = 0;
  int64_t WaveID = 0;
};

// One key's traffic of one hour, as UpsertBaselineBins takes it.
struct BaselineRow {
  std::string Key{};
  Time Hour{};  // a whole UTC hour
  uint64_t Bytes = 0;
  uint64_t Pkts = 0;
  double PeakBps = 0;
  double PeakPps = 0;
};

struct StoreOptions {
  // Most connections open at once; 0 or less: max(4, processors).
  int MaxConns = 0;
  // The migrations to apply; the built-in ones unless a test says otherwise.
  std::span<const MigrationFile> Migrations = BuiltinMigrations();
};

class Pool;

class Store final {
 public:
  // Makes the pool and applies the missing migrations. Fails with the
  // client's error (a DSN that does not parse, an unreachable server, a
  // refused login, a role that may not create tables), with a migration
  // naming error, or with "migration <file>: <cause>" when a migration's SQL
  // fails (that migration is rolled back; earlier ones stay).
  static Result<std::unique_ptr<Store>> Open(std::stop_token stop, std::string_view dsn,
                                             const StoreOptions& options = {});
  ~Store();

  // Closes the pool; later calls fail with kClosed. Idempotent.
  void Close();

  // Inserts the attack (row.ID unused) and its first wave (started at
  // StartedAt, with the row's peaks) in one transaction. On failure neither
  // row remains; a second open attack of one (TargetKey, Class) fails on the
  // unique index attack_open_uq.
  Result<InsertedAttack> InsertAttack(std::stop_token stop, const AttackRow& row);
  // Overwrites state, last activity, the three peaks, response and end time
  // of the row with row.ID; an unknown id updates nothing and is no error.
  Status UpdateAttack(std::stop_token stop, const AttackRow& row);
  // Inserts a wave with zero peaks and no end; gives its id.
  Result<int64_t> OpenWave(std::stop_token stop, int64_t attack_id, Time start);
  // Sets a wave's end and peaks; an unknown id is no error.
  Status CloseWave(std::stop_token stop, int64_t wave_id, Time end, double peak_bps,
                   double peak_pps, int64_t peak_srcs);
  // Every attack not "ended", by ascending id.
  Result<std::vector<AttackRow>> LoadOpenAttacks(std::stop_token stop);

  // Adds bytes and pkts to the bin of (key, hour) and keeps the larger of the
  // stored and the given peak rates. A count beyond the column's signed 64
  // bits fails and writes nothing.
  Status UpsertBaselineBin(std::stop_token stop, std::string_view key, Time hour, uint64_t bytes,
                           uint64_t pkts, double peakBps, double peakPps);
  // All bins in one statement, with the effect of UpsertBaselineBin for each
  // in turn (bins of one key and hour add up). On any failure nothing is
  // written.
  Status UpsertBaselineBins(std::stop_token stop, std::span<const BaselineRow> bins);
  // Deletes the bins of hours strictly before cutoff; gives how many.
  Result<int64_t> PruneBaseline(std::stop_token stop, Time cutoff);

  // Inserts a mitigation; engaged_at is the database's time when state is
  // "active". Gives 0 (no error) when the attack already has a row for the
  // rung, which stays as it was. Errors: "insert mitigation: <cause>".
  Result<int64_t> InsertMitigation(std::stop_token stop, int64_t attack_id, std::string_view rung,
                                   std::string_view state, std::string_view gate,
                                   std::string_view match_json, std::string_view action_json);
  // Sets the state; a non-empty note replaces the stored one; engaged_at
  // becomes at on the first change to "active", withdrawn_at becomes at on a
  // change to "withdrawn" or "rejected". Errors: "set mitigation state:
  // <cause>", or "mitigation <id> not found".
  Status SetMitigationState(std::stop_token stop, int64_t id, std::string_view state,
                            std::string_view note, Time at);
  // The "proposed" and "active" mitigations, by ascending id. Errors of the
  // query: "live mitigations: <cause>".
  Result<std::vector<MitigationRow>> LiveMitigations(std::stop_token stop);
  // One mitigation whatever its state. Errors: "mitigation <id>: <cause>",
  // the cause being kNoRows when there is no such mitigation.
  Result<MitigationRow> MitigationByID(std::stop_token stop, int64_t id);

  // Reads for the operator's console.
  //
  // At most limit attacks, those not ended first, each group newest first;
  // with a non-empty state only those in exactly that state. Errors: "recent
  // attacks: <cause>".
  Result<std::vector<AttackRow>> RecentAttacks(std::stop_token stop, std::string_view state,
                                               int limit);
  // One attack whatever its state. Errors: "attack <id>: <cause>", the cause
  // being kNoRows when there is no such attack.
  Result<AttackRow> AttackByID(std::stop_token stop, int64_t id);
  // The waves of an attack in the order they began; none for an unknown id.
  // Errors: "waves of attack <id>: <cause>".
  Result<std::vector<WaveRow>> AttackWaves(std::stop_token stop, int64_t attackID);
  // Every mitigation, whatever its state, of the given attacks, by attack id
  // and then mitigation id. Errors: "attack mitigations: <cause>".
  Result<std::vector<MitigationRow>> AttackMitigations(std::stop_token stop,
                                                       std::span<const int64_t> attackIDs);

 private:
  explicit Store(std::unique_ptr<Pool> pool);
  Status migrate(std::stop_token stop, std::span<const MigrationFile> files);

  std::unique_ptr<Pool> pool_;
};

}  // namespace velmora::store
