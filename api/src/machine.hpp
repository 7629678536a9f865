#pragma once
// The names of this machine that reports carry: its host name and the name of
// its operating system.
#include <cstddef>
#include <string>

namespace lorquin {

using HostNameSource = int (*)(char*, std::size_t);
// The host name, lossily decoded; "localhost" when the system call fails.
std::string host_name();
std::string host_name_from(HostNameSource source);

// PRETTY_NAME of /etc/os-release, else "Linux " and the kernel release.
std::string os_pretty_name();
std::string os_pretty_name_from(const std::string& os_release_path);

}  // namespace lorquin
