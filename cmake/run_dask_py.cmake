# natjoin_embed_run_dask_py(TARGET TOP): builds TOP/src/cli/run-dask.py into
# TARGET as the header run_dask_py.h (cmake/embed_text.cmake), remade when the
# Python file changes, so that an installed natjoin always has the script
# that --export writes. Both the tool's build and the fuzz build call it.
function(natjoin_embed_run_dask_py target top)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
  add_custom_command(OUTPUT ${generated}/run_dask_py.h
    COMMAND ${CMAKE_COMMAND} -DINPUT=${top}/src/cli/run-dask.py
      -DOUTPUT=${generated}/run_dask_py.h -DNAME=run_dask_py
      -P ${top}/cmake/embed_text.cmake
    DEPENDS ${top}/src/cli/run-dask.py ${top}/cmake/embed_text.cmake
    COMMENT "Building run-dask.py into the tool" VERBATIM)
  target_sources(${target} PRIVATE ${generated}/run_dask_py.h)
  target_include_directories(${target} PRIVATE ${generated})
endfunction()
