/*
 * Checks a loaded configuration against its rules and describes what breaks them. validateAll
 * tests the top-level settings itself and hands the sections to validate overloads, which stop at
 * their first error; it collects the results, so a report holds several errors but at most one for
 * a section or an asset. validate(const Config&) returns just the first of them, which makes the
 * order of the checks visible to users. Nothing is changed here: rates, prefixes and intervals are
 * parsed only to see whether they can be.
 */
#include "config/validate.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "base/log.h"

namespace velmora::config {

namespace {

bool oneOf(std::string_view s, std::span<const std::string_view> set) {
  for (auto m : set) {
    if (s == m) return true;
  }
  return false;
}

// The name tables of the configuration.
constexpr std::string_view kSrcClasses[] = {"customers", "external"};
// The empty name is listed so that an asset without a response passes.
constexpr std::string_view kAssetResponses[] = {"", "rate-limit-only"};
constexpr std::string_view kKnownRungs[] = {"bng-acl", "flowspec", "flowspec-rate", "rtbh",
                                            "dst-block"};
// flowspec-rate is the one known rung left out, so the rule on automatic discards in
// validate(RespondConfig) does not touch it.
constexpr std::string_view kDiscardRungs[] = {"bng-acl", "flowspec", "rtbh", "dst-block"};
// The attack classes for which a discard rung may be engaged without an operator.
constexpr std::string_view kSignatureClasses[] = {"syn-flood", "reflection"};
// Rungs announced to the signalling service.
constexpr std::string_view kAnnouncedRungs[] = {"flowspec", "flowspec-rate", "rtbh"};

// Adds the section's name to an error and passes success through, so the overloads can word their
// messages relative to their own section.
Status wrap(Status st, std::string_view context) {
  if (!st) return Fail(Error::Wrap(context, st.error()));
  return {};
}

// The rates of an asset: the key is tested before the value.
Status validateRates(const std::map<std::string, std::string>& rates, std::string_view keyCtx,
                     std::string_view valueCtx) {
  for (const auto& [cls, rate] : rates) {
    if (!oneOf(cls, kSrcClasses)) {
      return Failf("{}: srcclass {} not customers|external", keyCtx, Quote(cls));
    }
    // Only the syntax counts here: a negative rate such as "-2gbit" parses and passes.
    if (auto r = ParseRate(rate); !r) {
      return Fail(Wrapf(r.error(), "{}[{}]", valueCtx, cls));
    }
  }
  return {};
}

}  // namespace

std::vector<Error> validateAll(const Config& c) {
  std::vector<Error> errs;
  // Records a failure and carries on, so one bad setting does not hide the ones after it.
  auto check = [&errs](Status st) {
    if (!st) errs.push_back(std::move(st).error());
  };
  if (c.Instance.empty()) check(Failf("instance is required"));
  if (c.ListenAddr.empty()) check(Failf("listen_addr is required"));
  if (!c.SflowListenAddr.empty() && c.SflowListenAddr == c.ListenAddr) {
    check(
        Failf("sflow_listen_addr: the same as listen_addr (each format needs a port of its own)"));
  }
  if (c.Senders.empty()) check(Failf("at least one sender is required"));
  for (size_t i = 0; i < c.Senders.size(); ++i) {
    if (c.Senders[i].IP.empty() || c.Senders[i].Name.empty()) {
      // The two sender checks are chained, so a sender gives one error at most.
      check(Failf("senders[{}]: ip and name are required", i));
    } else if (c.Senders[i].SamplingRate < 0 || c.Senders[i].SamplingRate > UINT32_MAX) {
      check(Failf(
          "senders[{}]: sampling_rate {} not in [1,{}] (leave it out for the rate the exporter "
          "announces)",
          i, c.Senders[i].SamplingRate, UINT32_MAX));
    }
  }
  if (c.Enactor.URL.empty() || c.Enactor.Token.empty()) {
    check(Failf("enactor url and token are required"));
  }
  // An empty level means that none was written and is accepted.
  if (!c.LogLevel.empty() && !log::ParseLevel(c.LogLevel)) {
    check(Failf("log_level: {} not debug|info|warn|error", Quote(c.LogLevel)));
  }
  if (c.ListenRcvbuf < 0 || c.ListenRcvbuf > INT_MAX) {
    check(Failf("listen_rcvbuf: {} not in [0,{}] (bytes; 0 keeps the system default)",
                c.ListenRcvbuf, INT_MAX));
  }
  // The detection windows count in 10-second buckets; 0 means the default.
  if (c.Decision.Window != Duration(0) && c.Decision.Window < kBucket) {
    check(Failf("decision.window must be at least {} (one bucket), or absent for {}: got {}",
                FormatDuration(kBucket), FormatDuration(kDefaultDecisionWindow),
                FormatDuration(c.Decision.Window)));
  }
  check(wrap(validate(c.Grouping), "grouping"));
  check(wrap(validate(c.Detectors.RateOverage), "detectors.rate_overage"));
  check(wrap(validate(c.Attack), "attack"));
  // Checked here because the overload for AttackConfig sees only its own section and not the
  // database.
  if (c.Attack.Enabled() && c.Database.DSN.empty()) {
    check(Failf(
        "database.dsn is required when attack axis is enabled (attack.volumetric.floor_mbps > 0)"));
  }
  check(wrap(validate(c.Respond, c.Attack.Enabled()), "respond"));
  check(wrap(validate(c.Notify), "notify"));
  // The cluster's retention has to cover the longer of the two windows, so that one is passed on.
  check(wrap(validate(c.Cluster, std::max(c.Decision.Window, c.Attack.Window)), "cluster"));
  for (size_t i = 0; i < c.Assets.size(); ++i) {
    // Both index and name are given, since the index finds an asset even when its name is empty.
    check(wrap(validate(c.Assets[i]), fmt::format("assets[{}] ({})", i, c.Assets[i].Name)));
  }
  return errs;
}

Status validate(const Config& c) {
  // Every check runs even though one error is kept, so this and validateAll cannot disagree on
  // what is valid.
  std::vector<Error> errs = validateAll(c);
  if (errs.empty()) return {};
  return Fail(std::move(errs.front()));
}

Status validate(const Grouping& g) {
  if (g.V6FoldLen < 1 || g.V6FoldLen > 128) {
    return Failf("v6_fold_len: {} not in [1,128]", g.V6FoldLen);
  }
  for (size_t i = 0; i < g.CustomerPrefixes.size(); ++i) {
    if (auto p = Prefix::Parse(g.CustomerPrefixes[i]); !p) {
      return Fail(Wrapf(p.error(), "customer_prefixes[{}]", i));
    }
  }
  if (!g.Enrichment.Interval.empty()) {
    auto d = ParseDuration(g.Enrichment.Interval);
    if (!d) return Fail(Wrapf(d.error(), "enrichment.interval"));
    // The poller needs a positive period.
    if (d->count() <= 0) {
      return Failf("enrichment.interval: must be positive (or absent for {}): got {}",
                   FormatDuration(kDefaultEnrichmentInterval), FormatDuration(*d));
    }
  }
  return {};
}

Status validate(const RateOverageDetector& r) {
  std::set<std::string_view> names;
  for (size_t i = 0; i < r.Profiles.size(); ++i) {
    const auto& p = r.Profiles[i];
    // Written as a negated comparison so that NaN, for which every ordering test is false, is
    // refused along with zero and negative values.
    if (!(p.Mbps > 0)) return Failf("profiles[{}] ({}): mbps must be > 0", i, p.Name);
    // The set holds views into r.Profiles, which outlives it. insert reports false when the name
    // is already there.
    if (!names.insert(p.Name).second) {
      return Failf("profiles[{}]: duplicate name {}", i, Quote(p.Name));
    }
  }
  if (r.OverageFactor < 0) return Failf("overage_factor: must be >= 0");
  return {};
}

Status validate(const AttackConfig& a) {
  // The mode and the tracker's times are checked even with the axis off; the window matters only
  // when it is on.
  if (a.Mode != "advise") {
    return Failf("mode: {} not advise (only advise is supported in v1)", Quote(a.Mode));
  }
  if (a.Enabled() && a.Window <= Duration(0)) {
    return Failf(
        "window must be > 0 when the attack axis is enabled (attack.volumetric.floor_mbps > 0): "
        "got {}",
        FormatDuration(a.Window));
  }
  // The attack windows count in 10-second buckets.
  if (a.Enabled() && a.Window < kBucket) {
    return Failf(
        "window must be at least {} (one bucket) when the attack axis is enabled "
        "(attack.volumetric.floor_mbps > 0): got {}",
        FormatDuration(kBucket), FormatDuration(a.Window));
  }
  if (a.Tracker.DormantAfter <= Duration(0)) return Failf("tracker.dormant_after must be > 0");
  if (a.Tracker.EndAfter <= Duration(0)) return Failf("tracker.end_after must be > 0");
  // Strictly greater: with both at 5m the section is refused.
  if (a.Tracker.EndAfter <= a.Tracker.DormantAfter) {
    return Failf("tracker.end_after ({}) must be > tracker.dormant_after ({})",
                 FormatDuration(a.Tracker.EndAfter), FormatDuration(a.Tracker.DormantAfter));
  }
  return {};
}

Status validate(const RespondConfig& r, bool attackEnabled) {
  // A section that is switched off is not checked at all, so unfinished ladders may stay in it.
  if (!r.Enabled) return {};
  if (!attackEnabled) {
    return Failf("respond.enabled requires the attack axis (attack.volumetric.floor_mbps > 0)");
  }
  if (r.AdminListen.empty() || r.AdminToken.empty()) {
    return Failf("respond.admin_listen and respond.admin_token are required (approval surface)");
  }
  bool announces = false;
  // The map is walked in key order, so with several bad ladders the class that sorts first is
  // reported, not the one written first.
  for (const auto& [cls, ladder] : r.Templates) {
    if (ladder.empty()) return Failf("respond.templates.{}: empty rung ladder", cls);
    // Made anew for each class: a rung may stand once in a ladder but may appear in several
    // ladders.
    std::set<std::string_view> rungs;
    for (size_t j = 0; j < ladder.size(); ++j) {
      const auto& s = ladder[j];
      if (!oneOf(s.Rung, kKnownRungs)) {
        return Failf("respond.templates.{}[{}]: unknown rung {}", cls, j, Quote(s.Rung));
      }
      if (s.Gate != "auto" && s.Gate != "approve") {
        return Failf("respond.templates.{}[{}]: unknown gate {}", cls, j, Quote(s.Gate));
      }
      if (!rungs.insert(s.Rung).second) {
        return Failf("respond.templates.{}: duplicate rung {}", cls, Quote(s.Rung));
      }
      // Comes before the discard rule, so the signature class exemption below cannot let these two
      // rungs run automatically. Even syn-flood needs approve for rtbh.
      if ((s.Rung == "rtbh" || s.Rung == "dst-block") && s.Gate != "approve") {
        return Failf("respond.templates.{}[{}]: rung {} is always gate: approve (dst-wide)", cls, j,
                     s.Rung);
      }
      // By now an automatic discard can only be bng-acl or flowspec. Under volumetric-bps,
      // flowspec with gate auto is refused; the same rung passes under syn-flood, and
      // flowspec-rate with auto passes under both.
      if (s.Gate == "auto" && oneOf(s.Rung, kDiscardRungs) && !oneOf(cls, kSignatureClasses)) {
        return Failf(
            "respond.templates.{}[{}]: auto discard rung {} needs a signature class (dst-wide "
            "discard is self-inflicted RTBH)",
            cls, j, s.Rung);
      }
      if (oneOf(s.Rung, kAnnouncedRungs)) announces = true;
    }
  }
  // One announced rung in any ladder is enough to need the signalling service. A dry run announces
  // nothing and so needs no credentials.
  if (announces && !r.DryRun && (r.Sontrel.URL.empty() || r.Sontrel.Token.empty())) {
    return Failf("respond.sontrel.url/token required (templates announce via sontrel)");
  }
  return {};
}

// A header name as HTTP allows it (a token).
bool isHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 127.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) == 0 &&
        std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

