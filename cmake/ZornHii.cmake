# HII string packages generated at build time.
#
#   zorn_hii_strings(<target> <strings-source> [MORE <sources>...] [NAME <base>])
#
# Runs Tools/HiiStringPackage.py on the strings source (relative to the calling
# directory), together with the MORE sources as one package, and adds to <target>:
#   <base>Strings.h    - the id constants, the package array's declaration
#                        (<base>HiiStrings, in the form HiiPackagesAdd takes) and,
#                        when the source declares a table, the table's declaration;
#   <base>Strings.cpp  - the package array and the table.
# <base> defaults to the source's file name without its extension. The header's
# directory is put on the target's include path.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZORN_HII_GENERATOR "${CMAKE_CURRENT_LIST_DIR}/../Tools/HiiStringPackage.py")
get_filename_component(ZORN_HII_GENERATOR "${ZORN_HII_GENERATOR}" ABSOLUTE)

function(zorn_hii_strings target source)
  cmake_parse_arguments(A "" "NAME" "MORE" ${ARGN})
  get_filename_component(_source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(_sources "${_source}")
  foreach(_more IN LISTS A_MORE)
    get_filename_component(_more "${_more}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND _sources "${_more}")
  endforeach()
  if(A_NAME)
    set(_name "${A_NAME}")
  else()
    get_filename_component(_name "${source}" NAME_WE)
  endif()
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/hii/${target}")
  set(_header "${_dir}/${_name}Strings.h")
  set(_cpp "${_dir}/${_name}Strings.cpp")
  add_custom_command(
    OUTPUT "${_header}" "${_cpp}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_dir}"
    COMMAND "${Python3_EXECUTABLE}" "${ZORN_HII_GENERATOR}" ${_sources} --name "${_name}"
            --header "${_header}" --output "${_cpp}"
    DEPENDS ${_sources} "${ZORN_HII_GENERATOR}"
    COMMENT "Generating the HII strings of ${_name}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_header}" "${_cpp}")
  target_include_directories(${target} PRIVATE "${_dir}")
endfunction()

# HII forms packages generated at build time.
#
#   zorn_hii_forms(<target> <forms-source> STRINGS <strings-source>... [NAME <base>])
#
# Runs Tools/HiiFormPackage.py on the forms source with the image's strings sources
# (the ones given to zorn_hii_strings), whose symbols the prompts name, and adds to
# <target>:
#   <base>Forms.h    - the package array's declaration (<base>HiiForms, in the form
#                      HiiPackagesAdd takes), its size and the source's const= names;
#   <base>Forms.cpp  - the package array.
# <base> defaults to the forms source's file name without its extension. A bad source
# fails the build with the file and line.
set(ZORN_HII_FORMS_GENERATOR "${CMAKE_CURRENT_LIST_DIR}/../Tools/HiiFormPackage.py")
get_filename_component(ZORN_HII_FORMS_GENERATOR "${ZORN_HII_FORMS_GENERATOR}" ABSOLUTE)

function(zorn_hii_forms target source)
  cmake_parse_arguments(A "" "NAME" "STRINGS" ${ARGN})
  if(NOT A_STRINGS)
    message(FATAL_ERROR "zorn_hii_forms(${target}): STRINGS names the strings sources")
  endif()
  get_filename_component(_source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(_strings "")
  foreach(_one IN LISTS A_STRINGS)
    get_filename_component(_one "${_one}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND _strings "${_one}")
  endforeach()
  if(A_NAME)
    set(_name "${A_NAME}")
  else()
    get_filename_component(_name "${source}" NAME_WE)
  endif()
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/hii/${target}")
  set(_header "${_dir}/${_name}Forms.h")
  set(_cpp "${_dir}/${_name}Forms.cpp")
  add_custom_command(
    OUTPUT "${_header}" "${_cpp}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_dir}"
    COMMAND "${Python3_EXECUTABLE}" "${ZORN_HII_FORMS_GENERATOR}" "${_source}" --strings ${_strings}
            --name "${_name}" --header "${_header}" --output "${_cpp}"
    DEPENDS "${_source}" ${_strings} "${ZORN_HII_FORMS_GENERATOR}" "${ZORN_HII_GENERATOR}"
    COMMENT "Generating the HII forms of ${_name}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_header}" "${_cpp}")
  target_include_directories(${target} PRIVATE "${_dir}")
endfunction()
