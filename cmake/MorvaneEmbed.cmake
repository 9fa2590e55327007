# Embeds a source file byte for byte into a generated header as a
# std::string_view constant, regenerated at build time whenever the file
# changes.
#
#   morvane_embed_file(TARGET <lib> INPUT <file> OUTPUT <header>
#                      NAMESPACE <ns> NAME <constant>)
#
# Every byte is written as a "\xHH" escape, so no content can end the literal
# early or be changed by the compiler (line endings, trigraphs, encodings).
# The generated header checks the literal's size against the file's at compile
# time; a file that cannot be read, or reads back short, fails the build.
#
# This file is also the generator: it runs in script mode (cmake -P) with the
# same arguments given as -D definitions.

if(CMAKE_SCRIPT_MODE_FILE)
  foreach(required INPUT OUTPUT NAMESPACE NAME)
    if(NOT DEFINED ${required})
      message(FATAL_ERROR "embed: ${required} is not set")
    endif()
  endforeach()
  if(NOT EXISTS "${INPUT}")
    message(FATAL_ERROR "embed: ${INPUT} does not exist")
  endif()
  file(SIZE "${INPUT}" size)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR read_size "${hex_length} / 2")
  if(size EQUAL 0 OR NOT read_size EQUAL size)
    message(FATAL_ERROR "embed: read ${read_size} of the ${size} bytes of ${INPUT}")
  endif()
  # 32 bytes per line of the generated literal.
  string(REPEAT "[0-9a-f][0-9a-f]" 32 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "\n$" "" escaped "${escaped}")
  string(REPLACE "\n" "\"\n    \"" escaped "${escaped}")
  cmake_path(GET INPUT FILENAME input_name)
  file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${input_name}; edit that file, not this one.
#pragma once

#include <cstddef>
#include <string_view>

namespace ${NAMESPACE} {

namespace embedded_detail {
inline constexpr char ${NAME}_BYTES[] =
    \"${escaped}\";
inline constexpr std::size_t ${NAME}_SIZE = ${size};
static_assert(sizeof(${NAME}_BYTES) == ${NAME}_SIZE + 1, \"embedded ${input_name} is incomplete\");
}  // namespace embedded_detail

inline constexpr std::string_view ${NAME}{embedded_detail::${NAME}_BYTES, embedded_detail::${NAME}_SIZE};

}  // namespace ${NAMESPACE}
")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(MORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(morvane_embed_file)
  cmake_parse_arguments(E "" "TARGET;INPUT;OUTPUT;NAMESPACE;NAME" "" ${ARGN})
  get_filename_component(output_dir ${E_OUTPUT} DIRECTORY)
  file(MAKE_DIRECTORY ${output_dir})
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${E_INPUT} -DOUTPUT=${E_OUTPUT}
            -DNAMESPACE=${E_NAMESPACE} -DNAME=${E_NAME} -P ${MORVANE_EMBED_SCRIPT}
    DEPENDS ${E_INPUT} ${MORVANE_EMBED_SCRIPT}
    COMMENT "Embedding ${E_INPUT}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${E_OUTPUT})
endfunction()
