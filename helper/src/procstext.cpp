/*
 * Builds procs.json as compact JSON text appended straight into a caller's buffer rather than
 * through a JSON tree. io_counters and pss_kb pull figures out of one process's io and
 * smaps_rollup text. append_io_text and collect_pss_text turn each listed pid into one member, and
 * leave out any pid whose file cannot be read or gives no figure. append_procs_file joins the
 * timestamps, the io object it reads while writing, the pss text made earlier and the gpu tree
 * into one object.
 */
#include "helper/src/procstext.hpp"

#include <array>

#include "probes/src/json.hpp"
#include "probes/src/number.hpp"
#include "probes/src/text.hpp"

namespace lorquin {
namespace {

constexpr std::uint64_t kKiB = 1024;

// Opens the member of `pid`, after a comma unless it is the first.
void open_member(std::string& out, bool& first, std::int32_t pid) {
  // Every member but the first is preceded by a comma: with pids 7 then 30 the text grows by "7":
  // and then ,"30":.
  if (!first) out += ',';
  first = false;
  out += '"';
  append_json_int(out, pid);
  out += "\":";
}

}  // namespace

std::array<std::uint64_t, 2> io_counters(std::string_view io) {
  constexpr std::array<std::string_view, 2> kKeys = {"read_bytes:", "write_bytes:"};
  std::array<std::optional<std::uint64_t>, 2> found;
  // One walk over the lines for both keys; a line whose number does not
  // parse is passed over.
  for_each_line(io, [&](std::string_view line) {
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
      if (found[k] || !line.starts_with(kKeys[k])) continue;
      found[k] = parse_u64(trim_ascii_space(line.substr(kKeys[k].size())));
    }
    // The callback's result is true only once both keys have a value.
    return found[0] && found[1];
  });
  return {found[0].value_or(0), found[1].value_or(0)};
}

std::optional<std::uint64_t> pss_kb(std::string_view smaps_rollup) {
  std::optional<std::uint64_t> found;
  for_each_line(smaps_rollup, [&](std::string_view line) {
    // The colon in "Pss:" keeps "Pss_Anon:" and similar lines from matching.
    if (!line.starts_with("Pss:")) return false;
    std::string_view rest = trim_ascii_space(line.substr(4));
    // Only the first word after the key is parsed, so "Pss:   3 kB" gives 3. A Pss line whose word
    // does not parse leaves `found` empty, and later lines are still tried.
    found = parse_u64(rest.substr(0, rest.find_first_of(kAsciiSpace)));
    return found.has_value();
  });
  return found;
}

void append_io_text(std::string& out, std::span<const std::int32_t> pids, KeptRecords& files, ProcDir& proc) {
  files.keep_only(pids);
  out += '{';
  bool first = true;
  for (const std::int32_t pid : pids) {
    const auto text = files.read(proc, pid);
    // A process whose io file cannot be read gets no member.
    if (!text) continue;
    const auto [read, write] = io_counters(*text);
    open_member(out, first, pid);
    out += '[';
    append_json_uint(out, read);
    out += ',';
    append_json_uint(out, write);
    out += ']';
  }
  out += '}';
}

std::string collect_pss_text(std::span<const std::int32_t> pids, ProcDir& proc) {
  std::string out = "{";
  bool first = true;
  for (const std::int32_t pid : pids) {
    const auto text = proc.read_record(pid, "smaps_rollup");
    if (!text) continue;
    // Kernel threads have an empty smaps_rollup and no Pss line.
    const auto kb = pss_kb(*text);
    if (!kb) continue;
    open_member(out, first, pid);
    // The kB figure becomes bytes, so 3 becomes 3072. A figure too large to multiply gives the
    // uint64 maximum, as in the header's example.
    append_json_uint(out, saturating_mul(*kb, kKiB));
  }
  out += '}';
  return out;
}

nlohmann::ordered_json collect_gpu(const std::map<std::int32_t, GpuUsage>& table) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // A map holds each process once, so every member is new.
  auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
  // Members follow the map's ascending pid order, so 3 comes before 12.
  for (const auto& [pid, usage] : table) members.emplace_back(std::to_string(pid), gpu_usage_json(usage));
  return out;
}

void append_procs_file(std::string& out, double ts, std::span<const std::int32_t> pids, KeptRecords& io_files,
                       ProcDir& proc, std::string_view pss, double pss_ts, const nlohmann::ordered_json& gpu) {
  out += "{\"ts\":";
  out += dump_json(finite_or_null(ts));
  out += ",\"io\":";
  append_io_text(out, pids, io_files, proc);
  out += ",\"pss\":";
  // Spliced in unchanged, so `pss` must already be a complete JSON object, such as
  // collect_pss_text returns.
  out += pss;
  out += ",\"pss_ts\":";
  out += dump_json(finite_or_null(pss_ts));
  out += ",\"gpu\":";
  out += dump_json(gpu);
  out += '}';
}

}  // namespace lorquin
