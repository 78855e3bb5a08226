#!/usr/bin/env bash
# Runs the tests that wait on what a run does (the progress line, the pause,
# signals part way through a run, the folds' limit on processor time) in the
# build BUILD_DIR, all at once and twice over, while stress-ng keeps every
# core busy: they must hold on a loaded machine, as under `ctest -j` with
# every test at once. The busy processes end with the script, whatever its
# outcome (and after 15 minutes in any case).
#   bash tests/under_load.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: tests/under_load.sh BUILD_DIR}
bash scripts/install_missing.sh stress-ng
cores=$(nproc 2>/dev/null || echo 2)
stress-ng --cpu "$cores" --timeout 900s --quiet &
busy=$!
trap 'kill "$busy" 2>/dev/null || true; wait "$busy" 2>/dev/null || true' EXIT
timed='^(cli\.(progress_line_on_a_terminal|pause_waits_for_enter_on_a_terminal|output_kept_on_signal)'
timed+='|spill\.(signals_remove_temporary_files|one_row_relations_fold_linearly|keyed_relations_fold_linearly)'
timed+='|fault\.export_signals)$'
ctest --test-dir "$build" --output-on-failure -j "$cores" --repeat until-fail:2 -R "$timed"
