# Compressed input: gzip through zlib, zstd through libzstd, each used when
# it is found and left out otherwise (the tool then names the library it
# lacks when given such a file: src/os/compressed_input.h).
#   natjoin_compression(TARGET)   links TARGET with what is found and defines
#                                 NATJOIN_WITH_ZLIB, NATJOIN_WITH_ZSTD on it,
#                                 and sets them (1 or 0) for the tests
# -DNATJOIN_COMPRESSION=OFF looks for neither, as on a host without them.
option(NATJOIN_COMPRESSION "Read gzip and zstd input through zlib and libzstd when they are found" ON)

function(natjoin_compression target)
  set(NATJOIN_WITH_ZLIB 0 PARENT_SCOPE)
  set(NATJOIN_WITH_ZSTD 0 PARENT_SCOPE)
  if(NOT NATJOIN_COMPRESSION)
    message(STATUS "natjoin: compressed input left out (NATJOIN_COMPRESSION=OFF)")
    return()
  endif()
  find_package(ZLIB QUIET)
  if(ZLIB_FOUND)
    target_link_libraries(${target} PUBLIC ZLIB::ZLIB)
    target_compile_definitions(${target} PRIVATE NATJOIN_WITH_ZLIB)
    set(NATJOIN_WITH_ZLIB 1 PARENT_SCOPE)
  endif()
  # libzstd's own CMake package where it ships one (Debian's does), which
  # keeps to a cross build's root; pkg-config otherwise, on native builds
  # only (it would hand a cross build the host's library).
  find_package(zstd CONFIG QUIET)
  if(TARGET zstd::libzstd_shared AND NOT CMAKE_CROSSCOMPILING)
    set(zstd_target zstd::libzstd_shared)
  elseif(TARGET zstd::libzstd_static)
    set(zstd_target zstd::libzstd_static)
  elseif(NOT CMAKE_CROSSCOMPILING)
    find_package(PkgConfig QUIET)
    if(PkgConfig_FOUND)
      pkg_check_modules(NATJOIN_LIBZSTD QUIET IMPORTED_TARGET libzstd)
      if(NATJOIN_LIBZSTD_FOUND)
        set(zstd_target PkgConfig::NATJOIN_LIBZSTD)
      endif()
    endif()
  endif()
  set(with_zstd no)
  if(zstd_target)
    target_link_libraries(${target} PUBLIC ${zstd_target})
    target_compile_definitions(${target} PRIVATE NATJOIN_WITH_ZSTD)
    set(NATJOIN_WITH_ZSTD 1 PARENT_SCOPE)
    set(with_zstd yes)
  endif()
  set(with_zlib no)
  if(ZLIB_FOUND)
    set(with_zlib yes)
  endif()
  message(STATUS "natjoin: gzip input through zlib: ${with_zlib}; zstd input through libzstd: ${with_zstd}")
endfunction()
