# The shipped library names no folder of the machine it was built on: no source or build path in
# assertion texts, debug information or its run path.
file(STRINGS ${LIB} hits REGEX "${SOURCE}|${BINARY}")
if(hits)
  list(LENGTH hits n)
  list(GET hits 0 first)
  message(FATAL_ERROR "${n} texts in ${LIB} name build paths, e.g. ${first}")
endif()
message(STATUS "no build paths")
