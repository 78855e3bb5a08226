# The sources of natjoin's library, natjoin_core: every source of src/ but
# main.cc and the unit tests, with the operating system's halves of the host
# (src/os/*_posix.cc or src/os/*_windows.cc). One list, which the tool's
# build (CMakeLists.txt: the tool, and through the library its tests) and the
# fuzz build (fuzz/CMakeLists.txt) all take:
#   natjoin_core_sources(VARIABLE TOP)   VARIABLE: the sources, under TOP
function(natjoin_core_sources variable top)
  set(sources
    src/cli/export.cc
    src/cli/options.cc
    src/cli/progress_line.cc
    src/common/progress.cc
    src/common/workers.cc
    src/format/csv_reader.cc
    src/format/findings.cc
    src/format/input_start.cc
    src/format/line_reader.cc
    src/format/mytype.cc
    src/format/output_buffer.cc
    src/format/parallel_cut.cc
    src/format/row_order.cc
    src/format/row_sink.cc
    src/format/text_column.cc
    src/join/join.cc
    src/join/write_join.cc
    src/join/plan.cc
    src/os/compressed_input.cc
    src/os/shell_word.cc
    src/os/files.cc
    src/os/temp_dir.cc
    src/os/terminal.cc
    src/os/threads.cc
    src/run/check.cc
    src/run/csv_run.cc
    src/run/driver.cc
    src/run/fold.cc
    src/run/walk.cc
    src/spill/block_join.cc
    src/spill/block_table.cc
    src/spill/budget.cc
    src/spill/chain_join.cc
    src/spill/kept_values.cc
    src/spill/partitions.cc
    src/spill/row_targets.cc
    src/spill/spill_file.cc
    src/spill/spilled_relation.cc
    src/spill/temp_files.cc
  )
  # The operating system's halves: the host's own.
  if(WIN32)
    set(host windows)
  else()
    set(host posix)
  endif()
  foreach(half file_calls memory temp_dir terminal threads)
    list(APPEND sources src/os/${half}_${host}.cc)
  endforeach()
  list(TRANSFORM sources PREPEND ${top}/)
  set(${variable} ${sources} PARENT_SCOPE)
endfunction()

# natjoin_warnings(TARGET): the warnings natjoin's own sources are built
# with, errors under -DNATJOIN_WERROR=ON; on natjoin's targets only, not on
# what they link.
function(natjoin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(NATJOIN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
