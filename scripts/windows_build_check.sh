#!/usr/bin/env bash
# Cross-compiles natjoin for Windows with MinGW-w64 (installing it when it is
# missing), with warnings as errors. It checks that the Windows branch of
# src/os/ compiles; nothing here runs the result.
set -euo pipefail
cd "$(dirname "$0")/.."
compiler=x86_64-w64-mingw32-g++-posix
bash scripts/install_missing.sh g++-mingw-w64-x86-64-posix
mkdir -p build-windows
version=$(sed -n 's/^project(natjoin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
"$compiler" -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -Isrc -DNATJOIN_VERSION="\"$version\"" \
  -Ibuild/generated $(ls src/*/*.cc | grep -v '_test\.cc$\|_posix\.cc$') -static -o build-windows/natjoin.exe
echo "built build-windows/natjoin.exe"
