# Build-time values of the program. The defaults make the test configuration that CI builds:
# a loopback service, release-signing keys generated into the build tree (the private halves stay
# there and are never committed), and stand-in system programs under a root inside the build tree.
# A release configuration sets every value below and leaves the test-only ones empty.

set(PELMORA_VERSION "1.0.0" CACHE STRING "Build version (dotted numbers, or dev)")
set(PELMORA_API_BASE "http://127.0.0.1:47800" CACHE STRING "The service's API base")
set(PELMORA_WEB_ORIGIN "https://pelmora.test" CACHE STRING "The service's web origin (https://host)")
set(PELMORA_DOWNLOAD_HOST "dl.pelmora.test" CACHE STRING "Second host releases may come from")
set(PELMORA_TEAM_ID "PELMORATST" CACHE STRING "Expected code-signing team")
set(PELMORA_RELEASE_KEY_1 "" CACHE STRING "Release-signing public key 1 (standard Base64); generated when empty")
set(PELMORA_RELEASE_KEY_2 "" CACHE STRING "Release-signing public key 2 (standard Base64); generated when empty")
set(PELMORA_SYSTEM_ROOT "${CMAKE_BINARY_DIR}/sysroot" CACHE STRING "Prefix of every macOS program path (empty in a release)")
# Test configuration only: a certificate authority the release client trusts besides the system
# store, and host=address:port pairs the release client connects to instead of resolving.
set(PELMORA_TEST_CA_FILE "" CACHE STRING "Test only: extra trusted CA (PEM)")
set(PELMORA_TEST_HOST_MAP "" CACHE STRING "Test only: host=ip:port;... for release hosts")

set(PELMORA_KEYS_DIR ${CMAKE_BINARY_DIR}/release-keys)

