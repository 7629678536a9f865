#include "helper/src/probe_threads.hpp"

#include <atomic>

#include "probes/src/clock.hpp"
#include "probes/src/json.hpp"
#include "probes/src/routing.hpp"
#include "probes/src/smart.hpp"

namespace lorquin {

using nlohmann::ordered_json;

namespace {

// Set when a probe thread's run failed; taken by the cycle, which makes the
// step due again.
struct ProbeFailed {
  std::atomic<bool> failed{false};
};

// Starts `body` holding a ticket of `work`; when no thread can be had, writes
// `name` as `unstarted` gives it, through `files`. Whether the thread runs.
// A run that fails is reported and marked in `failed`.
bool start_probe_thread(const std::shared_ptr<SideWork>& work, const std::shared_ptr<RunFiles>& files,
                        std::string_view thread, std::string_view file,
                        ordered_json (*unstarted)(double, std::string_view), void (*body)(RunFiles&, ChildList*),
                        const std::shared_ptr<ProbeFailed>& failed) {
  auto ticket = std::make_shared<SideWork::Ticket>(work->begin());
  ChildList* children = &work->children();
  const auto refused = start_side_thread(thread, [ticket, files, children, body, failed, thread] {
    FailureNote failure;
    try {
      body(*files, children);
      ticket->reset();
      return;
    } catch (const std::exception& e) {
      failure.take(e);
    } catch (...) {
      failure.take("unknown exception");
    }
    failed->failed.store(true);
    report_side_failure(thread, failure.what());
    ticket->reset();
  });
  if (!refused) return true;
  files->write_json_file(file, unstarted(unix_now(), refused->text()));
  return false;
}

}  // namespace

void smart_thread(RunFiles& files, ChildList* children) {
  const double ts = unix_now();
  const auto disks = smart_probe(kSysRoot, children);
  std::string file = R"({"ts":)";
  file += dump_json(finite_or_null(ts));
  file += R"(,"disks":)";
  file += disks ? *disks : std::string("null");
  file += '}';
  files.write_json_text("smart.json", file);
}

void routing_thread(RunFiles& files, ChildList* children) {
  files.write_json_text("routing.json", routing_probe(unix_now, kProcRoot, children));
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

void plug_probe_threads(SideSteps& steps, const std::shared_ptr<SideWork>& work) {
  auto smart = std::make_shared<ProbeFailed>();
  auto routing = std::make_shared<ProbeFailed>();
  steps.start_smart_thread = [work, files = steps.files, smart] {
    return start_probe_thread(work, files, "drive-health", "smart.json", smart_unstarted, smart_thread, smart);
  };
  steps.start_routing_thread = [work, files = steps.files, routing] {
    return start_probe_thread(work, files, "routing", "routing.json", routing_unstarted, routing_thread, routing);
  };
  steps.smart_failed = [smart] { return smart->failed.exchange(false); };
  steps.routing_failed = [routing] { return routing->failed.exchange(false); };
}

}  // namespace lorquin
