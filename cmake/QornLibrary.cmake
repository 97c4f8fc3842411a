# The shipped library: libqorn.so and libqorn.a from the subsystems' objects,
# their public headers under include/qorn/, a CMake package (qorn::qorn,
# qorn::qorn_static) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_objects)
set(_headers ${QORN_API_INCLUDE_DIR}/qorn/api.h)
foreach(sub IN LISTS QORN_LIBRARY_SUBSYSTEMS)
  list(APPEND _objects $<TARGET_OBJECTS:qorn_${sub}>)
  list(APPEND _headers ${PROJECT_SOURCE_DIR}/src/${sub}/include/qorn/${sub}.h)
endforeach()

add_library(qorn SHARED ${_objects})
add_library(qorn_static STATIC ${_objects})
add_library(qorn::qorn ALIAS qorn)
add_library(qorn::qorn_static ALIAS qorn_static)
# Every symbol the library needs must come from its own objects or libc.
target_link_options(qorn PRIVATE -Wl,--no-undefined -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/libqorn.map)
set_target_properties(qorn PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/libqorn.map)
set_target_properties(qorn PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
set_target_properties(qorn_static PROPERTIES OUTPUT_NAME qorn)
foreach(lib qorn qorn_static)
  target_link_libraries(${lib} PUBLIC Threads::Threads)
  foreach(sub IN LISTS QORN_LIBRARY_SUBSYSTEMS)
    target_include_directories(${lib} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src/${sub}/include>)
  endforeach()
  target_include_directories(${lib} PUBLIC $<BUILD_INTERFACE:${QORN_API_INCLUDE_DIR}>)
  target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
# The modules are compiled so that they need no C++ runtime (cmake/
# QornSubsystem.cmake): the shared library is linked by the C driver, which
# adds libgcc_s only if something unwinds. CMake still names libstdc++ and
# libm for the C++ objects; --as-needed (some toolchains' default, stated
# here for all) records neither while nothing refers to them. Code that
# calls into the C++ runtime again would have libstdc++ recorded: tests/abi
# and scripts/check-runtime fail on that, and on what the objects hold.
target_link_options(qorn PRIVATE -Wl,--as-needed)
set_target_properties(qorn PROPERTIES LINKER_LANGUAGE C)
set_target_properties(qorn_static PROPERTIES INTERFACE_LINK_LIBRARIES "Threads::Threads")

install(TARGETS qorn qorn_static EXPORT qornTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qorn)
# The public headers, one a line, for the checks of the library's ABI
# (scripts/check-abi, tests/abi).
string(REPLACE ";" "\n" _header_lines "${_headers}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/qorn-public-headers.txt CONTENT "${_header_lines}\n")
set(QORN_PUBLIC_HEADERS ${_headers})
install(EXPORT qornTargets NAMESPACE qorn:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qorn)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qornConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/qornConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qorn)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qornConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qornConfig.cmake ${PROJECT_BINARY_DIR}/qornConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qorn)
# qorn.pc finds the prefix from its own folder: as many steps up as the
# library folder is deep (lib, or lib/<triplet> on Debian).
file(RELATIVE_PATH QORN_PC_PREFIX_FROM_PCDIR "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" QORN_PC_PREFIX_FROM_PCDIR "${QORN_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qorn.pc.in ${PROJECT_BINARY_DIR}/qorn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qorn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
