// How a joined task ended, as the one who joins it logs it: one function for
// every kind of task, with that task's own texts.
#pragma once

#include <string_view>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace quorvex::log {

struct TaskTexts {
  std::string_view closed;    // at INFO: "Bouncer task closed"
  std::string_view panicked;  // at ERROR, the join error follows: "Bouncer task panicked: "
};

// Logs under `target` how the task of `result` ended; true when it finished.
inline bool log_join(std::string_view target, const TaskTexts& texts, const runtime::JoinResult& result) {
  if (result.ok()) {
    LOG_INFO(target, "{}", texts.closed);
    return true;
  }
  LOG_ERROR(target, "{}{}", texts.panicked, result.error_debug());
  return false;
}

}  // namespace quorvex::log
