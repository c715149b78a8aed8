#include "cluster/lease_table.h"

#include <nats/nats.h>

#include <chrono>

namespace velmora::cluster {

namespace {

Error kvError(std::string_view what, natsStatus s) {
  std::string text = natsStatus_GetText(s);
  if (const char* last = nats_GetLastError(nullptr); last != nullptr && *last != '\0') {
    text += fmt::format(" ({})", last);
  }
  return Wrapf(Error::Wrap(text, kStreamUnavailable), "{}", what);
}

// True for the refusals of a create or compare-and-set write: someone else
// wrote the key.
bool lostRace(natsStatus s) { return s == NATS_ERR; }

}  // namespace

Result<std::unique_ptr<LeaseTable>> LeaseTable::Open(StreamConnection& conn,
                                                     std::string_view bucket, Duration lease,
                                                     std::string node) {
  const std::string name(bucket);
  kvStore* kv = nullptr;
  natsStatus s = js_KeyValue(&kv, conn.Context(), name.c_str());
  if (s == NATS_NOT_FOUND) {
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = name.c_str();
    cfg.History = 1;
    cfg.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(lease).count();  // in ns
    cfg.StorageType = js_FileStorage;
    s = js_CreateKeyValue(&kv, conn.Context(), &cfg);
    // Another node made it meanwhile.
    if (s != NATS_OK && js_KeyValue(&kv, conn.Context(), name.c_str()) == NATS_OK) s = NATS_OK;
  }
  if (s != NATS_OK) return Fail(kvError(fmt::format("lease bucket {}", name), s));
  return std::unique_ptr<LeaseTable>(new LeaseTable(kv, std::move(node)));
}

LeaseTable::~LeaseTable() { kvStore_Destroy(kv_); }

Result<bool> LeaseTable::Acquire(std::string_view key) {
  const std::string k(key);
  uint64_t rev = 0;
  const natsStatus s = kvStore_CreateString(&rev, kv_, k.c_str(), node_.c_str());
  if (s == NATS_OK) {
    revisions_[k] = rev;
    return true;
  }
  if (lostRace(s)) return false;
  return Fail(kvError(fmt::format("take lease {}", k), s));
}

Result<bool> LeaseTable::Renew(std::string_view key) {
  auto it = revisions_.find(key);
  if (it == revisions_.end()) return false;
  uint64_t rev = 0;
  const natsStatus s =
      kvStore_UpdateString(&rev, kv_, it->first.c_str(), node_.c_str(), it->second);
  if (s == NATS_OK) {
    it->second = rev;
    return true;
  }
  if (lostRace(s)) {
    revisions_.erase(it);
    return false;
  }
  return Fail(kvError(fmt::format("renew lease {}", it->first), s));
}

Status LeaseTable::Release(std::string_view key) {
  auto it = revisions_.find(key);
  if (it == revisions_.end()) return {};
  const std::string k = it->first;
  revisions_.erase(it);
  // Only while it is still ours: a delete at the revision written last.
  kvEntry* e = nullptr;
  natsStatus s = kvStore_Get(&e, kv_, k.c_str());
  if (s == NATS_NOT_FOUND) return {};
  if (s != NATS_OK) return Fail(kvError(fmt::format("release lease {}", k), s));
  const bool ours = std::string_view(kvEntry_ValueString(e)) == node_;
  kvEntry_Destroy(e);
  if (!ours) return {};
  if (s = kvStore_Delete(kv_, k.c_str()); s != NATS_OK) {
    return Fail(kvError(fmt::format("release lease {}", k), s));
  }
  return {};
}

Result<std::optional<std::string>> LeaseTable::Holder(std::string_view key) {
  const std::string k(key);
  kvEntry* e = nullptr;
  const natsStatus s = kvStore_Get(&e, kv_, k.c_str());
  if (s == NATS_NOT_FOUND) return std::optional<std::string>();
  if (s != NATS_OK) return Fail(kvError(fmt::format("lease {}", k), s));
  std::optional<std::string> out;
  if (kvEntry_Operation(e) == kvOp_Put) out = kvEntry_ValueString(e);
  kvEntry_Destroy(e);
  return out;
}

Result<std::map<std::string, std::string>> LeaseTable::All() {
  std::map<std::string, std::string> out;
  kvKeysList list{};
  const natsStatus s = kvStore_Keys(&list, kv_, nullptr);
  if (s == NATS_NOT_FOUND) return out;
  if (s != NATS_OK) return Fail(kvError("list leases", s));
  for (int i = 0; i < list.Count; ++i) {
    auto h = Holder(list.Keys[i]);
    if (!h) {
      kvKeysList_Destroy(&list);
      return Fail(h.error());
    }
    if (*h) out.emplace(list.Keys[i], **h);
  }
  kvKeysList_Destroy(&list);
  return out;
}

std::vector<std::string> LeaseTable::Held() const {
  std::vector<std::string> out;
  for (const auto& [k, rev] : revisions_) out.push_back(k);
  return out;
}

}  // namespace velmora::cluster
