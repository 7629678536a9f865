#pragma once
// procs.json written as compact JSON text straight from the files it
// reports: "io" and "pss" give a member to each of a thousand processes or
// more, and building a JSON tree of them, writing it out and freeing it cost
// more than reading the files. The text is appended to a buffer the cycle
// keeps, so a round allocates next to nothing. Member names are the process
// ids of one listing of /proc, which never names a process twice.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helper/src/gpu.hpp"
#include "probes/src/procdir.hpp"

namespace lorquin {

// [read_bytes, write_bytes] of an io file: for each key the number after it
// on the first line that begins with it and holds one (0 when none does):
//   "rchar: 1\nread_bytes: 4096\nwrite_bytes: x\nwrite_bytes: 2\n" -> [4096, 2]
std::array<std::uint64_t, 2> io_counters(std::string_view io);

// The kB figure of the first "Pss:" line whose first word is a number; none
// when no line gives one. Pss_Anon, Pss_File and the like do not count:
//   "Rss: 10 kB\nPss_Anon: 2 kB\nPss: 3 kB\n" -> 3
std::optional<std::uint64_t> pss_kb(std::string_view smaps_rollup);

// Appends the "io" object, read through the files kept open in `files`:
//   {"30":[4096,0],"7":[512,0]}
void append_io_text(std::string& out, std::span<const std::int32_t> pids, KeptRecords& files, ProcDir& proc);

// The "pss" object, PSS in bytes from each process's smaps_rollup read
// through `proc` (which keeps a read that could not look):
//   {"4":18446744073709551615,"1":3072}
std::string collect_pss_text(std::span<const std::int32_t> pids, ProcDir& proc);

// The "gpu" object: {"3":{"pct":0.0,"mem":0},"12":{"pct":12.5,"mem":4096}}
nlohmann::ordered_json collect_gpu(const std::map<std::int32_t, GpuUsage>& table);

// Appends the whole of procs.json, its "io" read from the files of `pids`
// while the text is built and its "pss" already as text:
//   {"ts":1700000000.0,"io":{...},"pss":{...},"pss_ts":1700000000.0,"gpu":{...}}
void append_procs_file(std::string& out, double ts, std::span<const std::int32_t> pids, KeptRecords& io_files,
                       ProcDir& proc, std::string_view pss, double pss_ts, const nlohmann::ordered_json& gpu);

}  // namespace lorquin