Status validate(const NotifyConfig& n) {
  std::set<std::string_view> names;
  for (size_t i = 0; i < n.Webhooks.size(); ++i) {
    const Webhook& w = n.Webhooks[i];
    // The URL and the header values are secrets: never in a message.
    const std::string at = fmt::format("webhooks[{}] ({})", i, w.Name);
    if (!w.URL.starts_with("http://") && !w.URL.starts_with("https://")) {
      return Failf("{}: url must be an http:// or https:// URL", at);
    }
    // Load names a receiver after its URL's host when no name is written, so an empty name here
    // means there was no host. The scheme is tested first to give a malformed URL the clearer
    // message.
    if (w.Name.empty()) return Failf("webhooks[{}]: url has no host", i);
    if (!names.insert(w.Name).second) return Failf("{}: duplicate name", at);
    for (const auto& [name, value] : w.Headers) {
      if (!isHeaderName(name)) return Failf("{}: headers: invalid header name {}", at, Quote(name));
      // The length 3 is given because the literal holds a NUL; without it the view would end after
      // the line feed. A line break in a value would end the header early and start another one.
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return Failf("{}: headers[{}]: the value holds a line break or NUL", at, name);
      }
    }
    // An empty list passes and stands for all events.
    for (const std::string& e : w.Events) {
      if (!oneOf(e, kNotifyEvents)) return Failf("{}: events: unknown event {}", at, Quote(e));
    }
    // Load has already filled in json for an absent format, so an empty one is refused here.
    if (!oneOf(w.Format, kNotifyFormats)) {
      return Failf("{}: format {} not json|slack", at, Quote(w.Format));
    }
  }
  return {};
}

