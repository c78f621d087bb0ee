# Settings of the build, as CMake cache variables, written into one generated
# header (generated/buildcfg.h, target lm_buildcfg). Later settings join here.
set(LM_CONTROL_URL "https://controlplane.larkmesh.com" CACHE STRING
    "Default coordination server URL")
set(LM_KNOWN_CONTROL_URL_1 "https://controlplane.larkmesh.com" CACHE STRING
    "First coordination server URL of the product's own service")
set(LM_KNOWN_CONTROL_URL_2 "https://login.larkmesh.com" CACHE STRING
    "Second coordination server URL of the product's own service")
set(LM_ADMIN_URL "https://login.larkmesh.com/admin/machines" CACHE STRING
    "Admin console URL of the product's own service")
set(LM_WEB_SITE_URL "https://larkmesh.com/" CACHE STRING
    "The product's web site, opened after a version mismatch")
string(TOLOWER "${CMAKE_SYSTEM_NAME}" LM_OS_NAME)

foreach(v LM_CONTROL_URL LM_KNOWN_CONTROL_URL_1 LM_KNOWN_CONTROL_URL_2 LM_ADMIN_URL LM_WEB_SITE_URL)
  if("${${v}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${v} must not contain quotes or backslashes")
  endif()
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/cmake/buildcfg.h.in
               ${PROJECT_BINARY_DIR}/generated/buildcfg.h @ONLY)
add_library(lm_buildcfg INTERFACE)
target_include_directories(lm_buildcfg INTERFACE ${PROJECT_BINARY_DIR}/generated)
