cmake_minimum_required(VERSION 3.20)
# The JSON library's headers sit on the system's include path, where no
# include root can hide them: this script checks instead that no source
# outside the settings layer includes them, neither directly nor through a
# settings header that does (cmake -DSRC=<src> -P ...).
get_filename_component(SRC "${SRC}" ABSOLUTE)
file(GLOB_RECURSE sources "${SRC}/*.cpp" "${SRC}/*.hpp")

# What a file includes, as written between the quotes or angle brackets.
function(included file out)
  file(STRINGS "${file}" lines REGEX "^#include [<\"]")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^#include [<\"]([^>\"]+)" _ "${line}")
    list(APPEND names "${CMAKE_MATCH_1}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The first of names that is the JSON library or a header that sees it.
function(first_json names json_headers out)
  foreach(name IN LISTS names)
    if(name MATCHES "^nlohmann/" OR name IN_LIST json_headers)
      set(${out} "${name}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# The settings headers that see JSON: those that include it, and those that
# include one that does, until no more are found.
file(GLOB settings_headers RELATIVE "${SRC}" "${SRC}/settings/*.hpp")
set(json_headers "")
set(grew TRUE)
while(grew)
  set(grew FALSE)
  foreach(header IN LISTS settings_headers)
    if(NOT header IN_LIST json_headers)
      included("${SRC}/${header}" names)
      first_json("${names}" "${json_headers}" hit)
      if(hit)
        list(APPEND json_headers "${header}")
        set(grew TRUE)
      endif()
    endif()
  endforeach()
endwhile()

set(outside "")
foreach(source IN LISTS sources)
  if(NOT source MATCHES "/settings/[^/]+$")
    included("${source}" names)
    first_json("${names}" "${json_headers}" hit)
    if(hit)
      list(APPEND outside "${source} (${hit})")
    endif()
  endif()
endforeach()
if(outside)
  list(JOIN outside "\n  " listed)
  message(FATAL_ERROR "the JSON library seen outside the settings layer:\n  ${listed}")
endif()
