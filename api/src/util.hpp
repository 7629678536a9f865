#pragma once
// Shared helpers of the command line: runners of outside programs.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace lorquin {

// Runs `program` (ordinary PATH search) with standard output and error
// captured. Returns the exit code (-1 after a signal) and the trimmed standard
// output, or the trimmed standard error when the output is empty. A start
// failure gives 1 and the operating-system error text; a child still running
// at the limit is killed with its whole process group and gives 1 and
// "<program>: timed out".
std::pair<int, std::string> run_with_time_limit(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::nanoseconds limit);

// `systemctl --user <args>` with a limit of 10 seconds.
std::pair<int, std::string> systemctl_user(const std::vector<std::string>& args);

// Starts `program` (ordinary PATH search) with every standard stream on the
// null device and does not wait; a detached thread reaps it. A failure to
// start is not reported.
void spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace lorquin
