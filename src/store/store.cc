/*
 * Keeps attacks, their waves, the mitigations against them and hourly traffic baselines in
 * PostgreSQL. Open builds a connection pool whose connections get the prepared statements, then
 * applies pending migrations before it hands out the store. The other methods check their input
 * where a value could be cut or overflow, turn times and floats into text, and run a named
 * statement inside a lambda passed to the pool. Rows come back by column position, so the select
 * lists and the row readers must change together. Failures return as Status or Result values,
 * often prefixed with the operation.
 */
#include "store/store.h"

#include <cmath>
#include <limits>
#include <utility>

#include "store/pool.h"

#include <pqxx/nontransaction>
#include <pqxx/result>
#include <pqxx/transaction>

namespace velmora::store {
namespace {

using std::chrono::microseconds;

// A time column read as whole microseconds since 1970, exactly (extract's
// result is double precision before PostgreSQL 14).
std::string micros(std::string_view col) {
  // Whole seconds and the fraction are taken apart so that no large double is scaled. For
  // 12:00:07.250000 extract(microseconds) gives 7250000, seconds included, and % 1000000 leaves
  // 250000. A NULL column stays NULL. The column name is pasted into the SQL as it is, so pass
  // fixed names, not input.
  return fmt::format(
      "(extract(epoch from date_trunc('second', {0}))::bigint * 1000000"
      " + extract(microseconds from {0})::bigint % 1000000)",
      col);
}

// attackFrom reads these twelve columns by index, 0 to 11, so a change of order here needs the
// same change there. This string and kMitigationSelect must stay above kStatements, which copies
// them while the file's globals are initialised in order.
const std::string kAttackColumns = fmt::format(
    "id, target_key, class, state, {}, {}, start_threshold_bps, peak_bps, peak_pps, peak_srcs,"
    " response, {}",
    micros("started_at"), micros("last_active"), micros("ended_at"));

// Seventeen columns, read by index in mitigationFrom. The text ends after the join so that each
// statement can append its own WHERE. Index 14 is the attack's ended_at, not the mitigation's.
const std::string kMitigationSelect = fmt::format(
    "SELECT m.id, m.attack_id, m.rung, m.state, m.gate, m.match::text, m.action::text, m.note,"
    " {}, {}, {}, a.target_key, a.class, a.state, {}, a.response, a.start_threshold_bps"
    " FROM mitigation m JOIN attack a ON a.id = m.attack_id",
    micros("m.created_at"), micros("m.engaged_at"), micros("m.withdrawn_at"), micros("a.ended_at"));

// Counts add up and peaks keep the larger value: a stored bin of 100 bytes with max_bps 8 that
// meets 50 bytes with max_bps 9 becomes 150 and 9. Writing the same bin twice therefore counts its
// traffic twice.
constexpr std::string_view kBaselineConflict =
    " ON CONFLICT (target_key, hour_utc) DO UPDATE SET"
    " bytes = baseline_bin.bytes + EXCLUDED.bytes,"
    " pkts = baseline_bin.pkts + EXCLUDED.pkts,"
    " max_bps = GREATEST(baseline_bin.max_bps, EXCLUDED.max_bps),"
    " max_pps = GREATEST(baseline_bin.max_pps, EXCLUDED.max_pps)";

// The prepared statements every connection defines.
struct Statement {
  // The exec_prepared calls find a statement by this text, so a rename must be made in both
  // places; a mismatch shows only when the call runs.
  const char* name;
  std::string sql;
};
// The casts on parameters settle their types when a statement is prepared, which matters most
// where one parameter appears in several places, as $2 to $4 do in set_mitigation_state. Parameter
// numbers follow the argument order of the matching exec_prepared call.
const Statement kStatements[] = {
    {"insert_attack",
     "INSERT INTO attack (target_key, class, state, started_at, last_active,"
     " start_threshold_bps, peak_bps, peak_pps, peak_srcs, response, ended_at)"
     " VALUES ($1, $2, $3, $4::timestamptz, $5::timestamptz, $6::float8, $7::float8, $8::float8,"
     " $9::integer, $10, $11::timestamptz) RETURNING id"},
    {"insert_first_wave",
     "INSERT INTO attack_wave (attack_id, started_at, peak_bps, peak_pps, peak_srcs)"
     " VALUES ($1, $2::timestamptz, $3::float8, $4::float8, $5::integer) RETURNING id"},
    {"update_attack",
     "UPDATE attack SET state = $2, last_active = $3::timestamptz, peak_bps = $4::float8,"
     " peak_pps = $5::float8, peak_srcs = $6::integer, response = $7, ended_at = $8::timestamptz"
     " WHERE id = $1"},
    {"open_wave",
     "INSERT INTO attack_wave (attack_id, started_at) VALUES ($1, $2::timestamptz) RETURNING id"},
    {"close_wave",
     "UPDATE attack_wave SET ended_at = $2::timestamptz, peak_bps = $3::float8,"
     " peak_pps = $4::float8, peak_srcs = $5::integer WHERE id = $1"},
    {"load_open_attacks",
     fmt::format("SELECT {} FROM attack WHERE state <> 'ended' ORDER BY id", kAttackColumns)},
    {"upsert_baseline_bin",
     fmt::format("INSERT INTO baseline_bin (target_key, hour_utc, bytes, pkts, max_bps, max_pps)"
                 " VALUES ($1, $2::timestamptz, $3::bigint, $4::bigint, $5::float8, $6::float8){}",
                 kBaselineConflict)},
    {"upsert_baseline_bins",
     fmt::format("INSERT INTO baseline_bin (target_key, hour_utc, bytes, pkts, max_bps, max_pps)"
                 " SELECT k, h, sum(b)::bigint, sum(p)::bigint, max(bps), max(pps)"
                 " FROM unnest($1::text[], $2::timestamptz[], $3::bigint[], $4::bigint[],"
                 " $5::float8[], $6::float8[]) AS u(k, h, b, p, bps, pps)"
                 " GROUP BY k, h{}",
                 kBaselineConflict)},
    {"prune_baseline", "DELETE FROM baseline_bin WHERE hour_utc < $1::timestamptz"},
    {"insert_mitigation",
     "INSERT INTO mitigation (attack_id, rung, state, gate, match, action, engaged_at)"
     " VALUES ($1, $2, $3::text, $4, $5::jsonb, $6::jsonb,"
     " CASE WHEN $3::text = 'active' THEN now() END)"
     " ON CONFLICT (attack_id, rung) DO NOTHING RETURNING id"},
    {"set_mitigation_state",
     "UPDATE mitigation SET state = $2::text,"
     " note = CASE WHEN $3::text <> '' THEN $3::text ELSE note END,"
     " engaged_at = CASE WHEN $2::text = 'active' AND engaged_at IS NULL"
     " THEN $4::timestamptz ELSE engaged_at END,"
     " withdrawn_at = CASE WHEN $2::text IN ('withdrawn', 'rejected')"
     " THEN $4::timestamptz ELSE withdrawn_at END"
     " WHERE id = $1"},
    {"live_mitigations",
     kMitigationSelect + " WHERE m.state IN ('proposed', 'active') ORDER BY m.id"},
    {"mitigation_by_id", kMitigationSelect + " WHERE m.id = $1"},
    {"recent_attacks", fmt::format("SELECT {} FROM attack WHERE $1::text = '' OR state = $1::text"
                                   " ORDER BY (state = 'ended'), id DESC LIMIT $2::integer",
                                   kAttackColumns)},
    {"attack_by_id", fmt::format("SELECT {} FROM attack WHERE id = $1", kAttackColumns)},
    {"attack_waves", fmt::format("SELECT id, {}, {}, peak_bps, peak_pps, peak_srcs FROM attack_wave"
                                 " WHERE attack_id = $1 ORDER BY started_at, id",
                                 micros("started_at"), micros("ended_at"))},
    {"attack_mitigations",
     kMitigationSelect + " WHERE m.attack_id = ANY($1::bigint[]) ORDER BY m.attack_id, m.id"},
};

// Given to Pool::Create by Open as the setup step for connections, since a prepared statement
// belongs to one server session and can't be shared between them.
void prepareStatements(pqxx::connection_base& db) {
  for (const Statement& s : kStatements) db.prepare(s.name, s.sql);
}

// A time as the server reads it: UTC, to the microsecond (finer parts are
// dropped towards the past).
std::string timeText(Time t) {
  // floor rounds towards the past, also before 1970, which keeps the time of day from going
  // negative. One microsecond before the epoch gives day -1 and 23:59:59.999999, where plain
  // truncation would give day 0 and a negative remainder.
  const auto us = std::chrono::floor<microseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(us);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{us - day};
  // The zero padding carries meaning in the fraction: 7250 microseconds must read .007250, not
  // .7250. The +00 keeps the session's time zone setting from shifting the value.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}+00",
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), hms.subseconds().count());
}

