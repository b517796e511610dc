# Installation in the usual places. The installed files name no folder of the build: the library
# finds the stand-ins it links through an $ORIGIN run path, the plug-ins it loads beside itself,
# and its language resources through a path relative to its own folder.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KX_RESOURCE_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/kxtool${PROJECT_VERSION_MAJOR})
set(KX_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kxtool)
# From the library's folder to its resources and from the front end's folder to the library's.
file(RELATIVE_PATH KX_RESOURCES_FROM_LIBRARY ${CMAKE_INSTALL_FULL_LIBDIR}
     ${CMAKE_INSTALL_PREFIX}/${KX_RESOURCE_INSTALL_DIR})
configure_file(${CMAKE_SOURCE_DIR}/cmake/kxinstall.h.in ${CMAKE_BINARY_DIR}/generated/kxinstall.h @ONLY)
file(RELATIVE_PATH kx_lib_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

# The library and the stand-ins it links.
set(KX_LINKED_LIBRARIES kxtool17_r esqlrt17_r osthreads17_r)
# Plug-ins loaded at run time by name: their names stay unversioned. A new plug-in joins this list.
set(KX_PLUGIN_LIBRARIES cryptrsa17_r icushim17_r icushim17 tsplugold_r vornvks msglnkfile17_r msgcodec17_r)
set(kx_plugins)
foreach(t ${KX_PLUGIN_LIBRARIES})
  if(TARGET ${t})
    list(APPEND kx_plugins ${t})
  endif()
endforeach()
foreach(t ${KX_LINKED_LIBRARIES} ${kx_plugins})
  set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
endforeach()

target_include_directories(kxtool17_r INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS kxtool17_r EXPORT kxtoolTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The unversioned name is for linking against the library: it goes with the header.
install(TARGETS kxtool17_r LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_ONLY)
install(TARGETS esqlrt17_r osthreads17_r ${kx_plugins} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/kxtool.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${KX_RES_DIR}/dbrqen17.res DESTINATION ${KX_RESOURCE_INSTALL_DIR})
if(TARGET kxfront)
  set_target_properties(kxfront PROPERTIES INSTALL_RPATH "$ORIGIN/${kx_lib_from_bin}")
  install(TARGETS kxfront RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The synchronization server the README's walk-through tries kxfront sync with.
if(TARGET kxsyncserver)
  install(TARGETS kxsyncserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# CMake package: find_package(kxtool) gives kxtool::kxtool17_r.
install(EXPORT kxtoolTargets NAMESPACE kxtool:: FILE kxtoolTargets.cmake DESTINATION ${KX_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/kxtoolConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/generated/kxtoolConfig.cmake
                              INSTALL_DESTINATION ${KX_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/kxtoolConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/generated/kxtoolConfig.cmake
              ${CMAKE_BINARY_DIR}/generated/kxtoolConfigVersion.cmake
        DESTINATION ${KX_CMAKE_INSTALL_DIR})

# pkg-config: pkg-config --cflags --libs kxtool17_r. The prefix is found from the file's own place,
# so that an installation under another prefix (cmake --install --prefix) describes itself.
file(RELATIVE_PATH KX_PC_PREFIX_FROM_PCFILEDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KX_PC_PREFIX_FROM_PCFILEDIR "${KX_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/kxtool17_r.pc.in ${CMAKE_BINARY_DIR}/generated/kxtool17_r.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/kxtool17_r.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
