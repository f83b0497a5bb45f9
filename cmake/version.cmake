# tessera_version_from_description(described out): the version for a Git
# description, in a form that is also a valid Debian version, so the package
# can carry it unchanged. "v1.2-3-gabc1234-dirty" becomes
# "1.2+git3.gabc1234.dirty"; a hyphen inside a tag ("1.0-rc1") becomes "~" so
# that it sorts before the release. A tag that gives no version leaves out
# empty.
function(tessera_version_from_description described out)
  set(dirty "")
  if(described MATCHES "-dirty$")
    set(dirty ".dirty")
    string(REGEX REPLACE "-dirty$" "" described "${described}")
  endif()
  string(REGEX REPLACE "^v" "" described "${described}")
  if(described MATCHES "^(.*)-([0-9]+)-g([0-9a-f]+)$")
    set(tag "${CMAKE_MATCH_1}")
    set(distance "+git${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}")
  else()
    set(tag "${described}")
    set(distance "")
  endif()
  string(REPLACE "-" "~" tag "${tag}")
  if(dirty AND NOT distance)
    set(dirty "+dirty")
  endif()
  set(candidate "${tag}${distance}${dirty}")
  if(candidate MATCHES "^[0-9][A-Za-z0-9.+~]*$")
    set(${out} "${candidate}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()