// A float as the server reads it, exactly (shortest round-trip digits).
std::string floatText(double v) {
  // NaN and the infinities get PostgreSQL's own spellings, whatever the sign of the NaN. They hold
  // no character that needs quoting, so UpsertBaselineBins can put them into array literals as
  // they are.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", v);
}

// A nullable time parameter: the text, or a null pointer for NULL.
const char* nullable(const std::optional<std::string>& s) {
  // The pointer borrows from s, so the optional must outlive the exec_prepared call. That is why
  // callers keep it in a named local.
  return s.has_value() ? s->c_str() : nullptr;
}

// Kept apart from nullable so that the caller owns the text the pointer will refer to.
std::optional<std::string> optTimeText(const std::optional<Time>& t) {
  if (!t.has_value()) return std::nullopt;
  return timeText(*t);
}

// Throws when a time column's value lies outside what Time holds.
Time fromMicros(int64_t us) {
  // The limit is 9223372036854775 microseconds, about 292 years either side of 1970. A value
  // within it can be multiplied by 1000, as a nanosecond count needs, without overflowing 64 bits.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000;
  if (us > kLimit || us < -kLimit) {
    throw std::range_error(fmt::format("time of {} microseconds out of range", us));
  }
  return Time(std::chrono::duration_cast<Time::duration>(microseconds(us)));
}

