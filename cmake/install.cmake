# What `cmake --install` puts in the prefix: the demonstration server and its web files, and
# the engine with its WebSocket transport as the CMake package "nubo".
include(CMakePackageConfigHelpers)

# The names a program uses, installed or built in the same tree:
#   nubo::nubo       the engine (with nubo::base, the logger, errors and failure guard)
#   nubo::websocket  the WebSocket transport (with nubo::http, the HTTP server)
#   nubo::redis      the Redis broker, for topics shared by several nodes
set_target_properties(nubo_base PROPERTIES EXPORT_NAME base)
set_target_properties(nubo_http PROPERTIES EXPORT_NAME http)
set_target_properties(nubo_websocket_frame PROPERTIES EXPORT_NAME websocket_frame)
set_target_properties(nubo_websocket PROPERTIES EXPORT_NAME websocket)
set_target_properties(nubo_redis PROPERTIES EXPORT_NAME redis)
add_library(nubo::nubo ALIAS nubo)
add_library(nubo::websocket ALIAS nubo_websocket)
add_library(nubo::redis ALIAS nubo_redis)

set(nubo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/nubo)

install(TARGETS nubo-server nubo-call RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES web/test_nubo.html web/nubo.js DESTINATION ${CMAKE_INSTALL_DATADIR}/nubo/web)
install(FILES deploy/nubo-server.service DESTINATION ${CMAKE_INSTALL_DATADIR}/nubo/systemd)
install(PROGRAMS deploy/nubo-healthcheck DESTINATION ${CMAKE_INSTALL_BINDIR})
# The chat node beside the server, with its page and the browser library (--web-root there).
if(TARGET nubo-chat)
  install(TARGETS nubo-chat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES examples/chat/web/index.html web/nubo.js DESTINATION ${CMAKE_INSTALL_DATADIR}/nubo/chat)
endif()

install(TARGETS nubo_common nubo_base nubo nubo_http nubo_websocket_frame nubo_websocket nubo_redis
  EXPORT nuboTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Given to every program that links nubo::base (see base/CMakeLists.txt).
install(FILES $<TARGET_OBJECTS:nubo_throw_hook>
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/nubo RENAME nubo_throw_hook.o)
# Headers keep their paths: #include "rpc/server.hpp", as inside this tree.
install(DIRECTORY base http rpc
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nubo
  FILES_MATCHING PATTERN "*.hpp")

install(EXPORT nuboTargets NAMESPACE nubo:: DESTINATION ${nubo_cmake_dir})
configure_package_config_file(cmake/nuboConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nuboConfig.cmake INSTALL_DESTINATION ${nubo_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nuboConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nuboConfig.cmake ${PROJECT_BINARY_DIR}/nuboConfigVersion.cmake
  DESTINATION ${nubo_cmake_dir})
