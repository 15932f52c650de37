#pragma once
// The self-update as the task manager asks it.

#include "core/runtime/task_manager.h"
#include "core/update/update.h"

namespace holdra {

class SelfUpdate : public AgentUpdater {
 public:
  explicit SelfUpdate(Update& update) : update_(update) {}
  std::optional<Clock::wall_time> recheck_for_updates_after() const override {
    return update_.recheck_for_updates_after();
  }
  bool do_check() override { return update_.do_check(); }
  bool update() override { return update_.update(); }

 private:
  Update& update_;
};

}  // namespace holdra