// For columns that may be NULL, such as ended_at or engaged_at. The field must come from a
// micros() expression, not from a raw timestamp.
std::optional<Time> optTime(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return fromMicros(f.as<int64_t>());
}

// Text parameters travel NUL-terminated; a NUL inside would cut the value.
Status checkText(std::string_view what, std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return Failf("{} holds a NUL byte", what);
  return {};
}

// Rows carry the count in 64 bits but the statements cast it to a 32-bit integer. A count of
// 3000000000 exceeds 2147483647 and is refused here, before a connection is used.
Status checkSrcs(int64_t srcs) {
  if (srcs < std::numeric_limits<int32_t>::min() || srcs > std::numeric_limits<int32_t>::max()) {
    return Failf("peak sources {} out of range for peak_srcs", srcs);
  }
  return {};
}

// Callers cast the count to int64_t or print it for a bigint. Without this bound, 2^63 would turn
// negative in the cast and be subtracted from the stored sum.
Status checkCount(std::string_view what, uint64_t n) {
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Failf("{} {} out of range for a signed 64-bit column", what, n);
  }
  return {};
}

// Runs before the pool is asked for a connection, so a refused row leaves the database untouched.
Status checkAttackRow(const AttackRow& row) {
  RETURN_IF_ERROR(checkText("target key", row.TargetKey));
  RETURN_IF_ERROR(checkText("class", row.Class));
  RETURN_IF_ERROR(checkText("state", row.State));
  RETURN_IF_ERROR(checkText("response", row.Response));
  return checkSrcs(row.PeakSrcs);
}

// Shared by the single and the bulk upsert, so both accept the same range of values.
Status checkBin(std::string_view key, uint64_t bytes, uint64_t pkts) {
  RETURN_IF_ERROR(checkText("target key", key));
  RETURN_IF_ERROR(checkCount("bytes", bytes));
  return checkCount("packets", pkts);
}

// Indexes follow kAttackColumns. as<T>() throws on NULL, so ended_at is the one column here that
// may be NULL.
AttackRow attackFrom(const pqxx::row& r) {
  AttackRow a;
  a.ID = r[0].as<int64_t>();
  a.TargetKey = r[1].as<std::string>();
  a.Class = r[2].as<std::string>();
  a.State = r[3].as<std::string>();
  a.StartedAt = fromMicros(r[4].as<int64_t>());
  a.LastActive = fromMicros(r[5].as<int64_t>());
  a.StartThresholdBps = r[6].as<double>();
  a.PeakBps = r[7].as<double>();
  a.PeakPps = r[8].as<double>();
  a.PeakSrcs = r[9].as<int64_t>();
  a.Response = r[10].as<std::string>();
  a.EndedAt = optTime(r[11]);
  return a;
}

