# lm_embed(TARGET <library> NAMESPACE <c++ namespace> FILES <Name>=<path> ...)
# Turns data files into a generated C++ source at build time and adds it to the
# library. For each Name the source defines
#   extern const unsigned char Name_data[];  extern const std::size_t Name_size;
# in the namespace; Name_data holds the file's bytes followed by one NUL (not
# counted in Name_size). The source is regenerated whenever a file changes.
function(lm_embed)
  cmake_parse_arguments(A "" "TARGET;NAMESPACE" "FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${A_TARGET}_embedded.cpp")
  set(paths "")
  foreach(entry IN LISTS A_FILES)
    string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
    list(APPEND paths "${path}")
  endforeach()
  string(REPLACE ";" "|" files_arg "${A_FILES}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DOUT=${out}" "-DNAMESPACE=${A_NAMESPACE}" "-DFILES=${files_arg}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake"
    DEPENDS ${paths} "${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake"
    COMMENT "Embedding data files into ${A_TARGET}"
    VERBATIM)
  target_sources(${A_TARGET} PRIVATE "${out}")
endfunction()
