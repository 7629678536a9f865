#include "helper/src/probe_threads.hpp"

#include <thread>

#include "probes/src/clock.hpp"
#include "probes/src/json.hpp"
#include "probes/src/routing.hpp"
#include "probes/src/smart.hpp"

namespace lorquin {

using nlohmann::ordered_json;

void smart_thread() {
  const double ts = unix_now();
  const auto disks = smart_probe();
  ordered_json file = ordered_json::object();
  file["ts"] = finite_or_null(ts);
  file["disks"] = disks ? *disks : ordered_json(nullptr);
  write_json_file("smart.json", file);
}

void routing_thread() { write_json_file("routing.json", routing_probe(unix_now)); }

void plug_probe_threads(SideSteps& steps) {
  steps.start_smart_thread = [] { std::thread(smart_thread).detach(); };
  steps.start_routing_thread = [] { std::thread(routing_thread).detach(); };
}

}  // namespace lorquin
