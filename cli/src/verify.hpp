#pragma once
// The "verify" command: one line per part of the installation, saying whether
// it works, and an exit status that tells scripts whether all of them do.
#include <string_view>

namespace lorquin {

// "PASS name\n" or "FAIL name\n", with ": detail" before the line break when
// the detail is not empty, on standard output; a failure adds 1 to `failures`.
void verify_line(unsigned& failures, std::string_view name, bool passed, std::string_view detail);

// Runs every check in turn, none stopping the others: 0 when all passed, else 1.
int run_verify();

}  // namespace lorquin
