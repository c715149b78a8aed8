// A recording Enactor for tests of the pipeline and the orchestrator.
//
// Records every command it is given and answers with a scripted sequence of
// results (the last one repeats; an empty script answers {"outcome":"ok"}).
// Thread-safe.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "enact/enactor.h"

namespace velmora::enact {

class FakeEnactor : public Enactor {
 public:
  FakeEnactor() = default;
  explicit FakeEnactor(std::vector<Result<Reply>> script) : script_(std::move(script)) {}

  Result<Reply> Enact(std::stop_token, const Command& cmd) override {
    std::lock_guard lock(mu_);
    commands_.push_back(cmd);
    if (script_.empty()) return Reply{"ok", std::nullopt};
    size_t i = std::min(next_, script_.size() - 1);
    ++next_;
    return script_[i];
  }

  // Replaces the answers; the next call takes the first one.
  void SetScript(std::vector<Result<Reply>> script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
    next_ = 0;
  }

  std::vector<Command> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Result<Reply>> script_;
  size_t next_ = 0;
  std::vector<Command> commands_;
};

}  // namespace velmora::enact
