# The JSON library's headers sit on the system's include path, where no
# include root can hide them: this script checks instead that no source
# outside the settings layer includes them (cmake -DSRC=<src> -P ...).
file(GLOB_RECURSE sources "${SRC}/*.cpp" "${SRC}/*.hpp")
set(outside "")
foreach(source IN LISTS sources)
  if(source MATCHES "/settings/[^/]+$")
    continue()
  endif()
  file(STRINGS "${source}" hits REGEX "#include <nlohmann/")
  if(hits)
    list(APPEND outside "${source}")
  endif()
endforeach()
if(outside)
  message(FATAL_ERROR "the JSON library included outside the settings layer: ${outside}")
endif()
