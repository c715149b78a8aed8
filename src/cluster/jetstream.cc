/*
 * Wraps the NATS C client's handles in owning C++ types and its status codes in errors. Publish
 * counts a message as in flight and returns; a client thread later calls onAck, which frees that
 * slot and either counts the success or queues the whole message for TakeFailed. On the reading
 * side Consume opens a PullConsumer, Fetch hands out StreamMessages, and each holder acknowledges
 * its own. EnsureStream should come before publishing or consuming, as neither creates the stream.
 */
#include "cluster/jetstream.h"

#include <nats/nats.h>

#include <chrono>
#include <string>

namespace velmora::cluster {

namespace {

// "what: status text (last error)" as an error under kStreamUnavailable.
Error natsError(std::string_view what, natsStatus s, jsErrCode code = jsErrCode(0)) {
  // The client keeps its last error per thread, so this must run on the thread of the failed call,
  // before another client call replaces the text.
  std::string text = natsStatus_GetText(s);
  if (const char* last = nats_GetLastError(nullptr); last != nullptr && *last != '\0') {
    text += fmt::format(" ({})", last);
  }
  if (code != 0) text += fmt::format(" [error code {}]", int(code));
  return Wrapf(Error::Wrap(text, kStreamUnavailable), "{}", what);
}

// Rounds down but never below 1: 300 microseconds would become 0, which the client does not take
// as a short wait.
int64_t millis(Duration d) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// A moved-from message holds null, so just one holder releases the handle. Releasing does not
// acknowledge: the server delivers an unacknowledged message again.
StreamMessage::~StreamMessage() { natsMsg_Destroy(m_); }

// A view into the message's own memory, valid while the handle lives.
std::span<const uint8_t> StreamMessage::Data() const {
  return {reinterpret_cast<const uint8_t*>(natsMsg_GetData(m_)), size_t(natsMsg_GetDataLength(m_))};
}

std::string_view StreamMessage::Subject() const { return natsMsg_GetSubject(m_); }

// The client allocates the metadata for the caller, so the value is copied out before it is
// destroyed.
uint64_t StreamMessage::Sequence() const {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, m_) != NATS_OK) return 0;
  const uint64_t seq = meta->Sequence.Stream;
  jsMsgMetaData_Destroy(meta);
  return seq;
}

int64_t StreamMessage::Stored() const {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, m_) != NATS_OK) return 0;
  const int64_t at = meta->Timestamp;
  jsMsgMetaData_Destroy(meta);
  return at;
}

StreamMessage::Meta StreamMessage::Metadata() const {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, m_) != NATS_OK) return {};
  const Meta out{meta->Sequence.Stream, meta->Timestamp, meta->NumPending};
  jsMsgMetaData_Destroy(meta);
  return out;
}

// Sends the acknowledgement without waiting for the server to confirm it, so a message can still
// come again after success; consumers must tolerate repeats.
Status StreamMessage::Ack() {
  if (natsStatus s = natsMsg_Ack(m_, nullptr); s != NATS_OK) return Fail(natsError("ack", s));
  return {};
}

PullConsumer::~PullConsumer() { natsSubscription_Destroy(sub_); }

Status PullConsumer::Fetch(int batch, Duration wait, std::vector<StreamMessage>& out) {
  out.clear();
  natsMsgList list{};
  jsErrCode code{};
  const natsStatus s = natsSubscription_Fetch(&list, sub_, batch, millis(wait), &code);
  // An idle stream is normal: the caller sees success with out empty.
  if (s == NATS_TIMEOUT) return {};
  if (s != NATS_OK) return Fail(natsError("fetch", s, code));
  out.reserve(size_t(list.Count));
  for (int i = 0; i < list.Count; ++i) {
    out.emplace_back(list.Msgs[i]);
    list.Msgs[i] = nullptr;  // now owned by out
  }
  // Frees the array and any message still in it; the entries were nulled above, so those in out
  // survive.
  natsMsgList_Destroy(&list);
  return {};
}

