#include "helper/src/probe_threads.hpp"

#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "probes/src/clock.hpp"
#include "probes/src/json.hpp"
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
                    ordered_json (*unstarted)(double, std::string_view)) {
  const auto run = side.watch.current();
  const bool same = run && side.said && run->deadline == side.said->deadline;
  if (side.said && !same) {
    report_side_failure(thread, fmt::format("{} has ended", side.said->program));
    side.said.reset();
  }
  if (!run || same || std::chrono::steady_clock::now() < run->deadline + kRunEndGrace) return;
  const std::string why = fmt::format("{} runs on past its deadline of {} s", run->program,
                                      std::chrono::duration_cast<std::chrono::seconds>(run->limit).count());
  // Should the run end meanwhile, its thread writes the file after this,
  // or the next run, due at once, writes it again.
  files.write_json_file(file, unstarted(unix_now(), fmt::format("{} thread: {}", thread, why)));
  report_side_failure(thread, why);
  side.said = run;
}

// Starts `body` holding a ticket of `work`, unless the side's previous run
// still works; when no thread can be had, writes `file` as `unstarted` gives
// it, through `files`. Whether the thread runs. A run that fails is
// reported and marked in `side`; one that could not look (its file says why)
// is marked only.
bool start_probe_thread(const std::shared_ptr<SideWork>& work, const std::shared_ptr<RunFiles>& files,
                        std::string_view thread, std::string_view file,
                        ordered_json (*unstarted)(double, std::string_view), const ProbeBody& body,
                        const std::shared_ptr<ProbeSide>& side) {
  if (side->running.exchange(true)) return false;
  std::optional<ThreadRefusal> refused;
  try {
    auto ticket = std::make_shared<SideWork::Ticket>(work->begin());
    ChildList* children = &work->children();
    refused = start_side_thread(thread, [ticket, files, children, body, side, thread] {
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
        side->failed.store(true);
        report_side_failure(thread, failure.what());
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
  files->write_json_file(file, unstarted(unix_now(), refused->text()));
  return false;
}

}  // namespace

void write_side_file(RunFiles& files, std::string_view name, std::string_view text, double ts,
                     ordered_json (*unstarted)(double, std::string_view)) {
  if (text.size() <= kMaxSideFileBytes) {
    files.write_json_text(name, text);
    return;
  }
  files.write_json_file(name, unstarted(ts, fmt::format("the answers make {} bytes, more than the {} bytes the file may hold",
                                                        text.size(), kMaxSideFileBytes)));
}

bool smart_thread(RunFiles& files, ChildList* children, RunWatch* watch) {
  const double ts = unix_now();
  const auto disks = smart_probe(kSysRoot, children, watch);
  if (!disks) {
    files.write_json_file("smart.json", smart_unstarted(ts, disks.error()));
    return false;
  }
  std::string file = R"({"ts":)";
  file += dump_json(finite_or_null(ts));
  file += R"(,"disks":)";
  // Room for all of it at once: the records may be as large as an answer.
  file.reserve(file.size() + (*disks ? (*disks)->size() : 4) + 1);
  file += *disks ? **disks : std::string("null");
  file += '}';
  write_side_file(files, "smart.json", file, ts, smart_unstarted);
  return true;
}

bool routing_thread(RunFiles& files, ChildList* children, RunWatch* watch) {
  const auto file = routing_probe(unix_now, kProcRoot, children, watch);
  if (!file) {
    files.write_json_file("routing.json", routing_unstarted(unix_now(), file.error()));
    return false;
  }
  write_side_file(files, "routing.json", *file, unix_now(), routing_unstarted);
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

void plug_probe_threads(SideSteps& steps, const std::shared_ptr<SideWork>& work, ProbeBodies bodies) {
  auto smart = std::make_shared<ProbeSide>();
  auto routing = std::make_shared<ProbeSide>();
  steps.start_smart_thread = [work, files = steps.files, smart, body = std::move(bodies.smart)] {
    return start_probe_thread(work, files, "drive-health", "smart.json", smart_unstarted, body, smart);
  };
  steps.start_routing_thread = [work, files = steps.files, routing, body = std::move(bodies.routing)] {
    return start_probe_thread(work, files, "routing", "routing.json", routing_unstarted, body, routing);
  };
  steps.watch_side_runs = [files = steps.files, smart, routing] {
    watch_side_run(*smart, *files, "drive-health", "smart.json", smart_unstarted);
    watch_side_run(*routing, *files, "routing", "routing.json", routing_unstarted);
  };
  steps.smart_failed = [smart] { return smart->failed.exchange(false); };
  steps.routing_failed = [routing] { return routing->failed.exchange(false); };
}

}  // namespace lorquin
