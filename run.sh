#!/usr/bin/env bash
# Builds tinkerpot and starts it: ./run.sh [ADDRESS [PORT]] (default 0.0.0.0 8880).
set -euo pipefail
cd "$(dirname "$0")"
bash tools/setup.sh
# The release preset: the program alone, without the tests' GoogleTest, which
# only setup.sh --test installs.
cmake --preset release >/dev/null
cmake --build --preset release
exec build-release/tinkerpot "$@"