Result<std::unique_ptr<StreamConnection>> StreamConnection::Connect(std::string_view urls,
                                                                    std::string_view name,
                                                                    int64_t maxPending) {
  // Held from the start, so each early return below releases whatever was opened so far.
  std::unique_ptr<StreamConnection> c(new StreamConnection());
  // Publish refuses once in flight reaches this bound; with 0 it would refuse everything.
  c->maxPending_ = std::max<int64_t>(1, maxPending);
  natsOptions* opts = nullptr;
  if (natsStatus s = natsOptions_Create(&opts); s != NATS_OK) return Fail(natsError("connect", s));
  const std::string u(urls), n(name);
  natsStatus s = natsOptions_SetURL(opts, u.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(opts, n.c_str());
  // Keep trying to reconnect for as long as the process runs.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  // Each step runs only if the one before succeeded, so s keeps the first failure and the options
  // are destroyed on either path.
  if (s == NATS_OK) s = natsConnection_Connect(&c->nc_, opts);
  natsOptions_Destroy(opts);
  // The URLs may carry credentials: the error names none of them.
  if (s != NATS_OK) return Fail(natsError("connect to the message servers", s));
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = c->maxPending_;
  jo.PublishAsync.AckHandler = &StreamConnection::onAck;
  // The client keeps this raw pointer for its callbacks, so the object must stay at one address;
  // the returned unique_ptr moves only the pointer.
  jo.PublishAsync.AckHandlerClosure = c.get();
  // A publish past the bound fails at once rather than stalling the caller.
  jo.PublishAsync.StallWait = 1;
  if (s = natsConnection_JetStream(&c->js_, c->nc_, &jo); s != NATS_OK) {
    return Fail(natsError("jetstream", s));
  }
  return c;
}

// The null checks cover a Connect that failed halfway. Nothing here waits for acknowledgements:
// call Flush first when they matter.
StreamConnection::~StreamConnection() {
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
}

// Runs on a client thread, hence the atomics and the lock. Either branch ends by giving back the
// slot that Publish took.
void StreamConnection::onAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* self = static_cast<StreamConnection*>(closure);
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg)),
                                      size_t(std::max(0, natsMsg_GetDataLength(msg))));
  if (pae != nullptr || pa == nullptr) {
    // Handed back whole, so that the publisher can retry it under its id.
    FailedPublish f;
    if (const char* subj = natsMsg_GetSubject(msg); subj != nullptr) f.Subject = subj;
    // Copied, since the id points into the message destroyed below.
    if (const char* id = nullptr; natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK) {
      f.MsgId = id;
    }
    f.Data.assign(data.begin(), data.end());
    if (pae != nullptr) {
      f.Reason = natsStatus_GetText(pae->Err);
      if (pae->ErrText != nullptr && *pae->ErrText != '\0')
        f.Reason += fmt::format(" ({})", pae->ErrText);
    } else {
      f.Reason = "no acknowledgement";
    }
    {
      std::lock_guard lock(self->failedMu_);
      self->failedBack_.push_back(std::move(f));
      // Stored under the lock so that it matches the queue; TakeFailed reads it without the lock
      // to skip the common empty case.
      self->failedWaiting_.store(self->failedBack_.size(), std::memory_order_release);
    }
    self->failed_.fetch_add(1, std::memory_order_relaxed);
  } else {
    if (self->weigh_ != nullptr) {
      self->ackedWeight_.fetch_add(self->weigh_(data), std::memory_order_relaxed);
    }
    self->acked_.fetch_add(1, std::memory_order_relaxed);
  }
  self->inFlight_.fetch_sub(1, std::memory_order_relaxed);
  // The message is ours to destroy; the acknowledgement stays the client's.
  natsMsg_Destroy(msg);
}

size_t StreamConnection::TakeFailed(std::vector<FailedPublish>& out) {
  // A failure queued just after this load is not lost; the next call finds it.
  if (failedWaiting_.load(std::memory_order_acquire) == 0) return 0;
  std::lock_guard lock(failedMu_);
  const size_t n = failedBack_.size();
  for (FailedPublish& f : failedBack_) out.push_back(std::move(f));
  failedBack_.clear();
  // Still under the lock, or it could wipe out the count of a failure queued in between.
  failedWaiting_.store(0, std::memory_order_release);
  return n;
}

