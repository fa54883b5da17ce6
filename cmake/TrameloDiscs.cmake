# SPDX-License-Identifier: GPL-3.0-or-later
# tramelo_add_disc(NAME [FIRST n] [PREGAP track:sectors ...] [DATA track ...]
#                  [NOISE track ...] [EXCLUDE_FROM_ALL] LENGTHS l1 l2 ...)
#
# Generates ${TRAMELO_DISC_DIR}/NAME.cue and NAME.bin with tramelo-makedisc at
# build time, behind a target disc_NAME. Unless EXCLUDE_FROM_ALL is given,
# the target `discs` (built by ALL) depends on it. Callable from any folder
# added after tools/makedisc; a test that needs an excluded disc must depend
# on disc_NAME itself.

set(TRAMELO_DISC_DIR ${CMAKE_BINARY_DIR}/discs CACHE INTERNAL "Where generated disc images go")

if(NOT TARGET discs)
    add_custom_target(discs ALL)
endif()

function(tramelo_add_disc name)
    cmake_parse_arguments(PARSE_ARGV 1 DISC "EXCLUDE_FROM_ALL" "FIRST" "PREGAP;DATA;NOISE;LENGTHS")
    if(DISC_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "tramelo_add_disc(${name}): unknown arguments ${DISC_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT DISC_LENGTHS)
        message(FATAL_ERROR "tramelo_add_disc(${name}): LENGTHS is required")
    endif()

    set(options)
    if(DEFINED DISC_FIRST)
        list(APPEND options --first ${DISC_FIRST})
    endif()
    foreach(pregap IN LISTS DISC_PREGAP)
        list(APPEND options --pregap ${pregap})
    endforeach()
    foreach(track IN LISTS DISC_DATA)
        list(APPEND options --data ${track})
    endforeach()
    foreach(track IN LISTS DISC_NOISE)
        list(APPEND options --noise ${track})
    endforeach()

    set(cue ${TRAMELO_DISC_DIR}/${name}.cue)
    set(bin ${TRAMELO_DISC_DIR}/${name}.bin)
    add_custom_command(
        OUTPUT ${cue} ${bin}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${TRAMELO_DISC_DIR}
        COMMAND tramelo-makedisc ${options} ${cue} ${DISC_LENGTHS}
        DEPENDS tramelo-makedisc
        COMMENT "Disc image ${name}"
        VERBATIM)
    add_custom_target(disc_${name} DEPENDS ${cue} ${bin})
    if(NOT DISC_EXCLUDE_FROM_ALL)
        add_dependencies(discs disc_${name})
    endif()
endfunction()
