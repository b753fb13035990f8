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
if(PELMORA_KEY_1 STREQUAL "")
  pelmora_generate_release_key(1 PELMORA_KEY_1)
endif()
if(PELMORA_KEY_2 STREQUAL "")
  pelmora_generate_release_key(2 PELMORA_KEY_2)
endif()

configure_file(${CMAKE_SOURCE_DIR}/internal/consts/build_values.cpp.in
  ${CMAKE_BINARY_DIR}/generated/internal/consts/build_values.cpp @ONLY)