Status StreamConnection::EnsureStream(std::string_view stream, Duration retention) {
  const std::string name(stream), subjects = name + ".>";
  jsStreamInfo* si = nullptr;
  jsErrCode code{};
  natsStatus s = js_GetStreamInfo(&si, js_, name.c_str(), nullptr, &code);
  // The existing configuration is not compared, so a different retention has no effect here.
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(si);
    return {};
  }
  // Only a definite "not found" leads to creation; a timeout or refusal is reported instead.
  if (s != NATS_NOT_FOUND) return Fail(natsError(fmt::format("stream {}", name), s, code));
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  const char* subj[] = {subjects.c_str()};
  cfg.Subjects = subj;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.MaxAge = std::chrono::duration_cast<std::chrono::nanoseconds>(retention).count();
  // A retry under the same message id must arrive within this window to be stored once.
  cfg.Duplicates = std::chrono::nanoseconds(std::chrono::minutes(2)).count();
  s = js_AddStream(&si, js_, &cfg, nullptr, &code);
  if (s != NATS_OK) return Fail(natsError(fmt::format("create stream {}", name), s, code));
  jsStreamInfo_Destroy(si);
  return {};
}

Status StreamConnection::Publish(const std::string& subject, std::span<const uint8_t> data,
                                 const std::string& msgId) {
  // Check and increment are separate steps, which holds the bound because a single thread
  // publishes; callbacks only lower the count.
  if (inFlight_.load(std::memory_order_relaxed) >= maxPending_) return Fail(kPublishBacklog);
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MsgId = msgId.c_str();
  if (ackWait_ > Duration::zero()) po.MaxWait = millis(ackWait_);
  // Counted before sending: the acknowledgement may arrive on another thread before the call
  // returns, and the count would dip below zero.
  inFlight_.fetch_add(1, std::memory_order_relaxed);
  const natsStatus s = js_PublishAsync(js_, subject.c_str(), data.data(), int(data.size()), &po);
  if (s != NATS_OK) {
    // A publish that never started gets no callback, so its slot is returned here.
    inFlight_.fetch_sub(1, std::memory_order_relaxed);
    // The client's own pending bound was hit and its 1 ms stall ran out; to the caller this is the
    // same backlog as above.
    if (s == NATS_TIMEOUT) return Fail(kPublishBacklog);
    return Fail(natsError(fmt::format("publish {}", subject), s));
  }
  return {};
}

Status StreamConnection::Flush(Duration wait) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = millis(wait);
  // Success means nothing is pending, not that everything was stored: refused publishes go to
  // TakeFailed.
  if (natsStatus s = js_PublishAsyncComplete(js_, &po); s != NATS_OK) {
    return Fail(natsError("wait for acknowledgements", s));
  }
  return {};
}

Result<std::unique_ptr<PullConsumer>> StreamConnection::Consume(std::string_view stream,
                                                                std::string_view subject,
                                                                std::string_view durable) {
  const std::string st(stream), subj(subject), dur(durable);
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = st.c_str();
  so.Config.Durable = dur.c_str();
  so.Config.AckPolicy = js_AckExplicit;
  // With 4096 messages delivered but unacknowledged the server holds back new ones, so a holder
  // that never acknowledges ends up with empty fetches.
  so.Config.MaxAckPending = 4096;
  natsSubscription* sub = nullptr;
  jsErrCode code{};
  const natsStatus s = js_PullSubscribe(&sub, js_, subj.c_str(), dur.c_str(), nullptr, &so, &code);
  if (s != NATS_OK) return Fail(natsError(fmt::format("consume {}", subj), s, code));
  // The subscription now belongs to the PullConsumer, which destroys it.
  return std::make_unique<PullConsumer>(sub);
}

}  // namespace velmora::cluster