// Indexes follow kMitigationSelect. Match and Action arrive as JSON text through the ::text casts.
// The three optTime columns may be NULL; a NULL in another column throws.
MitigationRow mitigationFrom(const pqxx::row& r) {
  MitigationRow m;
  m.ID = r[0].as<int64_t>();
  m.AttackID = r[1].as<int64_t>();
  m.Rung = r[2].as<std::string>();
  m.State = r[3].as<std::string>();
  m.Gate = r[4].as<std::string>();
  m.Match = r[5].as<std::string>();
  m.Action = r[6].as<std::string>();
  m.Note = r[7].as<std::string>();
  m.CreatedAt = fromMicros(r[8].as<int64_t>());
  m.EngagedAt = optTime(r[9]);
  m.WithdrawnAt = optTime(r[10]);
  m.TargetKey = r[11].as<std::string>();
  m.Class = r[12].as<std::string>();
  m.AttackState = r[13].as<std::string>();
  m.AttackEnded = optTime(r[14]);
  m.Response = r[15].as<std::string>();
  m.AttackThresholdBps = r[16].as<double>();
  return m;
}

// Indexes follow the select list of attack_waves. open_wave sets no peaks, so until CloseWave
// writes them they rest on the table's defaults, and a NULL there would throw.
WaveRow waveFrom(const pqxx::row& r) {
  WaveRow w;
  w.ID = r[0].as<int64_t>();
  w.StartedAt = fromMicros(r[1].as<int64_t>());
  w.EndedAt = optTime(r[2]);
  w.PeakBps = r[3].as<double>();
  w.PeakPps = r[4].as<double>();
  w.PeakSrcs = r[5].as<int64_t>();
  return w;
}

