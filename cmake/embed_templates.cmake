# Writes a C++ source that carries every file under TEMPLATES_DIR, byte for byte, as
# {"templates/<relative path>", <content>} entries of embeddedTemplates().
# Usage: cmake -DTEMPLATES_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_templates.cmake
# Other file sets name their own header, namespace, function and path prefix with -DEMBED_HEADER=,
# -DEMBED_NAMESPACE=, -DEMBED_FUNCTION= and -DEMBED_PREFIX= (the header declares EmbeddedFile and the function).
#
# Plain text becomes a raw string literal whose delimiter does not occur in the text; a file holding a
# NUL or a carriage return (which the compiler would not keep as they are in a raw string) becomes
# \xNN escapes instead. Every entry carries its size, so embedded NULs survive.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED EMBED_HEADER)
  set(EMBED_HEADER "cluster/embedded_templates.h")
endif()
if(NOT DEFINED EMBED_NAMESPACE)
  set(EMBED_NAMESPACE "korva::cluster")
endif()
if(NOT DEFINED EMBED_FUNCTION)
  set(EMBED_FUNCTION "embeddedTemplates")
endif()
if(NOT DEFINED EMBED_PREFIX)
  set(EMBED_PREFIX "templates/")
endif()

file(GLOB_RECURSE files RELATIVE "${TEMPLATES_DIR}" "${TEMPLATES_DIR}/*")
list(SORT files)

set(entries "")
foreach(path IN LISTS files)
  set(source "${TEMPLATES_DIR}/${path}")
  file(READ "${source}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX MATCHALL ".." bytes "${hex}")
  if("00" IN_LIST bytes OR "0d" IN_LIST bytes)
    string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
    set(literal "\"${escaped}\"")
  else()
    file(READ "${source}" text)
    set(delimiter "tmpl")
    set(attempt 0)
    string(FIND "${text}" ")${delimiter}\"" clash)
    while(NOT clash EQUAL -1)
      math(EXPR attempt "${attempt} + 1")
      set(delimiter "tmpl${attempt}")
      string(FIND "${text}" ")${delimiter}\"" clash)
    endwhile()
    set(literal "R\"${delimiter}(${text})${delimiter}\"")
  endif()
  string(REPLACE "\\" "\\\\" quotedPath "${EMBED_PREFIX}${path}")
  string(REPLACE "\"" "\\\"" quotedPath "${quotedPath}")
  string(APPEND entries "    {\"${quotedPath}\", std::string_view(${literal}, ${size})},\n")
endforeach()

if(entries STREQUAL "")
  set(body "std::span<const EmbeddedFile> ${EMBED_FUNCTION}() { return {}; }\n")
else()
  string(CONCAT body "namespace {\nconstexpr EmbeddedFile kTemplates[] = {\n${entries}};\n}  // namespace\n\n"
                     "std::span<const EmbeddedFile> ${EMBED_FUNCTION}() { return kTemplates; }\n")
endif()

file(WRITE "${OUTPUT}"
  "// Generated from the files under ${EMBED_PREFIX} by cmake/embed_templates.cmake: do not edit.\n"
  "#include \"${EMBED_HEADER}\"\n\n"
  "namespace ${EMBED_NAMESPACE} {\n\n"
  "${body}\n"
  "}  // namespace ${EMBED_NAMESPACE}\n")
