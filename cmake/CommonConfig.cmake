# SPDX-License-Identifier: GPL-3.0-or-later
# Every target of the project links tramelo_flags: one place for the
# build's options, the warnings, the Qt defines, the version and title, and
# the sanitizers (the language level is set for the whole tree at the top). Code that runs inside
# other programs (the simulated drive's preloaded library) links only
# tramelo_warnings.
option(TRAMELO_WERROR "Turn warnings into errors" OFF)
set(TRAMELO_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
option(TRAMELO_BUILD_BENCH "Build the performance bench (make bench)" OFF)
option(TRAMELO_FUZZ "Build the libFuzzer targets (clang only)" OFF)

add_library(tramelo_warnings INTERFACE)
target_compile_options(tramelo_warnings INTERFACE -Wall -Wextra -pedantic)

add_library(tramelo_flags INTERFACE)
target_link_libraries(tramelo_flags INTERFACE tramelo_warnings)
target_compile_definitions(tramelo_flags INTERFACE
    QT_NO_CONTEXTLESS_CONNECT
    QT_NO_CAST_FROM_ASCII
    QT_NO_URL_CAST_FROM_STRING
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)
# The version and title reach the code through a generated header, which
# configure_file() rewrites only when they change.
configure_file(${CMAKE_CURRENT_LIST_DIR}/trameloversion.h.in ${CMAKE_BINARY_DIR}/generated/trameloversion.h @ONLY)
target_include_directories(tramelo_flags INTERFACE ${CMAKE_BINARY_DIR}/generated)

if(TRAMELO_WERROR)
    target_compile_options(tramelo_warnings INTERFACE -Werror)
endif()

if(TRAMELO_SANITIZE)
    target_compile_options(tramelo_flags INTERFACE
        -fsanitize=${TRAMELO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(tramelo_flags INTERFACE -fsanitize=${TRAMELO_SANITIZE})
endif()

# Release builds are made as Debian makes its packages: the hardening
# `dpkg-buildflags` gives with hardening=+all (the compiler makes PIE by
# itself), and no trace of the folders they were built in, so that two builds
# of one commit give the same bytes wherever they ran. Sanitized builds keep
# their own run-time checks instead.
if(NOT TRAMELO_SANITIZE)
    set(release "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
    target_compile_definitions(tramelo_flags INTERFACE "$<${release}:_FORTIFY_SOURCE=2>")
    target_compile_options(tramelo_flags INTERFACE
        "$<${release}:-fstack-protector-strong;-Wformat;-Werror=format-security;-Wdate-time>")
    target_link_options(tramelo_flags INTERFACE "$<${release}:LINKER:-z,relro;LINKER:-z,now>")
endif()
# Sources are named from the top of the source tree and generated files
# from ./build, wherever the build folder is (the compiler tries the last
# map first).
target_compile_options(tramelo_flags INTERFACE
    "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=." "-ffile-prefix-map=${CMAKE_BINARY_DIR}=./build")
