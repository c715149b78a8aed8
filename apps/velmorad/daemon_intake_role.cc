// The daemon as a cluster's intake node: the intake role in place of the
// pipeline (see intake_role.h). Everything else the daemon builds around the
// collectors (metrics, notifications, exporter health, reload, the group
// poller) stays as it is; what needs the pipeline is left out.
#include "daemon.h"

#include "base/log.h"

namespace velmora::daemon {

void Daemon::buildIntakeRole() {
  intake_ = std::make_unique<IntakeRole>(cfg_, *keyer_, registry_);
  intake_->Start(stop_.get_token());
}

void Daemon::wireIntakeMetrics() {
  const IntakeRole* ip = intake_.get();
  metrics_->SetIntakeCounters([ip] { return static_cast<double>(ip->PublishedRecords()); },
                              [ip] { return static_cast<double>(ip->LostRecords()); },
                              [ip] { return static_cast<double>(ip->Errors()); });
  intake_->SetHooks(metrics_->Hooks());
}

int Daemon::runIntakeRole() {
  Status st = intake_->Run(stop_.get_token(), *flows_);
  int status = 0;
  if (!st && !st.error().Is(kCanceled)) {
    log::Error("publishing stopped", {log::Err(st.error())});
    status = 1;
  }
  log::Info("cluster intake: publishing ended", {{"published_records", intake_->PublishedRecords()},
                                                 {"lost_records", intake_->LostRecords()}});
  Stop();
  return status;
}

}  // namespace velmora::daemon
