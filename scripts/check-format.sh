#!/usr/bin/env bash
# Fails when a C++ file does not follow .clang-format (Debian 12's
# clang-format 14: another version lays some lines out differently).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
