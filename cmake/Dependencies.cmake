# Every library comes from a Debian package that scripts/install-deps installs.
#
# OpenSSL, RE2 and expat are linked from their static archives and fmt's code is compiled in:
# every shared library costs each start of the program its loading and relocation, and other
# copies run `pelmora-app --version` often. simdjson and uriparser ship no archive in Debian.
# Shared components (test builds) cannot take the archives in and link the shared libraries.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
if(NOT PELMORA_SHARED_COMPONENTS)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(simdjson REQUIRED)
find_package(fmt REQUIRED)
find_package(uriparser REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED re2)
if(PELMORA_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The recording helper: FFmpeg's MP4 muxer and H.264 encoder (through libx264), the X11 window
# server with its Composite, shared-memory (Xext), Damage and RandR extensions, and libyuv for
# colour conversion (no pkg-config file).
pkg_check_modules(PELMORA_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
add_library(pelmora::av ALIAS PkgConfig::PELMORA_AV)
pkg_check_modules(PELMORA_X11 REQUIRED IMPORTED_TARGET x11 xcomposite xext xdamage xfixes xrandr)
add_library(pelmora::x11 ALIAS PkgConfig::PELMORA_X11)
find_library(PELMORA_YUV_LIBRARY NAMES yuv REQUIRED)
find_path(PELMORA_YUV_INCLUDE NAMES libyuv.h REQUIRED)
add_library(pelmora_yuv INTERFACE)
target_link_libraries(pelmora_yuv INTERFACE ${PELMORA_YUV_LIBRARY})
target_include_directories(pelmora_yuv SYSTEM INTERFACE ${PELMORA_YUV_INCLUDE})
add_library(pelmora::yuv ALIAS pelmora_yuv)

# A static archive as a target: pelmora_static_lib(<target> <archive name> <header> [deps...]).
function(pelmora_static_lib target archive header)
  if(PELMORA_SHARED_COMPONENTS)
    string(REGEX REPLACE "^lib(.*)\\.a$" "\\1" archive ${archive})
  endif()
  find_library(${target}_ARCHIVE NAMES ${archive} REQUIRED)
  find_path(${target}_INCLUDE NAMES ${header} REQUIRED)
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE ${${target}_ARCHIVE} ${ARGN})
  target_include_directories(${target} SYSTEM INTERFACE ${${target}_INCLUDE})
endfunction()

pelmora_static_lib(pelmora_re2 libre2.a re2/re2.h Threads::Threads)
add_library(pelmora::re2 ALIAS pelmora_re2)
pelmora_static_lib(pelmora_expat libexpat.a expat.h)
add_library(pelmora::expat ALIAS pelmora_expat)
# fmt's own code is compiled once (internal/fmtlib) and linked like a component, position
# independent so the window and screen modules can take it in too.
if(PELMORA_SHARED_COMPONENTS)
  add_library(pelmora_fmt SHARED ${CMAKE_SOURCE_DIR}/internal/fmtlib/fmt.cpp)
else()
  add_library(pelmora_fmt STATIC ${CMAKE_SOURCE_DIR}/internal/fmtlib/fmt.cpp)
endif()
set_target_properties(pelmora_fmt PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(pelmora_fmt SYSTEM PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
add_library(pelmora::fmt ALIAS pelmora_fmt)

# Boost.Beast and Asio; keep Asio from pulling in deprecated pieces. Their own code is compiled
# once, in internal/netlib, which every user links.
add_library(pelmora_boost INTERFACE)
target_link_libraries(pelmora_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(pelmora_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
add_library(pelmora::boost ALIAS pelmora_boost)

# Computer control's probes on X11: XInput2 raw events for the person's idle time and XFixes
# for clipboard owner changes; XTest only in the stand-in automation engine.
pkg_check_modules(PELMORA_XI REQUIRED IMPORTED_TARGET x11 xi xfixes)
add_library(pelmora::xi ALIAS PkgConfig::PELMORA_XI)
pkg_check_modules(PELMORA_XTST REQUIRED IMPORTED_TARGET xtst)
add_library(pelmora::xtst ALIAS PkgConfig::PELMORA_XTST)

# The spaces screen's thumbnails: libpng decodes the screenshots, libjpeg-turbo's TurboJPEG
# interface encodes the baseline JPEGs.
pkg_check_modules(PELMORA_PNG REQUIRED IMPORTED_TARGET libpng)
add_library(pelmora::png ALIAS PkgConfig::PELMORA_PNG)
pkg_check_modules(PELMORA_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
add_library(pelmora::turbojpeg ALIAS PkgConfig::PELMORA_TURBOJPEG)