# Generates an Ed25519 key pair into the build tree and answers the public half in Base64.
function(pelmora_generate_release_key index out_var)
  set(key ${PELMORA_KEYS_DIR}/release-${index}.pem)
  file(MAKE_DIRECTORY ${PELMORA_KEYS_DIR})
  if(NOT EXISTS ${key})
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${key}
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot generate the test release key: ${err}")
    endif()
  endif()
  execute_process(
    COMMAND sh -c "openssl pkey -in '${key}' -pubout -outform DER | tail -c 32 | base64 -w0"
    OUTPUT_VARIABLE pub RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot read the test release key")
  endif()
  set(${out_var} "${pub}" PARENT_SCOPE)
endfunction()

set(PELMORA_KEY_1 "${PELMORA_RELEASE_KEY_1}")
set(PELMORA_KEY_2 "${PELMORA_RELEASE_KEY_2}")
# The private halves the tests sign releases with; empty for a key given by value.
set(PELMORA_TEST_KEY_FILE_1 "")
set(PELMORA_TEST_KEY_FILE_2 "")
if(PELMORA_KEY_1 STREQUAL "")
  pelmora_generate_release_key(1 PELMORA_KEY_1)
  set(PELMORA_TEST_KEY_FILE_1 ${PELMORA_KEYS_DIR}/release-1.pem)
endif()
if(PELMORA_KEY_2 STREQUAL "")
  pelmora_generate_release_key(2 PELMORA_KEY_2)
  set(PELMORA_TEST_KEY_FILE_2 ${PELMORA_KEYS_DIR}/release-2.pem)
endif()

# The test configuration's TLS for releases. The built program must reach the development service
# for the release hosts (the web origin's host and the download host) over real HTTPS, with the
# certificate chain and the host name checked as in a release. So, when the API base is the
# loopback test one and both test-only values are left empty, configuring makes (with the openssl
# tool, into <build>/test-tls, never committed) a certificate authority and a server certificate
# for both release hosts signed by it, and fills in:
#   PELMORA_TEST_CA_FILE   <build>/test-tls/ca.pem
#   PELMORA_TEST_HOST_MAP  "<web host>=127.0.0.1:<release port>;<download host>=127.0.0.1:<release port>"
# The development service serves releases on that port with test-tls/server.pem and server.key
# (pelmora-devservice --releases DIR). Any other API base, or a value set by hand, switches this
# off; a release configuration sets a real API base and leaves both values empty.
#
# The release port follows the API base, so that a build for another local service address never
# reaches the releases of the default one: 47443 beside the default 47800, the API base's port + 1
# otherwise, unless PELMORA_TEST_RELEASE_PORT names one.
set(PELMORA_TEST_RELEASE_PORT "" CACHE STRING "Test only: port of the development service's releases (empty: from the API base)")
set(PELMORA_TEST_SERVICE_PORT 0)
if(PELMORA_API_BASE MATCHES "^http://127\\.0\\.0\\.1:([0-9]+)/?$")
  set(PELMORA_TEST_SERVICE_PORT ${CMAKE_MATCH_1})
endif()
set(PELMORA_RELEASE_PORT "${PELMORA_TEST_RELEASE_PORT}")
if(PELMORA_RELEASE_PORT STREQUAL "")
  if(PELMORA_TEST_SERVICE_PORT EQUAL 47800)
    set(PELMORA_RELEASE_PORT 47443)
  elseif(PELMORA_TEST_SERVICE_PORT GREATER 0 AND PELMORA_TEST_SERVICE_PORT LESS 65535)
    math(EXPR PELMORA_RELEASE_PORT "${PELMORA_TEST_SERVICE_PORT} + 1")
  else()
    set(PELMORA_RELEASE_PORT 47443)
  endif()
endif()
set(PELMORA_TEST_TLS_DIR ${CMAKE_BINARY_DIR}/test-tls)
set(PELMORA_TEST_SERVER_CERT "")
set(PELMORA_TEST_SERVER_KEY "")
set(PELMORA_TEST_CA "${PELMORA_TEST_CA_FILE}")
set(PELMORA_TEST_HOSTS "${PELMORA_TEST_HOST_MAP}")

string(REGEX REPLACE "^https://" "" PELMORA_WEB_HOST "${PELMORA_WEB_ORIGIN}")

# Makes the authority and the server certificate unless those in the folder were made for the
# same hosts.
function(pelmora_generate_test_tls)
  set(dir ${PELMORA_TEST_TLS_DIR})
  set(hosts "${PELMORA_WEB_HOST};${PELMORA_DOWNLOAD_HOST}")
  set(stamp ${dir}/hosts.txt)
  if(EXISTS ${dir}/ca.pem AND EXISTS ${dir}/server.pem AND EXISTS ${dir}/server.key
     AND EXISTS ${stamp})
    file(READ ${stamp} made_for)
    if(made_for STREQUAL hosts)
      return()
    endif()
  endif()
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  set(san "")
  foreach(h IN LISTS hosts)
    if(san)
      string(APPEND san ",")
    endif()
    string(APPEND san "DNS:${h}")
  endforeach()
  file(WRITE ${dir}/server.ext
    "basicConstraints=critical,CA:FALSE\n"
    "keyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=serverAuth\n"
    "subjectAltName=${san}\n")
  set(steps
    "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -subj /CN=Pelmora-test-CA -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout ca.key -out ca.pem"
    "req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=${PELMORA_WEB_HOST} -keyout server.key -out server.csr"
    "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -sha256 -extfile server.ext -out server.pem")
  foreach(step IN LISTS steps)
    separate_arguments(args UNIX_COMMAND "${step}")
    execute_process(COMMAND openssl ${args} WORKING_DIRECTORY ${dir}
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot make the test TLS certificates (openssl ${step}): ${err}")
    endif()
  endforeach()
  file(REMOVE ${dir}/server.csr ${dir}/ca.srl)
  file(WRITE ${stamp} "${hosts}")
endfunction()

if(PELMORA_TEST_CA STREQUAL "" AND PELMORA_TEST_HOSTS STREQUAL ""
   AND PELMORA_API_BASE MATCHES "^http://127\\.0\\.0\\.1:")
  pelmora_generate_test_tls()
  set(PELMORA_TEST_CA ${PELMORA_TEST_TLS_DIR}/ca.pem)
  set(PELMORA_TEST_HOSTS
    "${PELMORA_WEB_HOST}=127.0.0.1:${PELMORA_RELEASE_PORT};${PELMORA_DOWNLOAD_HOST}=127.0.0.1:${PELMORA_RELEASE_PORT}")
  set(PELMORA_TEST_SERVER_CERT ${PELMORA_TEST_TLS_DIR}/server.pem)
  set(PELMORA_TEST_SERVER_KEY ${PELMORA_TEST_TLS_DIR}/server.key)
endif()

configure_file(${CMAKE_SOURCE_DIR}/internal/consts/build_values.cpp.in
  ${CMAKE_BINARY_DIR}/generated/internal/consts/build_values.cpp @ONLY)
