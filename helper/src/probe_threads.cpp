#include "helper/src/probe_threads.hpp"

#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "probes/src/clock.hpp"
#include "probes/src/filebudget.hpp"
#include "probes/src/json.hpp"
#include "probes/src/result.hpp"
#include "probes/src/routing.hpp"
#include "probes/src/smart.hpp"

namespace lorquin {

using nlohmann::ordered_json;

namespace {

// What the cycle and a side's thread share.
struct ProbeSide {
  // Set when a run failed or could not look; taken by the cycle, which makes
  // the step due again.
  std::atomic<bool> failed{false};
  // From the start of a thread until its run is over: no second one starts
  // beside it, whose work would only pile up on the first's.
  std::atomic<bool> running{false};
  // The tool run under way on the side's thread.
  RunWatch watch;
  // The run last said to go on past its deadline, by its deadline and
  // program; the cycle's alone.
  std::optional<RunWatch::Run> said;
};

// Tells of a side whose tool goes on past its deadline: its file in the
// not-started form and a line on standard error, once for that run, and a
// line when that run is over.
void watch_side_run(ProbeSide& side, RunFiles& files, std::string_view thread, std::string_view file,
                    ordered_json (*unstarted)(double, std::string_view), const std::function<void()>& found) {
  const auto run = side.watch.current();
  const bool same = run && side.said && run->deadline == side.said->deadline;
  if (side.said && !same) {
    report_side_failure(thread, fmt::format("{} has ended", side.said->program));
    side.said.reset();
  }
  if (!run || same || std::chrono::steady_clock::now() < run->deadline + kRunEndGrace) return;
  const std::string why = fmt::format("{} runs on past its deadline of {} s", run->program,
                                      std::chrono::duration_cast<std::chrono::seconds>(run->limit).count());
  if (found) found();
  // Looked at again with the file's writes held off: a run that has ended
  // by then has written its file (or is about to, after this), which no
  // word of this hook may replace; one that goes on writes only after this.
  bool ended = false;
  const auto still = [&] {
    const auto now_run = side.watch.current();
    ended = !now_run || now_run->deadline != run->deadline;
    return !ended;
  };
  ignore_result(files.write_stand_in(file, unstarted(unix_now(), fmt::format("{} thread: {}", thread, why)), {}, still),
                "a file that cannot be written says so itself");
  if (ended) return;
  report_side_failure(thread, why);
  side.said = run;
}

// Starts `body` holding a ticket of `work`, unless the side's previous run
// still works; when no thread can be had, writes `file` as `unstarted` gives
// it, through `files`. Whether the thread runs. A run that fails is marked
// in `side` and said through its file, which keeps what it held, once per
// cause; one that could not look (its file says why) is marked only.
bool start_probe_thread(const std::shared_ptr<SideWork>& work, const std::shared_ptr<RunFiles>& files,
                        std::string_view thread, std::string_view file,
                        ordered_json (*unstarted)(double, std::string_view), const ProbeBody& body,
                        const std::shared_ptr<ProbeSide>& side) {
  if (side->running.exchange(true)) return false;
  std::optional<ThreadRefusal> refused;
  try {
    auto ticket = std::make_shared<SideWork::Ticket>(work->begin());
    ChildList* children = &work->children();
    refused = start_side_thread(thread, [ticket, files, children, body, side, thread, file] {
      FailureNote failure;
      bool thrown = true;
      try {
        if (!body(*files, children, &side->watch)) side->failed.store(true);
        thrown = false;
      } catch (const std::exception& e) {
        failure.take(e);
      } catch (...) {
        failure.take("unknown exception");
      }
      if (thrown) {
        // Said before it is marked: the cycle that sees the mark has it said.
        try {
          files->keep(file, fmt::format("{} thread: {}", thread, failure.what()));
        } catch (...) {
          // No room to keep it once: said all the same.
          report_side_failure(thread, failure.what());
        }
        side->failed.store(true);
      }
      ticket->reset();
      side->running.store(false);
    });
  } catch (...) {
    side->running.store(false);
    throw;
  }
  if (!refused) return true;
  side->running.store(false);
  ignore_result(files->write_stand_in(file, unstarted(unix_now(), refused->text())),
                "a file that cannot be written says so itself");
  return false;
}

std::string beyond_bound_text(std::size_t made) {
  return fmt::format("the answers make {} bytes, more than the {} bytes the file may hold", made, kMaxSideFileBytes);
}

}  // namespace

void write_side_file(RunFiles& files, std::string_view name, std::string_view text, double ts,
                     ordered_json (*unstarted)(double, std::string_view), const FileBudget& budget) {
  if (!budget.passed() && text.size() <= kMaxSideFileBytes) {
    files.write_json_text(name, text);
    return;
  }
  // What the answers made up to where collecting stopped, or, had it not
  // stopped, all they made.
  const std::size_t made = budget.passed() ? budget.count() : text.size();
  ignore_result(files.write_stand_in(name, unstarted(ts, beyond_bound_text(made)),
                                     fmt::format("the answers make more than the {} bytes the file may hold",
                                                 kMaxSideFileBytes)),
                "a file that cannot be written says so itself");
}

bool smart_thread(RunFiles& files, ChildList* children, RunWatch* watch) {
  const double ts = unix_now();
  std::string file = R"({"ts":)";
  file += dump_json(finite_or_null(ts));
  file += R"(,"disks":)";
  FileBudget budget(kMaxSideFileBytes);
  // Its head and its two closing braces, around the drives the probe counts.
  budget.take(file.size() + 2);
  const auto disks = smart_probe(kSysRoot, children, watch, &budget);
  if (!disks) {
    ignore_result(files.write_stand_in("smart.json", smart_unstarted(ts, disks.error())),
                  "a file that cannot be written says so itself");
    return false;
  }
  if (!budget.passed()) {
    // Room for all of it at once: the records may be as large as the bound.
    file.reserve(file.size() + (*disks ? (*disks)->size() : 4) + 1);
    file += *disks ? **disks : std::string("null");
    file += '}';
  }
  write_side_file(files, "smart.json", file, ts, smart_unstarted, budget);
  return true;
}

bool routing_thread(RunFiles& files, ChildList* children, RunWatch* watch) {
  FileBudget budget(kMaxSideFileBytes);
  const auto file = routing_probe(unix_now, kProcRoot, children, watch, &budget);
  if (!file) {
    ignore_result(files.write_stand_in("routing.json", routing_unstarted(unix_now(), file.error())),
                  "a file that cannot be written says so itself");
    return false;
  }
  write_side_file(files, "routing.json", *file, unix_now(), routing_unstarted, budget);
  return true;
}

ordered_json smart_unstarted(double ts, std::string_view reason) {
  ordered_json file = ordered_json::object();
  file["ts"] = finite_or_null(ts);
  file["disks"] = nullptr;
  file["error"] = reason;
  return file;
}

ordered_json routing_unstarted(double ts, std::string_view reason) {
  ordered_json file = ordered_json::object();
  file["ts"] = finite_or_null(ts);
  file["daemons"] = ordered_json::object();
  file["peers"] = ordered_json::array();
  file["error"] = reason;
  return file;
}

void plug_probe_threads(SideSteps& steps, const std::shared_ptr<SideWork>& work, ProbeBodies bodies,
                        std::function<void()> past_deadline_found) {
  auto smart = std::make_shared<ProbeSide>();
  auto routing = std::make_shared<ProbeSide>();
  steps.start_smart_thread = [work, files = steps.files, smart, body = std::move(bodies.smart)] {
    return start_probe_thread(work, files, "drive-health", "smart.json", smart_unstarted, body, smart);
  };
  steps.start_routing_thread = [work, files = steps.files, routing, body = std::move(bodies.routing)] {
    return start_probe_thread(work, files, "routing", "routing.json", routing_unstarted, body, routing);
  };
  steps.watch_side_runs = [files = steps.files, smart, routing, found = std::move(past_deadline_found)] {
    watch_side_run(*smart, *files, "drive-health", "smart.json", smart_unstarted, found);
    watch_side_run(*routing, *files, "routing", "routing.json", routing_unstarted, found);
  };
  steps.smart_failed = [smart] { return smart->failed.exchange(false); };
  steps.routing_failed = [routing] { return routing->failed.exchange(false); };
}

}  // namespace lorquin
