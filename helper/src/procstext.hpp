#pragma once
// procs.json written as compact JSON text straight from the files it
// reports. A round gives a member to each of a thousand processes or more,
// and building a JSON tree of them, writing it out and freeing it cost more
// than reading the files; the text is byte for byte what the JSON writer
// makes of the collectors' objects (collect_io, collect_pss). The text is
// appended to a buffer the cycle keeps, so a round allocates next to nothing.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "probes/src/procdir.hpp"

namespace lorquin {

// The kB figure of the first "Pss:" line whose first word is a number; none
// when no line gives one. Pss_Anon, Pss_File and the like do not count:
//   "Rss: 10 kB\nPss_Anon: 2 kB\nPss: 3 kB\n" -> 3
std::optional<std::uint64_t> pss_kb(std::string_view smaps_rollup);

// Appends collect_io(pids, files, proc).dump(): {"30":[4096,0],"7":[512,0]}
void append_io_text(std::string& out, std::span<const std::int32_t> pids, KeptRecords& files, ProcDir& proc);

// collect_pss(pids, proc_root).dump(): {"4":18446744073709551615,"1":3072}
std::string collect_pss_text(std::span<const std::int32_t> pids, const std::string& proc_root);

// Appends the whole of procs.json, its "io" read from the files of `pids`
// while the text is built and its "pss" already as text:
//   {"ts":1700000000.0,"io":{...},"pss":{...},"pss_ts":1700000000.0,"gpu":{...}}
void append_procs_file(std::string& out, double ts, std::span<const std::int32_t> pids, KeptRecords& io_files,
                       ProcDir& proc, std::string_view pss, double pss_ts, const nlohmann::ordered_json& gpu);

}  // namespace lorquin
