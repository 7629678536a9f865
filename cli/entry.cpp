/*
 * Hands the arguments to run_cli_main and exits with its status.
 */
#include "cli/src/main.hpp"

int main(int argc, char** argv) { return lorquin::run_cli_main(argc, argv); }
