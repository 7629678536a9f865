#pragma once
// Front door of the command-line program: the argument list, the option rules
// every command shares, and dispatch by the first word.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probes/src/version.hpp"

namespace lorquin {

using Args = std::vector<std::string>;

extern const std::string_view kHelpText;

// Collects argv[1..], runs the chosen command and returns its exit status.
int run_cli_main(int argc, char** argv);
// Dispatch on an argument list whose first word is the command word.
int dispatch(const Args& args);

// The word after the first occurrence of `name`; absent when `name` is missing
// or is the last word.
std::optional<std::string> option_value(const Args& args, std::string_view name);
bool has_flag(const Args& args, std::string_view flag);
Args positional_args(const Args& args);

std::string format_age(double secs);

}  // namespace lorquin
