# Run with cmake -P at build time: compresses every file under ASSET_DIR with the brotli CLI
# (quality 11) and writes OUTPUT, one C++ source holding the compressed bytes, the path, the MIME
# type and the original size of each file.
#   -DASSET_DIR=<folder> -DOUTPUT=<file.cpp> -DBROTLI=<brotli program> -DWORK_DIR=<scratch folder>
cmake_minimum_required(VERSION 3.25)

foreach(var ASSET_DIR OUTPUT BROTLI WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedAssets: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${ASSET_DIR}/index.html")
  message(FATAL_ERROR "EmbedAssets: ${ASSET_DIR} has no index.html")
endif()

# The MIME type by extension; a list cannot hold these texts, as their semicolons would split it.
function(mime_type_of path out)
  string(TOLOWER "${path}" lower)
  get_filename_component(ext "${lower}" LAST_EXT)
  set(utf8 "charset=utf-8")
  if(ext STREQUAL ".html")
    set(t "text/html; ${utf8}")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(t "text/javascript; ${utf8}")
  elseif(ext STREQUAL ".css")
    set(t "text/css; ${utf8}")
  elseif(ext STREQUAL ".txt")
    set(t "text/plain; ${utf8}")
  elseif(ext STREQUAL ".json" OR ext STREQUAL ".map")
    set(t "application/json")
  elseif(ext STREQUAL ".svg")
    set(t "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(t "image/png")
  elseif(ext STREQUAL ".jpg" OR ext STREQUAL ".jpeg")
    set(t "image/jpeg")
  elseif(ext STREQUAL ".gif")
    set(t "image/gif")
  elseif(ext STREQUAL ".webp")
    set(t "image/webp")
  elseif(ext STREQUAL ".ico")
    set(t "image/x-icon")
  elseif(ext STREQUAL ".woff")
    set(t "font/woff")
  elseif(ext STREQUAL ".woff2")
    set(t "font/woff2")
  elseif(ext STREQUAL ".ttf")
    set(t "font/ttf")
  elseif(ext STREQUAL ".wasm")
    set(t "application/wasm")
  else()
    set(t "application/octet-stream")
  endif()
  set(${out} "${t}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ASSET_DIR}" "${ASSET_DIR}/*")
list(SORT files)
file(MAKE_DIRECTORY "${WORK_DIR}")

# 64 bytes (128 hex digits) per source line.
string(REPEAT "." 128 line_pattern)

set(arrays "")
set(entries "")
set(index 0)
foreach(rel ${files})
  if(rel MATCHES "[\"\\\\]" OR rel MATCHES "[\r\n]")
    message(FATAL_ERROR "EmbedAssets: unusable file name `${rel}`")
  endif()
  set(src "${ASSET_DIR}/${rel}")
  set(packed "${WORK_DIR}/asset-${index}.br")
  execute_process(COMMAND "${BROTLI}" --quality=11 --force --output=${packed} "${src}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "EmbedAssets: brotli failed on ${rel}: ${err}")
  endif()
  file(SIZE "${src}" original_size)
  file(SIZE "${packed}" packed_size)
  file(READ "${packed}" hex HEX)
  string(REGEX REPLACE "(${line_pattern})" "\\1\"\n    \"" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  mime_type_of("${rel}" mime)
  string(APPEND arrays "// ${rel}\nconst char A${index}[] =\n    \"${hex}\";\n")
  string(APPEND entries
    "    {\"${rel}\", \"${mime}\", std::string_view(A${index}, ${packed_size}), ${original_size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated at build time from the front end's files; edits are overwritten.
#include \"platform/embedded_assets.hpp\"

namespace tvl::platform {

namespace {

${arrays}
constexpr EmbeddedAsset ASSETS[] = {
${entries}};

}  // namespace

std::span<const EmbeddedAsset> embedded_assets() {
  return ASSETS;
}

}  // namespace tvl::platform
")

# Unchanged output keeps its time stamp, so nothing recompiles without need.
set(tmp "${OUTPUT}.tmp")
file(WRITE "${tmp}" "${text}")
file(COPY_FILE "${tmp}" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${tmp}")
