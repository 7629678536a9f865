/*
 * Remembers the cause last reported, so a repeated cause is reported once and a pass only after a
 * failure.
 */
#include "helper/src/oncelog.hpp"

#include "helper/src/sidework.hpp"

namespace lorquin {

void OnceLog::failed(std::string_view cause) {
  // Same cause as last time: nothing new to report.
  if (said_ && *said_ == cause) return;
  said_ = std::string(cause);
  report_failure(where_, cause);
}

void OnceLog::passed() noexcept {
  if (!said_) return;
  said_.reset();
  report_failure(where_, back_);
}

}  // namespace lorquin
