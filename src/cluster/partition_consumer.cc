/*
 * Wraps a JetStream pull subscription of the NATS C client and turns its status codes into Status
 * and Result. Open must succeed before anything can be fetched, since it alone creates the
 * subscription that Fetch and Pending share and the destructor frees. Messages pass from the
 * client's list into the caller's vector, which then owns them.
 */
#include "cluster/partition_consumer.h"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace velmora::cluster {

namespace {

// The client's last error text and the JetStream code are appended only when present, so a plain
// timeout reads as the status text alone.
Error consumerError(std::string_view what, natsStatus s, jsErrCode code = jsErrCode(0)) {
  std::string text = natsStatus_GetText(s);
  if (const char* last = nats_GetLastError(nullptr); last != nullptr && *last != '\0') {
    text += fmt::format(" ({})", last);
  }
  if (code != 0) text += fmt::format(" [error code {}]", int(code));
  return Wrapf(Error::Wrap(text, kStreamUnavailable), "{}", what);
}

}  // namespace

Result<std::unique_ptr<PartitionConsumer>> PartitionConsumer::Open(
    StreamConnection& conn, std::string_view stream, std::string_view subject,
    std::string_view durable, int64_t startNs, Duration ackWait) {
  // The C client needs null-terminated strings, and so keeps pointers into these copies, so they
  // must outlive the subscribe call.
  const std::string st(stream), subj(subject), dur(durable);
  jsErrCode code{};
  natsStatus s = js_DeleteConsumer(conn.Context(), st.c_str(), dur.c_str(), nullptr, &code);
  // Not found is normal for a partition's first owner. Any other failure stops here, since a
  // surviving durable would keep its old position instead of startNs.
  if (s != NATS_OK && s != NATS_NOT_FOUND) {
    return Fail(consumerError(fmt::format("delete consumer {}", dur), s, code));
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = st.c_str();
  so.Config.Durable = dur.c_str();
  // Acknowledging a message acknowledges every one delivered before it: the
  // feed acknowledges the last of what was applied.
  so.Config.AckPolicy = js_AckAll;
  so.Config.MaxAckPending = 4096;
  so.Config.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(ackWait).count();
  so.Config.DeliverPolicy = js_DeliverByStartTime;
  so.Config.OptStartTime = startNs;
  natsSubscription* sub = nullptr;
  // Clears what the delete may have left, such as a not-found code, so that a subscribe failure
  // doesn't report it.
  code = jsErrCode(0);
  s = js_PullSubscribe(&sub, conn.Context(), subj.c_str(), dur.c_str(), nullptr, &so, &code);
  if (s != NATS_OK) return Fail(consumerError(fmt::format("consume {}", subj), s, code));
  return std::unique_ptr<PartitionConsumer>(new PartitionConsumer(sub));
}

PartitionConsumer::~PartitionConsumer() { natsSubscription_Destroy(sub_); }

Status PartitionConsumer::Fetch(int batch, Duration idleWait, std::vector<StreamMessage>& out) {
  jsFetchRequest req;
  jsFetchRequest_Init(&req);
  req.Batch = batch;
  req.NoWait = true;
  // With nothing to deliver the server answers when the request expires
  // (nats-server 2.9); with anything, at once.
  req.Expires = std::max<int64_t>(1'000'000, std::chrono::nanoseconds(idleWait).count());
  natsMsgList list{};
  const natsStatus s = natsSubscription_FetchRequest(&list, sub_, &req);
  // Nothing to deliver counts as success, with out unchanged.
  if (s == NATS_TIMEOUT || s == NATS_NOT_FOUND) {
    natsMsgList_Destroy(&list);
    return {};
  }
  if (s != NATS_OK) {
    natsMsgList_Destroy(&list);
    return Fail(consumerError("fetch", s));
  }
  out.reserve(out.size() + size_t(list.Count));
  for (int i = 0; i < list.Count; ++i) {
    out.emplace_back(list.Msgs[i]);
    list.Msgs[i] = nullptr;  // now owned by out
  }
  // Frees the array only; the entries nulled above are skipped, so no message is freed twice.
  natsMsgList_Destroy(&list);
  return {};
}

Result<uint64_t> PartitionConsumer::Pending() {
  jsConsumerInfo* ci = nullptr;
  jsErrCode code{};
  const natsStatus s = natsSubscription_GetConsumerInfo(&ci, sub_, nullptr, &code);
  if (s != NATS_OK) return Fail(consumerError("consumer info", s, code));
  // Copied out before the info is destroyed.
  const uint64_t n = ci->NumPending;
  jsConsumerInfo_Destroy(ci);
  return n;
}

}  // namespace velmora::cluster
