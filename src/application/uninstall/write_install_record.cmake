# Writes the install record: the install prefix and every file the install laid down
# below it, relative to it (the record itself among them). Run by the install, after
# every other install rule, so CMAKE_INSTALL_MANIFEST_FILES holds the whole install.
#
# Expects MURMUREL_INSTALL_RECORD (the record's path relative to the prefix) besides
# the install's own CMAKE_INSTALL_PREFIX, CMAKE_INSTALL_MANIFEST_FILES and DESTDIR.

if(NOT MURMUREL_INSTALL_RECORD)
  message(FATAL_ERROR "MURMUREL_INSTALL_RECORD is not set")
endif()

set(_murmurel_prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" _murmurel_prefix "${_murmurel_prefix}")
set(_murmurel_root "$ENV{DESTDIR}${_murmurel_prefix}/")
set(_murmurel_record "$ENV{DESTDIR}${_murmurel_prefix}/${MURMUREL_INSTALL_RECORD}")

# A JSON string of `text`.
function(_murmurel_json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(_murmurel_files "")
foreach(_murmurel_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES ITEMS "${_murmurel_record}")
  string(FIND "${_murmurel_file}" "${_murmurel_root}" _murmurel_at)
  if(NOT _murmurel_at EQUAL 0)
    continue()  # installed outside the prefix: not ours to remove with it
  endif()
  string(LENGTH "${_murmurel_root}" _murmurel_length)
  string(SUBSTRING "${_murmurel_file}" ${_murmurel_length} -1 _murmurel_relative)
  list(APPEND _murmurel_files "${_murmurel_relative}")
endforeach()
list(REMOVE_DUPLICATES _murmurel_files)

_murmurel_json_string(_murmurel_json_prefix "${_murmurel_prefix}")
set(_murmurel_json_files "")
foreach(_murmurel_relative IN LISTS _murmurel_files)
  _murmurel_json_string(_murmurel_quoted "${_murmurel_relative}")
  if(_murmurel_json_files)
    string(APPEND _murmurel_json_files ",")
  endif()
  string(APPEND _murmurel_json_files "\n    ${_murmurel_quoted}")
endforeach()

message(STATUS "Installing: ${_murmurel_record}")
file(WRITE "${_murmurel_record}" "{\n  \"prefix\": ${_murmurel_json_prefix},\n  \"files\": [${_murmurel_json_files}\n  ]\n}\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_murmurel_record}")
