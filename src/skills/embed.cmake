# Turns data files into C++ sources at build time, so the program carries them without reading
# anything at run time. Every byte is written as a "\xNN" escape: no text in the files can end a
# literal or change its meaning.
#
#   cmake -DMODE=builtin -DOUT=<file.cpp> -DDIR=<folder> -DNAMES=<a,b,...> -P embed.cmake
#   cmake -DMODE=icons -DOUT=<file.cpp> -DJSON=<skill-icons.json> -P embed.cmake

cmake_minimum_required(VERSION 3.25)

function(to_literal bytes_hex out)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${bytes_hex}")
  set(${out} "\"${escaped}\"" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "builtin")
  string(REPLACE "," ";" NAMES "${NAMES}")
  set(body "")
  foreach(name IN LISTS NAMES)
    file(READ "${DIR}/${name}.md" hex HEX)
    to_literal("${hex}" literal)
    string(LENGTH "${hex}" size)
    math(EXPR size "${size} / 2")
    string(APPEND body "    std::string_view(${literal}, ${size}),\n")
  endforeach()
  list(LENGTH NAMES count)
  file(WRITE "${OUT}.tmp" "// Generated from src/skills/builtin; do not edit.
#include \"skills/builtin_texts.hpp\"

namespace sorvel::skills {

std::span<const std::string_view> builtin_texts() {
  static constexpr std::string_view kTexts[${count}] = {
${body}  };
  return kTexts;
}

}  // namespace sorvel::skills
")
elseif(MODE STREQUAL "icons")
  file(READ "${JSON}" json)
  string(JSON count ERROR_VARIABLE error LENGTH "${json}")
  if(error)
    message(FATAL_ERROR "${JSON}: ${error}")
  endif()
  set(body "")
  set(seen "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON id ERROR_VARIABLE error GET "${json}" ${i} id)
    if(error)
      message(FATAL_ERROR "${JSON}: entry ${i}: ${error}")
    endif()
    string(JSON keywords ERROR_VARIABLE error GET "${json}" ${i} keywords)
    if(error)
      message(FATAL_ERROR "${JSON}: entry ${i}: ${error}")
    endif()
    if(NOT id MATCHES "^[a-z0-9]+(-[a-z0-9]+)*$")
      message(FATAL_ERROR "${JSON}: entry ${i}: identifier \"${id}\" is not lower-case ASCII with hyphens")
    endif()
    if(id IN_LIST seen)
      message(FATAL_ERROR "${JSON}: entry ${i}: identifier \"${id}\" appears twice")
    endif()
    list(APPEND seen "${id}")
    string(HEX "${keywords}" hex)
    to_literal("${hex}" literal)
    string(APPEND body "    {\"${id}\", ${literal}},\n")
  endforeach()
  file(WRITE "${OUT}.tmp" "// Generated from config/skill-icons.json; do not edit.
#include \"skills/icon_table.hpp\"

namespace sorvel::skills {

std::span<const IconEntry> icon_table() {
  static constexpr IconEntry kTable[${count}] = {
${body}  };
  return kTable;
}

}  // namespace sorvel::skills
")
else()
  message(FATAL_ERROR "embed.cmake: unknown MODE \"${MODE}\"")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
