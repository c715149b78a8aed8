/*
 * Turns a requested set of announcements into BIRD include files, has BIRD load them, and records
 * the outcome on disk. A request is parsed, checked and planned without the lock; from the
 * comparison with plan_ onward Apply holds mu_, including while BIRD works. held_, plan_ and the
 * route count change together in holdLocked. dirty_ carries doubt from one call to the next: it is
 * set before live files change and cleared only when a whole Apply has succeeded. Prepare has to
 * run before BIRD starts, and Verify after it.
 */
#include "bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/log.h"

namespace velmora::bgp {

namespace {

using Clock = std::chrono::steady_clock;

Status makeDir(const std::string& path) {
  // An existing path counts as success, so a restart passes. Only the last component is created;
  // its parent must exist.
  if (::mkdir(path.c_str(), 0750) == 0 || errno == EEXIST) return {};
  return Failf("mkdir {}: {}", path, ErrnoText(errno));
}

// Routes of a that b lacks.
size_t missingFrom(const std::vector<Route>& a, const std::vector<Route>& b) {
  // Compares every pair until a match, so the cost grows with the product of the sizes. With three
  // routes in a and one of them in b the result is 2.
  size_t n = 0;
  for (const Route& r : a) {
    bool found = false;
    for (const Route& s : b) {
      if (r.SameRoute(s)) {
        found = true;
        break;
      }
    }
    if (!found) ++n;
  }
  return n;
}

// Direction matters: Apply calls it as (new, held) for the added routes and as (held, new) for the
// withdrawn ones.
size_t missingFrom(const RoutePlan& a, const RoutePlan& b) {
  return missingFrom(a.Flow4, b.Flow4) + missingFrom(a.Flow6, b.Flow6) +
         missingFrom(a.Rtbh4, b.Rtbh4) + missingFrom(a.Rtbh6, b.Rtbh6);
}

// Returns a reference into p, so the plan must outlive its use.
const std::vector<Route>& routesOf(const RoutePlan& p, RouteTable t) {
  switch (t) {
    case RouteTable::kFlow4:
      return p.Flow4;
    case RouteTable::kFlow6:
      return p.Flow6;
    case RouteTable::kRtbh4:
      return p.Rtbh4;
    case RouteTable::kRtbh6:
      break;
  }
  return p.Rtbh6;
}

// The count attributes of a set.
log::Attrs setCounts(const std::vector<Announcement>& set) {
  uint64_t flowspec = 0, rtbh = 0;
  // The conditional picks which counter to increment; every kind other than kRtbh counts as
  // flowspec.
  for (const Announcement& a : set) (a.Kind == RouteKind::kRtbh ? rtbh : flowspec)++;
  return {{"announcements", uint64_t(set.size())}, {"flowspec", flowspec}, {"rtbh", rtbh}};
}

Policy policyOf(const BridgeConfig& c) {
  return Policy{.Allowed = c.AllowedPrefixes,
                .RtbhMinLengthV4 = c.Rtbh.MinLengthV4,
                .RtbhMinLengthV6 = c.Rtbh.MinLengthV6,
                .MaxRoutes = c.MaxRoutes};
}

}  // namespace

// The other paths append "/name" to Dir, so trailing slashes are dropped: "/data/bgp//" becomes
// "/data/bgp", while "/" alone stays.
StatePaths::StatePaths(std::string dir) : Dir(std::move(dir)) {
  while (Dir.size() > 1 && Dir.back() == '/') Dir.pop_back();
}

Status WriteFileAtomically(const std::string& path, std::string_view data) {
  // The temporary name is fixed for each path, so two writers of one path must not overlap. Bridge
  // makes its calls with mu_ held.
  const std::string tmp = path + ".tmp";
  auto fail = [&](std::string_view what) {
    // Reads errno first, so fail has to be called before the close that cleans up.
    int err = errno;
    return Fail(Error(fmt::format("write {}: {}: {}", path, what, ErrnoText(err))));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return fail("open");
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data; done moves on by what was taken and the loop sends
    // the rest.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto st = fail("write");
      ::close(fd);
      return st;
    }
    done += size_t(n);
  }
  // Flushed before the rename, so that after a crash the final name does not lead to data that
  // never reached the disk.
  if (::fsync(fd) != 0) {
    auto st = fail("fsync");
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  // The rename itself is made durable by flushing the folder.
  const size_t slash = path.rfind('/');
  // "/a/b" gives "/a", "/b" gives "/" through the minimum length of 1, and a bare "b" gives ".".
  const std::string dir =
      slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
  // Best effort: the new file is already in place, so a failure here is not reported.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::string_view RefusalReason(const Error& e) {
  if (e.Is(kMalformed)) return "malformed";
  if (e.Is(kUnknownKind)) return "kind";
  if (e.Is(kOutsideAllowed)) return "prefix";
  if (e.Is(kTooShort)) return "length";
  if (e.Is(kTooMany)) return "limit";
  return "";
}

Bridge::Bridge(const BridgeConfig& cfg, StatePaths paths, BridgeMetrics& metrics,
               BridgeTimeouts timeouts)
    : cfg_(cfg),
      paths_(std::move(paths)),
      metrics_(metrics),
      timeouts_(timeouts),
      policy_(policyOf(cfg)),
      control_(paths_.Socket()) {}

Status Bridge::writeIncludes(const std::string& dir, const RoutePlan& plan) {
  // Stops at the first failure, which can leave some tables new and others old. Apply therefore
  // writes plan_ back when this fails on the live folder.
  for (RouteTable t : kRouteTables) {
    RETURN_IF_ERROR(WriteFileAtomically(dir + "/" + std::string(IncludeName(t)),
                                        IncludeText(routesOf(plan, t), cfg_.Rtbh)));
  }
  return {};
}

Status Bridge::Prepare() {
  RETURN_IF_ERROR(makeDir(paths_.Dir));
  RETURN_IF_ERROR(makeDir(paths_.RoutesDir()));
  RETURN_IF_ERROR(makeDir(paths_.CandidateDir()));

  std::vector<Announcement> saved;
  // A missing file is a first start and leaves the set empty. Any other open error ends Prepare,
  // so an unreadable file is not taken for an empty set.
  if (std::ifstream in(paths_.StateFile()); in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto set = ParseAnnouncements(text);
    // Checked again because the configured policy may have changed since the set was saved.
    Status st = set ? CheckPolicy(*set, policy_) : Status(Fail(set.error()));
    if (st) {
      saved = std::move(*set);
    } else {
      log::Error("bgp: saved set refused; announcing nothing until a set is accepted",
                 {{"file", paths_.StateFile()}, log::Err(st.error())});
    }
  } else if (errno != ENOENT) {
    return Failf("open {}: {}", paths_.StateFile(), ErrnoText(errno));
  }

  std::lock_guard lock(mu_);
  // Planned before saved is moved away on the next line.
  RoutePlan plan = PlanRoutes(saved);
  holdLocked(std::move(saved), std::move(plan));
  RETURN_IF_ERROR(writeIncludes(paths_.RoutesDir(), plan_));
  RETURN_IF_ERROR(WriteFileAtomically(paths_.BirdConf(), BirdConfigText(cfg_, paths_.RoutesDir())));
  log::Info("bgp: set restored", setCounts(held_));
  return {};
}

Error Bridge::birdError(const Error& e) {
  metrics_.BirdError();
  // Needs mu_ held, as its callers do. The mark makes the next Apply go through BIRD even for
  // equal routes.
  dirty_ = true;
  log::Error("bgp: bird failed", {log::Err(e)});
  return Error::WithDetail(kBirdFailed, e.Message());
}

Status Bridge::verifyLocked(const RoutePlan& plan) {
  // Runs at least one round, then retries every 100 ms until the deadline. A failed query is
  // retried like a wrong count. Only counts are compared: 3 planned routes against 2 reported is a
  // mismatch.
  const auto deadline = Clock::now() + timeouts_.Verify;
  for (;;) {
    Error problem;
    bool ok = true;
    for (RouteTable t : kRouteTables) {
      auto n = control_.RouteCount(ProtocolName(t), timeouts_.Show);
      if (!n) {
        problem = n.error();
        ok = false;
        break;
      }
      const size_t want = routesOf(plan, t).size();
      if (*n != want) {
        problem = Errorf("{} holds {} routes, {} expected", ProtocolName(t), *n, want);
        ok = false;
        break;
      }
    }
    if (ok) return {};
    if (Clock::now() >= deadline) return Fail(birdError(problem));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void Bridge::holdLocked(std::vector<Announcement> set, RoutePlan plan) {
  held_ = std::move(set);
  plan_ = std::move(plan);
  metrics_.SetRoutes(plan_.Flow4.size(), plan_.Flow6.size(), plan_.Rtbh4.size(),
                     plan_.Rtbh6.size());
  // Relaxed order is enough because readers take this number alone and infer nothing about other
  // members from it.
  routesHeld_.store(plan_.Size(), std::memory_order_relaxed);
}

Status Bridge::Verify() {
  std::lock_guard lock(mu_);
  return verifyLocked(plan_);
}

Result<ApplyResult> Bridge::Apply(std::string_view body) {
  // Logs the size of the body, not its content. A body that does not parse has no set to count,
  // hence the empty counts.
  auto refuse = [&](const Error& e, const log::Attrs& counts) {
    metrics_.SetRefused(RefusalReason(e));
    log::Attrs attrs = counts;
    attrs.push_back({"bytes", uint64_t(body.size())});
    attrs.push_back({"reason", RefusalReason(e)});
    attrs.push_back(log::Err(e));
    log::Warn("bgp: set refused", attrs);
    return Fail(e);
  };
  auto set = ParseAnnouncements(body);
  if (!set) return refuse(set.error(), {});
  if (auto st = CheckPolicy(*set, policy_); !st) return refuse(st.error(), setCounts(*set));
  RoutePlan plan = PlanRoutes(*set);

  std::lock_guard lock(mu_);
  // The differences are taken now, while plan_ is still the old plan; holdLocked replaces it
  // below.
  ApplyResult res{.Changed = false,
                  .Announcements = set->size(),
                  .Routes = plan.Size(),
                  .Added = missingFrom(plan, plan_),
                  .Withdrawn = missingFrom(plan_, plan)};
  // With dirty_ set, equal routes still take the full path, giving Changed true with nothing added
  // or withdrawn.
  const bool same = plan.SameRoutes(plan_) && !dirty_;
  if (!same) {
    // Checked in full before anything live is touched.
    RETURN_IF_ERROR(writeIncludes(paths_.CandidateDir(), plan));
    RETURN_IF_ERROR(
        WriteFileAtomically(paths_.CandidateConf(), BirdConfigText(cfg_, paths_.CandidateDir())));
    // A set that fails here has touched only the candidate folder, so the live files still match
    // plan_.
    if (auto st = control_.Check(paths_.CandidateConf(), timeouts_.Configure); !st) {
      return Fail(birdError(st.error()));
    }
    // Set before the first live file changes: every early return from here on leaves it set, and
    // the next request is applied in full.
    dirty_ = true;
    if (auto st = writeIncludes(paths_.RoutesDir(), plan); !st) {
      (void)writeIncludes(paths_.RoutesDir(), plan_);
      return Fail(st.error());
    }
    if (auto st = control_.Configure(timeouts_.Configure); !st) {
      Error e = birdError(st.error());
      // Back to the routes held, so a later start or reconfiguration does not
      // take the refused ones.
      if (writeIncludes(paths_.RoutesDir(), plan_)) (void)control_.Configure(timeouts_.Configure);
      return Fail(e);
    }
    // BIRD holds the new routes from here on, whatever follows.
    holdLocked(*set, plan);
    // On failure the new set stays held but is not saved, and dirty_ makes a repeat of the request
    // go through BIRD again.
    RETURN_IF_ERROR(verifyLocked(plan_));
    res.Changed = true;
  } else {
    // The routes are equal, but the announcements behind them may differ, so the new set still
    // replaces the old one.
    holdLocked(*set, plan);
    // The ids in the include files' comments follow the set; BIRD reads
    // nothing until its next reconfiguration, which finds the same routes.
    RETURN_IF_ERROR(writeIncludes(paths_.RoutesDir(), plan_));
  }
  // Saved last, so the state file does not take a set that BIRD refused. If saving fails, dirty_
  // makes a repeated request run the whole path.
  if (auto st = WriteFileAtomically(paths_.StateFile(), AnnouncementsJSON(held_)); !st) {
    dirty_ = true;
    log::Error("bgp: saving the set failed", {log::Err(st.error())});
    return Fail(st.error());
  }
  dirty_ = false;
  metrics_.SetAccepted();
  log::Attrs attrs = setCounts(held_);
  attrs.push_back({"routes", uint64_t(res.Routes)});
  attrs.push_back({"added", uint64_t(res.Added)});
  attrs.push_back({"withdrawn", uint64_t(res.Withdrawn)});
  attrs.push_back({"changed", res.Changed});
  log::Info("bgp: set accepted", attrs);
  return res;
}

std::string Bridge::HeldJSON() const {
  // Waits for a running Apply, which can take as long as BIRD does; RoutesHeld does not.
  std::lock_guard lock(mu_);
  return AnnouncementsJSON(held_);
}

size_t Bridge::RoutesHeld() const { return routesHeld_.load(std::memory_order_relaxed); }

}  // namespace velmora::bgp
