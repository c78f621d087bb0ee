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
set(LM_LOG_HOST "log.larkmesh.com" CACHE STRING
    "Host name of the log collection server (uploads go to https://<host>)")
string(TOLOWER "${CMAKE_SYSTEM_NAME}" LM_OS_NAME)

foreach(v LM_CONTROL_URL LM_KNOWN_CONTROL_URL_1 LM_KNOWN_CONTROL_URL_2 LM_ADMIN_URL LM_WEB_SITE_URL LM_LOG_HOST)
  if("${${v}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${v} must not contain quotes or backslashes")
  endif()
endforeach()

# The diagnostic log: the product's own log collection (a path segment of the
# upload URL and the collection of the log identity), and the host name the
# log's keyword filter replaces by the control server's.
set(LM_LOG_COLLECTION "gui.log.larkmesh.io" CACHE STRING
    "The product's own log collection name")
set(LM_LOG_FILTER_HOST_FROM "controlplane.example.com" CACHE STRING
    "Host name that the log's keyword filter replaces")
set(LM_LOG_FILTER_HOST_TO "controlplane.larkmesh.com" CACHE STRING
    "Host name of the product's control server, put in its place")
foreach(v LM_LOG_COLLECTION LM_LOG_FILTER_HOST_FROM LM_LOG_FILTER_HOST_TO)
  if("${${v}}" MATCHES "[\"\\\\/ ]" OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "${v} must be a non-empty name without quotes, backslashes, slashes or spaces")
  endif()
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/cmake/buildcfg.h.in
               ${PROJECT_BINARY_DIR}/generated/buildcfg.h @ONLY)
add_library(lm_buildcfg INTERFACE)
target_include_directories(lm_buildcfg INTERFACE ${PROJECT_BINARY_DIR}/generated)

# ---- built-in TLS trust anchors ----
# A PEM bundle compiled into the program: the anchors that the TLS verifier
# tries when the system's roots do not verify a server. The default bundle is
# ISRG Root X1 from Debian's ca-certificates plus a deployment authority
# ("CertAuth") made for this build directory at configure time; its private key
# stays in the build directory (lm-tls/certauth.key) to sign the deployment's
# server certificates. A bundle that does not parse stops the configuration.
set(LM_TLS_ISRG_ROOT "/usr/share/ca-certificates/mozilla/ISRG_Root_X1.crt" CACHE FILEPATH
    "ISRG Root X1 certificate, part of the default anchor bundle")
set(LM_TLS_ANCHORS_PEM "" CACHE FILEPATH
    "PEM bundle of built-in TLS trust anchors (empty: ISRG Root X1 + a CertAuth authority made for this build)")

function(lm_check_pem_bundle path)
  find_program(LM_OPENSSL openssl REQUIRED)
  file(READ "${path}" pem)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
  list(LENGTH certs n)
  if(n EQUAL 0)
    message(FATAL_ERROR "TLS anchor bundle ${path}: no certificate in it")
  endif()
  string(REGEX REPLACE "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" "" rest "${pem}")
  string(STRIP "${rest}" rest)
  if(NOT rest STREQUAL "")
    message(FATAL_ERROR "TLS anchor bundle ${path}: text outside the certificates")
  endif()
  set(i 0)
  foreach(cert IN LISTS certs)
    set(one "${CMAKE_BINARY_DIR}/lm-tls/check-${i}.pem")
    file(WRITE "${one}" "${cert}\n")
    execute_process(COMMAND "${LM_OPENSSL}" x509 -noout -subject -in "${one}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE subject ERROR_VARIABLE err)
    file(REMOVE "${one}")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "TLS anchor bundle ${path}: certificate ${i} does not parse: ${err}")
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
endfunction()

if(LM_TLS_ANCHORS_PEM STREQUAL "")
  find_program(LM_OPENSSL openssl REQUIRED)
  set(dir "${CMAKE_BINARY_DIR}/lm-tls")
  file(MAKE_DIRECTORY "${dir}")
  if(NOT EXISTS "${dir}/certauth.pem")
    execute_process(
      COMMAND "${LM_OPENSSL}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
              -subj "/CN=CertAuth" -days 3650 -addext "basicConstraints=critical,CA:TRUE"
              -addext "keyUsage=critical,keyCertSign,cRLSign"
              -keyout "${dir}/certauth.key" -out "${dir}/certauth.pem"
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "making the CertAuth deployment authority: ${err}")
    endif()
    file(CHMOD "${dir}/certauth.key" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  if(NOT EXISTS "${LM_TLS_ISRG_ROOT}")
    message(FATAL_ERROR "${LM_TLS_ISRG_ROOT} is missing: install ca-certificates (scripts/deps)")
  endif()
  file(READ "${LM_TLS_ISRG_ROOT}" isrg)
  file(READ "${dir}/certauth.pem" certauth)
  file(WRITE "${dir}/anchors.pem.tmp" "${isrg}${certauth}")
  file(COPY_FILE "${dir}/anchors.pem.tmp" "${dir}/anchors.pem" ONLY_IF_DIFFERENT)
  file(REMOVE "${dir}/anchors.pem.tmp")
  set(LM_TLS_ANCHORS_FILE "${dir}/anchors.pem")
else()
  set(LM_TLS_ANCHORS_FILE "${LM_TLS_ANCHORS_PEM}")
endif()
lm_check_pem_bundle("${LM_TLS_ANCHORS_FILE}")

# ---- built-in relay map ----
# The relay servers the DNS fallback asks when the system resolver fails: a
# JSON relay map compiled into the program. A file that is not valid JSON with
# a "Regions" object stops the configuration.
set(LM_RELAY_MAP_JSON "${PROJECT_SOURCE_DIR}/src/net/dnsfallback/relaymap.json" CACHE FILEPATH
    "JSON relay map built into the program for the DNS fallback")
file(READ "${LM_RELAY_MAP_JSON}" relaymap)
string(JSON regions ERROR_VARIABLE jerr TYPE "${relaymap}" "Regions")
if(jerr OR NOT regions STREQUAL "OBJECT")
  message(FATAL_ERROR "relay map ${LM_RELAY_MAP_JSON}: no \"Regions\" object: ${jerr}")
endif()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${LM_RELAY_MAP_JSON}")
