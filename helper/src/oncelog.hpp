#pragma once
// A failure that lasts is said on standard error once, not every round: the
// journal gets one line when a cause begins or changes, and one when it has
// passed. What the helper cannot do from one round to the next (write a
// file, list the interfaces) goes through one of these.
#include <optional>
#include <string>
#include <string_view>

namespace lorquin {

class OnceLog {
 public:
  // `where` opens every line; `back` is said when a failure has passed:
  //   OnceLog("procs.json", "written again")
  OnceLog(std::string where, std::string back) : where_(std::move(where)), back_(std::move(back)) {}

  // "{where}: {cause}", unless `cause` is the one said last.
  void failed(std::string_view cause);
  // "{where}: {back}" when a failure was said since the last pass; nothing
  // otherwise.
  void passed() noexcept;

 private:
  std::string where_;
  std::string back_;
  std::optional<std::string> said_;
};

}  // namespace lorquin
