# The long version: "<short>-<commits since the release tag>-g<nine hex digits>",
# worked out from the git checkout at configure time. Outside a checkout (a
# source tarball) it is "<short>-0-g000000000".
set(LM_VERSION_SHORT "${PROJECT_VERSION}")
set(LM_RELEASE_TAG "v${PROJECT_VERSION}")
set(LM_VERSION_COMMITS "0")
set(LM_VERSION_HASH "000000000")

find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=9 HEAD
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE hash
    RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND hash MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${hash}" 0 9 LM_VERSION_HASH)
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-list --count "${LM_RELEASE_TAG}..HEAD"
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE count
      RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT rc EQUAL 0)
      # No release tag in this checkout: count every commit.
      execute_process(COMMAND "${GIT_EXECUTABLE}" rev-list --count HEAD
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE count
        RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(rc EQUAL 0 AND count MATCHES "^[0-9]+$")
      set(LM_VERSION_COMMITS "${count}")
    endif()
  endif()
endif()
set(LM_VERSION_LONG "${LM_VERSION_SHORT}-${LM_VERSION_COMMITS}-g${LM_VERSION_HASH}")
message(STATUS "Larkmesh version ${LM_VERSION_LONG}")