Status validate(const ClusterConfig& cl, Duration longestHorizon) {
  if (!cl.Enabled) return {};
  // The URLs may carry credentials: messages name the setting, not its value.
  if (cl.NatsURL.empty()) return Failf("nats_url is required");
  for (std::string_view rest = cl.NatsURL; !rest.empty();) {
    const size_t comma = rest.find(',');
    // Without a comma the count is npos, and substr then takes all that is left.
    std::string_view url = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!url.empty() && url.front() == ' ') url.remove_prefix(1);
    while (!url.empty() && url.back() == ' ') url.remove_suffix(1);
    if (!url.starts_with("nats://") && !url.starts_with("tls://")) {
      return Failf("nats_url: every server must be a nats:// or tls:// URL");
    }
  }
  if (!oneOf(cl.Role, kClusterRoles)) return Failf("role: {} not intake|analyzer", Quote(cl.Role));
  if (cl.Partitions < 1 || cl.Partitions > 4096) {
    return Failf("partitions: {} not in [1,4096]", cl.Partitions);
  }
  // The stream's name goes into subjects and the server's storage: letters,
  // digits, '-' and '_' only.
  const bool nameOK =
      !cl.Stream.empty() && cl.Stream.size() <= 64 &&
      std::all_of(cl.Stream.begin(), cl.Stream.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
      });
  if (!nameOK)
    return Failf("stream: {} must be 1 to 64 letters, digits, '-' or '_'", Quote(cl.Stream));
  // A new owner of a partition rebuilds its windows from the stream.
  const Duration least = longestHorizon + std::chrono::minutes(1);
  // With a longest window of 5m the least retention is 6m, and exactly 6m passes.
  if (cl.Retention < least) {
    return Failf("retention: {} is shorter than the longest window horizon plus a minute ({})",
                 FormatDuration(cl.Retention), FormatDuration(least));
  }
  if (cl.Node.empty() || NeedsQuote(cl.Node))
    return Failf("node: {} is not a plain name", Quote(cl.Node));
  return {};
}

Status validate(const Asset& a) {
  for (size_t i = 0; i < a.Prefixes.size(); ++i) {
    // Reports the first prefix that does not parse, by its position in the list.
    if (auto p = Prefix::Parse(a.Prefixes[i]); !p) return Fail(Wrapf(p.error(), "prefixes[{}]", i));
  }
  if (!oneOf(a.Response, kAssetResponses)) {
    return Failf("response: {} not \"\"|rate-limit-only", Quote(a.Response));
  }
  RETURN_IF_ERROR(validateRates(a.DefaultRates, "default_rates", "default_rates"));
  for (size_t j = 0; j < a.Services.size(); ++j) {
    // The two contexts differ so that a bad key is reported on services[0] and a bad value on
    // services[0].rates[customers].
    RETURN_IF_ERROR(validateRates(a.Services[j].Rates, fmt::format("services[{}]", j),
                                  fmt::format("services[{}].rates", j)));
  }
  return {};
}

}  // namespace velmora::config
