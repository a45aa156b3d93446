# Writes a C++ source that holds files as byte arrays and the table of them.
#   cmake -DOUTPUT=<file.cpp> -P embed_resources.cmake -- <type> <id> <file> [<type> <id> <file>...]
# The source defines qtc::resources::ProgramResourceTable() and ProgramResourceDigests(), the
# SHA-256 of each file (see program_resources.h).

if(NOT OUTPUT)
  message(FATAL_ERROR "embed_resources: OUTPUT not set")
endif()

set(_args "")
set(_seen_separator FALSE)
math(EXPR _last "${CMAKE_ARGC} - 1")
foreach(_i RANGE 0 ${_last})
  if(_seen_separator)
    list(APPEND _args "${CMAKE_ARGV${_i}}")
  elseif(CMAKE_ARGV${_i} STREQUAL "--")
    set(_seen_separator TRUE)
  endif()
endforeach()

list(LENGTH _args _count)
math(EXPR _remainder "${_count} % 3")
if(_count EQUAL 0 OR NOT _remainder EQUAL 0)
  message(FATAL_ERROR "embed_resources: expected <type> <id> <file> triples, got '${_args}'")
endif()

string(REPEAT "[0-9a-f]" 32 _line_of_16)
set(_arrays "")
set(_table "")
set(_digests "")
set(_n 0)
math(EXPR _entries "${_count} / 3 - 1")
foreach(_e RANGE 0 ${_entries})
  math(EXPR _at "${_e} * 3")
  list(GET _args ${_at} _type)
  math(EXPR _at "${_at} + 1")
  list(GET _args ${_at} _id)
  math(EXPR _at "${_at} + 1")
  list(GET _args ${_at} _file)
  if(NOT _type MATCHES "^[A-Za-z0-9_]+$" OR NOT _id MATCHES "^[0-9]+$")
    message(FATAL_ERROR "embed_resources: bad type or id '${_type}' '${_id}'")
  endif()
  if(NOT EXISTS "${_file}")
    message(FATAL_ERROR "embed_resources: '${_file}' not found")
  endif()

  file(READ "${_file}" _hex HEX)
  # From the same file as the bytes, so that the hash a record carries is of what was built in.
  file(SHA256 "${_file}" _sha256)
  string(LENGTH "${_hex}" _hex_length)
  math(EXPR _size "${_hex_length} / 2")
  # An empty file still needs a legal array; its span stays empty.
  if(_size EQUAL 0)
    set(_body "0x00,")
  else()
    string(REGEX REPLACE "(${_line_of_16})" "\\1\n" _hex "${_hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _body "${_hex}")
  endif()
  string(APPEND _arrays
    "// ${_type} ${_id}: ${_size} bytes\n"
    "alignas(8) const std::uint8_t kData${_n}[] = {\n${_body}\n};\n\n")
  string(APPEND _table "    {\"${_type}\", ${_id}, std::span<const std::uint8_t>(kData${_n}, ${_size})},\n")
  string(APPEND _digests "    {\"${_type}\", ${_id}, \"${_sha256}\"},\n")
  math(EXPR _n "${_n} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time by embed_resources.cmake; do not edit.\n"
  "#include \"program_resources.h\"\n\n"
  "namespace qtc::resources {\n"
  "namespace {\n\n"
  "${_arrays}"
  "const platform::CompiledResource kTable[] = {\n${_table}};\n\n"
  "const ResourceDigest kDigests[] = {\n${_digests}};\n\n"
  "}  // namespace\n\n"
  "std::span<const platform::CompiledResource> ProgramResourceTable() { return kTable; }\n\n"
  "std::span<const ResourceDigest> ProgramResourceDigests() { return kDigests; }\n\n"
  "}  // namespace qtc::resources\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
