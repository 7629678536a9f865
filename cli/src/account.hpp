#pragma once
// The sign-in and account commands: "login" (a device code approved
// elsewhere, an e-mail code, a browser sign-in, or approving another
// machine's code), "logout" and "account" (the report, or deletion).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/main.hpp"

namespace lorquin {

int run_login_command(const Args& args);
int run_logout_command(const Args& args);
int print_account(const Args& args);

// The "provider" texts of the objects of a "logins" array, in order.
std::vector<std::string> login_providers(const nlohmann::ordered_json& logins);

}  // namespace lorquin
