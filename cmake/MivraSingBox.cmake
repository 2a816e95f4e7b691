# The real sing-box core, built by scripts/install-sing-box.sh into its cache (`make` passes its
# path). The build ships it as the resource "sing-box/sing-box", with the tunnel helper and the
# source tree's resources, in ${CMAKE_BINARY_DIR}/Resources: the folder that an executable in a
# first-level build folder finds as "../Resources". The tests labelled "realcore" run it.
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/install-sing-box.sh --print-path
                OUTPUT_VARIABLE mivra_cached_core OUTPUT_STRIP_TRAILING_WHITESPACE)
# The version the script builds: what the agent tools report as the core's.
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/install-sing-box.sh --print-version
                OUTPUT_VARIABLE MIVRA_SING_BOX_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
set(MIVRA_SING_BOX_CORE "${mivra_cached_core}" CACHE FILEPATH
    "The real sing-box executable the program ships and the realcore tests run")
if(EXISTS "${MIVRA_SING_BOX_CORE}")
  set(MIVRA_HAVE_REAL_CORE ON)
else()
  set(MIVRA_HAVE_REAL_CORE OFF)
  message(WARNING "No sing-box core at ${MIVRA_SING_BOX_CORE}: run scripts/install-sing-box.sh. "
                  "The build ships no core and leaves out the realcore tests.")
endif()

# Copies the shipped files into ${CMAKE_BINARY_DIR}/Resources at every build.
function(mivra_ship_resources)
  if(NOT MIVRA_HAVE_REAL_CORE)
    return()
  endif()
  set(shipped "${CMAKE_BINARY_DIR}/Resources")
  add_custom_target(mivra_shipped_resources ALL
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/resources ${shipped}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${shipped}/sing-box
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${MIVRA_SING_BOX_CORE}
            $<TARGET_FILE:mivra-tun-helper> ${shipped}/sing-box/
    COMMENT "Shipping the sing-box core, the tunnel helper and the resources")
  add_dependencies(mivra_shipped_resources mivra-tun-helper)
endfunction()