// An array literal of texts: {"a","b \"c\""}.
void appendArrayText(std::string& out, std::string_view s) {
  // Elements are quoted without exception, so commas, braces, spaces, an empty text or the bare
  // word NULL in a key stay plain text.
  out.push_back('"');
  for (char c : s) {
    // Inside the quotes just these two characters are special to the array parser; a backslash
    // before each keeps a key from ending its element early.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

Store::Store(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
Store::~Store() { Close(); }

// pool_ stays set after closing, and the destructor calls this again after an explicit Close, so
// Pool::Close must bear repeated calls.
void Store::Close() {
  if (pool_) pool_->Close();
}

// The caller gets a Store only once the schema is up to date. If a migration fails, the pool is
// closed and the error is returned, while migrations committed before it remain.
Result<std::unique_ptr<Store>> Store::Open(std::stop_token stop, std::string_view dsn,
                                           const StoreOptions& options) {
  ASSIGN_OR_RETURN(std::unique_ptr<Pool> pool,
                   Pool::Create(dsn, options.MaxConns, &prepareStatements));
  std::unique_ptr<Store> store(new Store(std::move(pool)));
  if (Status st = store->migrate(stop, options.Migrations); !st.has_value()) {
    store->Close();
    return Fail(std::move(st).error());
  }
  return store;
}

// Applies the files whose version is not yet recorded, in the order MigrationVersions returns.
// With versions 1 and 2 recorded and files 1 to 3 given, only 3 runs. Each has its own
// transaction, so a failure keeps the earlier ones and the next start resumes at the failed one.
Status Store::migrate(std::stop_token stop, std::span<const MigrationFile> files) {
  RETURN_IF_ERROR(pool_->Run(stop, [](pqxx::connection_base& db) -> Status {
    // A nontransaction sends statements in autocommit mode: each takes effect at once and needs no
    // commit. The methods that run a single statement use it for that reason.
    pqxx::nontransaction tx(db);
    tx.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        " version integer PRIMARY KEY,"
        " applied_at timestamptz NOT NULL DEFAULT now())");
    return {};
  }));
  // MigrationVersions sees only names, so its result is matched back to the SQL by name further
  // down.
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const MigrationFile& f : files) names.emplace_back(f.Name);
  ASSIGN_OR_RETURN(std::vector<Migration> migrations, MigrationVersions(names));

  for (const Migration& m : migrations) {
    ASSIGN_OR_RETURN(bool applied, pool_->Run(stop, [&](pqxx::connection_base& db) -> Result<bool> {
      pqxx::nontransaction tx(db);
      return tx
          .exec_params1("SELECT EXISTS (SELECT 1 FROM schema_migrations WHERE version = $1)",
                        m.Version)[0]
          .as<bool>();
    }));
    if (applied) continue;
    std::string_view sql;
    // sql is a view into the caller's files, not a copy, so they must live until this returns. If
    // two files share a name, the later one is used.
    for (const MigrationFile& f : files) {
      if (f.Name == m.Name) sql = f.Sql;
    }
    RETURN_IF_ERROR(pool_->Run(stop, [&](pqxx::connection_base& db) -> Status {
      // The migration and its version row commit together, so a version is never recorded without
      // its changes. It also means a file can't hold statements that PostgreSQL bars from a
      // transaction block, such as CREATE INDEX CONCURRENTLY.
      pqxx::work tx(db);
      try {
        // Sent without parameters, which lets one file hold several statements.
        tx.exec(std::string(sql));
      } catch (const std::exception& e) {
        // Caught here to put the file's name into the error. Leaving without commit rolls the
        // transaction back. Errors from the version insert or the commit pass this handler by and
        // reach Run without the name.
        return Fail(Wrapf(pool_->Translate(e, stop), "migration {}", m.Name));
      }
      // version is the primary key, so if another process has recorded it since the check above,
      // this insert fails and the whole migration rolls back.
      tx.exec_params0("INSERT INTO schema_migrations (version) VALUES ($1)", m.Version);
      tx.commit();
      return {};
    }));
  }
  return {};
}

// Writes the attack and its first wave in one transaction, so neither is stored without the other.
// row.ID is ignored; the ids the database assigns are returned for later UpdateAttack and
// CloseWave calls.
Result<InsertedAttack> Store::InsertAttack(std::stop_token stop, const AttackRow& row) {
  RETURN_IF_ERROR(checkAttackRow(row));
  return pool_->Run(stop, [&](pqxx::connection_base& db) -> Result<InsertedAttack> {
    // Formatted once and used for both rows, so attack and first wave start at the same
    // microsecond.
    const std::string started = timeText(row.StartedAt);
    const std::optional<std::string> ended = optTimeText(row.EndedAt);
    pqxx::work tx(db);
    InsertedAttack ids;
    ids.AttackID = tx.exec_prepared1("insert_attack", row.TargetKey, row.Class, row.State, started,
                                     timeText(row.LastActive), floatText(row.StartThresholdBps),
                                     floatText(row.PeakBps), floatText(row.PeakPps), row.PeakSrcs,
                                     row.Response, nullable(ended))[0]
                       .as<int64_t>();
    ids.WaveID = tx.exec_prepared1("insert_first_wave", ids.AttackID, started,
                                   floatText(row.PeakBps), floatText(row.PeakPps), row.PeakSrcs)[0]
                     .as<int64_t>();
    tx.commit();
    return ids;
  });
}

// Writes state, last activity, peaks, response and end time. Target key, class, start and
// threshold are checked but left as inserted. Peaks replace the stored ones without a comparison,
// so pass the running maximum; an empty EndedAt writes NULL. An ID without a row changes nothing
// and still returns success.
Status Store::UpdateAttack(std::stop_token stop, const AttackRow& row) {
  RETURN_IF_ERROR(checkAttackRow(row));
  return pool_->Run(stop, [&](pqxx::connection_base& db) -> Status {
    const std::optional<std::string> ended = optTimeText(row.EndedAt);
    pqxx::nontransaction tx(db);
    tx.exec_prepared("update_attack", row.ID, row.State, timeText(row.LastActive),
                     floatText(row.PeakBps), floatText(row.PeakPps), row.PeakSrcs, row.Response,
                     nullable(ended));
    return {};
  });
}

// Stores only the start; the returned id is what CloseWave needs to add the end and the peaks.
Result<int64_t> Store::OpenWave(std::stop_token stop, int64_t attack_id, Time start) {
  return pool_->Run(stop, [&](pqxx::connection_base& db) -> Result<int64_t> {
    pqxx::nontransaction tx(db);
    return tx.exec_prepared1("open_wave", attack_id, timeText(start))[0].as<int64_t>();
  });
}

// Sets the end and the peaks in one update, replacing whatever the wave held.
Status Store::CloseWave(std::stop_token stop, int64_t wave_id, Time end, double peak_bps,
                        double peak_pps, int64_t peak_srcs) {
  RETURN_IF_ERROR(checkSrcs(peak_srcs));
  return pool_->Run(stop, [&](pqxx::connection_base& db) -> Status {
    pqxx::nontransaction tx(db);
    tx.exec_prepared("close_wave", wave_id, timeText(end), floatText(peak_bps), floatText(peak_pps),
                     peak_srcs);
    return {};
  });
}

// Openness is decided by the state column, not by ended_at: any state but 'ended' counts. Rows
// come in ascending id order.
Result<std::vector<AttackRow>> Store::LoadOpenAttacks(std::stop_token stop) {
  return pool_->Run(stop, [&](pqxx::connection_base& db) -> Result<std::vector<AttackRow>> {
    pqxx::nontransaction tx(db);
    const pqxx::result r = tx.exec_prepared("load_open_attacks");
    std::vector<AttackRow> rows;
    rows.reserve(r.size());
    for (const pqxx::row& row : r) rows.push_back(attackFrom(row));
    return rows;
  });
}

// hour is used as given and not rounded. It is half of the conflict key, so 13:00:00 and 13:00:01
// would make two bins; pass times on the full hour.
Status Store::UpsertBaselineBin(std::stop_token stop, std::string_view key, Time hour,
                                uint64_t bytes, uint64_t pkts, double peakBps, double peakPps) {
  RETURN_IF_ERROR(checkBin(key, bytes, pkts));
  return pool_->Run(stop, [&](pqxx::connection_base& db) -> Status {
    pqxx::nontransaction tx(db);
    tx.exec_prepared("upsert_baseline_bin", std::string(key), timeText(hour),
                     static_cast<int64_t>(bytes), static_cast<int64_t>(pkts), floatText(peakBps),
                     floatText(peakPps));
    return {};
  });
}

// Sends the batch as one statement, so it is stored whole or not at all. unnest zips the six
// arrays back into rows, and GROUP BY merges repeated pairs of key and hour first, because ON
// CONFLICT DO UPDATE refuses to touch a row twice in one command. Two bins of 100 and 50 bytes for
// one pair arrive as 150, which is then added to the stored bin.
Status Store::UpsertBaselineBins(std::stop_token stop, std::span<const BaselineRow> bins) {
  if (bins.empty()) return {};
  // The six columns as array literals, one parameter each.
  std::string keys = "{", hours = "{", bytes = "{", pkts = "{", bps = "{", pps = "{";
  // Only hints against regrowth. An hour takes 32 characters with a four-digit year: 29 of text,
  // two quotes and a comma. The 24 for a key is an estimate; longer ones just make the string
  // grow.
  keys.reserve(bins.size() * 24);
  hours.reserve(bins.size() * 34);
  for (size_t i = 0; i < bins.size(); ++i) {
    const BaselineRow& b = bins[i];
    // One bad bin refuses the whole batch, as nothing has been sent yet.
    RETURN_IF_ERROR(checkBin(b.Key, b.Bytes, b.Pkts));
    if (i > 0) {
      for (std::string* s : {&keys, &hours, &bytes, &pkts, &bps, &pps}) s->push_back(',');
    }
    appendArrayText(keys, b.Key);
    appendArrayText(hours, timeText(b.Hour));
    fmt::format_to(std::back_inserter(bytes), "{}", b.Bytes);
    fmt::format_to(std::back_inserter(pkts), "{}", b.Pkts);
    bps += floatText(b.PeakBps);
    pps += floatText(b.PeakPps);
  }
  for (std::string* s : {&keys, &hours, &bytes, &pkts, &bps, &pps}) s->push_back('}');
  return pool_->Run(stop, [&](pqxx::connection_base& db) -> Status {
    pqxx::nontransaction tx(db);
    tx.exec_prepared("upsert_baseline_bins", keys, hours, bytes, pkts, bps, pps);
    return {};
  });
}

// Deletes bins strictly older than cutoff, so a bin exactly at it stays. Returns how many were
// removed.
Result<int64_t> Store::PruneBaseline(std::stop_token stop, Time cutoff) {
  return pool_->Run(stop, [&](pqxx::connection_base& db) -> Result<int64_t> {
    pqxx::nontransaction tx(db);
    return static_cast<int64_t>(
        tx.exec_prepared("prune_baseline", timeText(cutoff)).affected_rows());
  });
}

// An attack holds at most one mitigation per rung. If the pair exists, the stored row stays as it
// is and the result is 0, which callers must tell apart from a new id. A row inserted as 'active'
// gets engaged_at from the server's clock.
Result<int64_t> Store::InsertMitigation(std::stop_token stop, int64_t attack_id,
                                        std::string_view rung, std::string_view state,
                                        std::string_view gate, std::string_view match_json,
                                        std::string_view action_json) {
  // The inner lambda gathers failures of the checks and of the query in one result, so a single
  // wrap below prefixes both.
  Result<int64_t> id = [&]() -> Result<int64_t> {
    using Field = std::pair<const char*, std::string_view>;
    for (auto [what, s] : std::initializer_list<Field>{{"rung", rung},
                                                       {"state", state},
                                                       {"gate", gate},
                                                       {"match", match_json},
                                                       {"action", action_json}}) {
      RETURN_IF_ERROR(checkText(what, s));
    }
    return pool_->Run(stop, [&](pqxx::connection_base& db) -> Result<int64_t> {
      pqxx::nontransaction tx(db);
      const pqxx::result r =
          tx.exec_prepared("insert_mitigation", attack_id, std::string(rung), std::string(state),
                           std::string(gate), std::string(match_json), std::string(action_json));
      // ON CONFLICT DO NOTHING returns no row for a duplicate, which is how the insert is told
      // from the skip.
      return r.empty() ? int64_t{0} : r[0][0].as<int64_t>();
    });
  }();
  if (!id.has_value()) return Fail(Error::Wrap("insert mitigation", id.error()));
  return id;
}

// The first move to 'active' stamps engaged_at with at, and later ones keep that time. If set
// active at 10:00, proposed, then active at 11:00, it still reads 10:00. withdrawn_at has no such
// guard: each 'withdrawn' or 'rejected' overwrites it. No order of states is enforced here.
Status Store::SetMitigationState(std::stop_token stop, int64_t id, std::string_view state,
                                 std::string_view note, Time at) {
  Result<int64_t> updated = [&]() -> Result<int64_t> {
    RETURN_IF_ERROR(checkText("state", state));
    RETURN_IF_ERROR(checkText("note", note));
    return pool_->Run(stop, [&](pqxx::connection_base& db) -> Result<int64_t> {
      pqxx::nontransaction tx(db);
      return static_cast<int64_t>(tx.exec_prepared("set_mitigation_state", id, std::string(state),
                                                   std::string(note), timeText(at))
                                      .affected_rows());
    });
  }();
  if (!updated.has_value()) return Fail(Error::Wrap("set mitigation state", updated.error()));
  // An UPDATE that matches no row is no error to the server. PostgreSQL counts matched rows even
  // when their values stay the same, so 0 means the id is absent.
  if (*updated == 0) return Failf("mitigation {} not found", id);
  return {};
}

// Live means 'proposed' or 'active'. Rows come in id order, each with fields of its attack from
// the join.
Result<std::vector<MitigationRow>> Store::LiveMitigations(std::stop_token stop) {
  // The query and the conversion of its rows fail apart: only the query's
  // error carries the prefix.
  bool queried = false;
  Result<std::vector<MitigationRow>> rows =
      pool_->Run(stop, [&](pqxx::connection_base& db) -> Result<std::vector<MitigationRow>> {
        pqxx::nontransaction tx(db);
        const pqxx::result r = tx.exec_prepared("live_mitigations");
        // Must stay between the query and the conversion loop: an error raised by mitigationFrom
        // then finds it true and is returned without the prefix.
        queried = true;
        std::vector<MitigationRow> out;
        out.reserve(r.size());
        for (const pqxx::row& row : r) out.push_back(mitigationFrom(row));
        return out;
      });
  if (!rows.has_value() && !queried) return Fail(Error::Wrap("live mitigations", rows.error()));
  return rows;
}

// A missing row becomes kNoRows inside the lambda and takes the same wrap as a failed query, so
// both messages name the id.
Result<MitigationRow> Store::MitigationByID(std::stop_token stop, int64_t id) {
  Result<MitigationRow> row =
      pool_->Run(stop, [&](pqxx::connection_base& db) -> Result<MitigationRow> {
        pqxx::nontransaction tx(db);
        const pqxx::result r = tx.exec_prepared("mitigation_by_id", id);
        if (r.empty()) return Fail(kNoRows);
        return mitigationFrom(r[0]);
      });
  if (!row.has_value()) return Fail(Wrapf(row.error(), "mitigation {}", id));
  return row;
}

// Attacks not yet ended come first, since false sorts before true, then the highest ids. The limit
// cuts after the sort: with 5 and 3 ended, 4 and 2 active and a limit of 3, the result is 4, 2, 5
// when no state filter applies. PostgreSQL rejects a negative limit.
Result<std::vector<AttackRow>> Store::RecentAttacks(std::stop_token stop, std::string_view state,
                                                    int limit) {
  RETURN_IF_ERROR(checkText("state", state));
  Result<std::vector<AttackRow>> rows =
      pool_->Run(stop, [&](pqxx::connection_base& db) -> Result<std::vector<AttackRow>> {
        pqxx::nontransaction tx(db);
        const pqxx::result r = tx.exec_prepared("recent_attacks", std::string(state), limit);
        std::vector<AttackRow> out;
        out.reserve(r.size());
        for (const pqxx::row& row : r) out.push_back(attackFrom(row));
        return out;
      });
  if (!rows.has_value()) return Fail(Error::Wrap("recent attacks", rows.error()));
  return rows;
}

Result<AttackRow> Store::AttackByID(std::stop_token stop, int64_t id) {
  Result<AttackRow> row = pool_->Run(stop, [&](pqxx::connection_base& db) -> Result<AttackRow> {
    pqxx::nontransaction tx(db);
    const pqxx::result r = tx.exec_prepared("attack_by_id", id);
    if (r.empty()) return Fail(kNoRows);
    return attackFrom(r[0]);
  });
  if (!row.has_value()) return Fail(Wrapf(row.error(), "attack {}", id));
  return row;
}

// Waves come in order of start, with the id breaking ties. An unknown attack gives an empty list,
// not kNoRows as in AttackByID.
Result<std::vector<WaveRow>> Store::AttackWaves(std::stop_token stop, int64_t attackID) {
  Result<std::vector<WaveRow>> rows =
      pool_->Run(stop, [&](pqxx::connection_base& db) -> Result<std::vector<WaveRow>> {
        pqxx::nontransaction tx(db);
        const pqxx::result r = tx.exec_prepared("attack_waves", attackID);
        std::vector<WaveRow> out;
        out.reserve(r.size());
        for (const pqxx::row& row : r) out.push_back(waveFrom(row));
        return out;
      });
  if (!rows.has_value()) return Fail(Wrapf(rows.error(), "waves of attack {}", attackID));
  return rows;
}

// Fetches for many attacks in one query. Rows are sorted by attack id, then mitigation id, not in
// the order asked: for 7 and 3, those of 3 come first. A repeated id doesn't repeat rows, and
// attacks without mitigations are simply absent.
Result<std::vector<MitigationRow>> Store::AttackMitigations(std::stop_token stop,
                                                            std::span<const int64_t> attackIDs) {
  if (attackIDs.empty()) return std::vector<MitigationRow>{};
  std::string ids = "{";
  for (size_t i = 0; i < attackIDs.size(); ++i) {
    // Integers need no quoting in an array literal, so 7 and 3 become {7,3}.
    if (i > 0) ids.push_back(',');
    fmt::format_to(std::back_inserter(ids), "{}", attackIDs[i]);
  }
  ids.push_back('}');
  Result<std::vector<MitigationRow>> rows =
      pool_->Run(stop, [&](pqxx::connection_base& db) -> Result<std::vector<MitigationRow>> {
        pqxx::nontransaction tx(db);
        const pqxx::result r = tx.exec_prepared("attack_mitigations", ids);
        std::vector<MitigationRow> out;
        out.reserve(r.size());
        for (const pqxx::row& row : r) out.push_back(mitigationFrom(row));
        return out;
      });
  if (!rows.has_value()) return Fail(Error::Wrap("attack mitigations", rows.error()));
  return rows;
}

}  // namespace velmora::store
