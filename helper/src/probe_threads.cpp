#include "helper/src/probe_threads.hpp"

#include "probes/src/clock.hpp"
#include "probes/src/json.hpp"
#include "probes/src/routing.hpp"
#include "probes/src/smart.hpp"

namespace lorquin {

using nlohmann::ordered_json;

namespace {

// Starts `body` holding a ticket of `work`; when no thread can be had, writes
// `name` as `unstarted` gives it. Whether the thread runs.
bool start_probe_thread(const std::shared_ptr<SideWork>& work, const std::shared_ptr<RunFiles>& files,
                        std::string_view thread, std::string_view file,
                        ordered_json (*unstarted)(double, std::string_view), void (*body)(RunFiles&, ChildList*)) {
  auto ticket = std::make_shared<SideWork::Ticket>(work->begin());
  ChildList* children = &work->children();
  const auto refused = start_side_thread(thread, [ticket, files, children, body] {
    body(*files, children);
    ticket->reset();
  });
  if (!refused) return true;
  files->write_json_file(file, unstarted(unix_now(), *refused));
  return false;
}

}  // namespace

void smart_thread(RunFiles& files, ChildList* children) {
  const double ts = unix_now();
  const auto disks = smart_probe(kSysRoot, children);
  ordered_json file = ordered_json::object();
  file["ts"] = finite_or_null(ts);
  file["disks"] = disks ? *disks : ordered_json(nullptr);
  files.write_json_file("smart.json", file);
}

void routing_thread(RunFiles& files, ChildList* children) {
  files.write_json_file("routing.json", routing_probe(unix_now, kProcRoot, children));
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
  steps.start_smart_thread = [work, files = steps.files] {
    return start_probe_thread(work, files, "drive-health", "smart.json", smart_unstarted, smart_thread);
  };
  steps.start_routing_thread = [work, files = steps.files] {
    return start_probe_thread(work, files, "routing", "routing.json", routing_unstarted, routing_thread);
  };
}

}  // namespace lorquin
