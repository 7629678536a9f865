#include "helper/src/sidework.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "probes/src/files.hpp"

namespace lorquin {

SideWork::Ticket& SideWork::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void SideWork::Ticket::reset() {
  if (owner_) std::exchange(owner_, nullptr)->end_one();
}

SideWork::Ticket SideWork::begin() {
  const std::lock_guard lock(mutex_);
  ++busy_;
  return Ticket(shared_from_this());
}

void SideWork::end_one() {
  const std::lock_guard lock(mutex_);
  if (--busy_ == 0) idle_.notify_all();
}

bool SideWork::stop(std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  children_.close_and_kill();
  const bool reaped = children_.wait_empty(deadline);
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [&] { return busy_ == 0; }) && reaped;
}

namespace {

// Standard error without anything that could throw in turn.
void report(std::string_view name, std::string_view what) {
  std::string line(name);
  line.append(" thread: ").append(what).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::optional<std::string> start_side_thread(std::string_view name, std::function<void()> body) {
  try {
    std::thread([name = std::string(name), body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        report(name, e.what());
      } catch (...) {
        report(name, "unknown exception");
      }
    }).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return fmt::format("{} thread: {}", name, os_error_text(e.code().value()));
  } catch (const std::exception& e) {
    return fmt::format("{} thread: {}", name, e.what());
  }
}

}  // namespace lorquin
