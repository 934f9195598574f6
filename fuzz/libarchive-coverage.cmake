# Read by fuzz/build-libarchive.sh's configure of libarchive, after its
# project() (CMAKE_PROJECT_INCLUDE). The PPMd models are range-coded: no
# byte of the input is ever compared as it stands, so libFuzzer's comparison
# tracing has nothing to write back into an input there, while it doubles the
# cost of every decoded symbol. Their two files are built without it; every
# other file of libarchive keeps it.
function(quorvane_fuzz_ppmd_without_trace_cmp)
  set_source_files_properties(
    ${CMAKE_SOURCE_DIR}/libarchive/archive_ppmd7.c
    ${CMAKE_SOURCE_DIR}/libarchive/archive_ppmd8.c
    DIRECTORY ${CMAKE_SOURCE_DIR}/libarchive
    PROPERTIES COMPILE_OPTIONS -fno-sanitize-coverage=trace-cmp)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quorvane_fuzz_ppmd_without_trace_cmp)
