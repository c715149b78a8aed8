#include "cluster/lease_table.h"

#include <nats/nats.h>

#include <algorithm>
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
  const int64_t waitMs = std::max<int64_t>(
      100, std::chrono::duration_cast<std::chrono::milliseconds>(lease).count() / 6);
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = waitMs;
  jsCtx* js = nullptr;
  if (natsStatus s = natsConnection_JetStream(&js, conn.Connection(), &jo); s != NATS_OK) {
    return Fail(kvError(fmt::format("lease bucket {}", name), s));
  }
  kvStore* kv = nullptr;
  natsStatus s = js_KeyValue(&kv, js, name.c_str());
  if (s == NATS_NOT_FOUND) {
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = name.c_str();
    cfg.History = 1;
    cfg.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(lease).count();  // in ns
    cfg.StorageType = js_FileStorage;
    s = js_CreateKeyValue(&kv, js, &cfg);
    // Another node made it meanwhile.
    if (s != NATS_OK && js_KeyValue(&kv, js, name.c_str()) == NATS_OK) s = NATS_OK;
  }
  if (s != NATS_OK) {
    jsCtx_Destroy(js);
    return Fail(kvError(fmt::format("lease bucket {}", name), s));
  }
  return std::unique_ptr<LeaseTable>(new LeaseTable(js, kv, std::move(node), waitMs));
}

LeaseTable::~LeaseTable() {
  kvStore_Destroy(kv_);
  jsCtx_Destroy(js_);
}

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
  const uint64_t rev = it->second;
  revisions_.erase(it);
  // Only while it is still ours: a delete at the revision written last.
  kvEntry* e = nullptr;
  natsStatus s = kvStore_Get(&e, kv_, k.c_str());
  if (s == NATS_NOT_FOUND) return {};
  if (s != NATS_OK) return Fail(kvError(fmt::format("release lease {}", k), s));
  const bool ours = kvEntry_Operation(e) == kvOp_Put &&
                    std::string_view(kvEntry_ValueString(e)) == node_ && kvEntry_Revision(e) == rev;
  kvEntry_Destroy(e);
  if (!ours) return {};
  // A delete marker written only while the key is still at that revision: if
  // the lease ran out and another node took it since, the servers refuse it.
  const std::string subject = fmt::format("$KV.{}.{}", kvStore_Bucket(kv_), k);
  natsMsg* m = nullptr;
  if (s = natsMsg_Create(&m, subject.c_str(), nullptr, nullptr, 0); s != NATS_OK) {
    return Fail(kvError(fmt::format("release lease {}", k), s));
  }
  natsMsgHeader_Set(m, "KV-Operation", "DEL");
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.ExpectLastSubjectSeq = rev;
  po.MaxWait = waitMs_;
  jsPubAck* pa = nullptr;
  jsErrCode jerr = jsErrCode(0);
  s = js_PublishMsg(&pa, js_, m, &po, &jerr);
  jsPubAck_Destroy(pa);
  natsMsg_Destroy(m);
  if (s != NATS_OK && jerr == JSStreamWrongLastSequenceErr) return {};  // no longer ours
  if (s != NATS_OK) return Fail(kvError(fmt::format("release lease {}", k), s));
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
  // A watcher delivers the last entry of every key, then a null entry.
  kvWatchOptions opts;
  kvWatchOptions_Init(&opts);
  opts.IgnoreDeletes = true;
  kvWatcher* w = nullptr;
  if (natsStatus s = kvStore_WatchAll(&w, kv_, &opts); s != NATS_OK) {
    return Fail(kvError("list leases", s));
  }
  std::map<std::string, std::string> out;
  for (;;) {
    kvEntry* e = nullptr;
    if (natsStatus s = kvWatcher_Next(&e, w, 2 * waitMs_); s != NATS_OK) {
      kvWatcher_Destroy(w);
      return Fail(kvError("list leases", s));
    }
    if (e == nullptr) break;
    if (kvEntry_Operation(e) == kvOp_Put) out[kvEntry_Key(e)] = kvEntry_ValueString(e);
    kvEntry_Destroy(e);
  }
  kvWatcher_Destroy(w);
  return out;
}

Result<std::string> LeaseTable::Share(std::string_view key, std::string_view value) {
  const std::string k(key), v(value);
  // Two tries: a create that loses to another node's reads what it wrote.
  for (int attempt = 0; attempt < 2; ++attempt) {
    kvEntry* e = nullptr;
    natsStatus s = kvStore_Get(&e, kv_, k.c_str());
    if (s == NATS_OK && kvEntry_Operation(e) != kvOp_Put) {  // a delete marker
      kvEntry_Destroy(e);
      s = NATS_NOT_FOUND;
    }
    if (s == NATS_NOT_FOUND) {
      uint64_t rev = 0;
      s = kvStore_CreateString(&rev, kv_, k.c_str(), v.c_str());
      if (s == NATS_OK) return v;
      if (lostRace(s)) continue;
      return Fail(kvError(fmt::format("write {}", k), s));
    }
    if (s != NATS_OK) return Fail(kvError(fmt::format("read {}", k), s));
    std::string held = kvEntry_ValueString(e);
    const uint64_t rev = kvEntry_Revision(e);
    kvEntry_Destroy(e);
    if (held != v) return held;
    uint64_t next = 0;
    s = kvStore_UpdateString(&next, kv_, k.c_str(), v.c_str(), rev);
    // Lost to another node writing the same value: renewed all the same.
    if (s != NATS_OK && !lostRace(s)) return Fail(kvError(fmt::format("write {}", k), s));
    return held;
  }
  return Failf("write {}: written by others meanwhile", k);
}

void LeaseTable::Forget(std::string_view key) {
  if (auto it = revisions_.find(key); it != revisions_.end()) revisions_.erase(it);
}

std::vector<std::string> LeaseTable::Held() const {
  std::vector<std::string> out;
  for (const auto& [k, rev] : revisions_) out.push_back(k);
  return out;
}

}  // namespace velmora::cluster
