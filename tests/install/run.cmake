# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DCXX=... -DGENERATOR=... -P run.cmake
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
foreach(installed
    bin/nubo-server bin/nubo-call share/nubo/web/test_nubo.html share/nubo/web/nubo.js
    # What the Dockerfile's runtime stage uses: the chat node and the health check.
    bin/nubo-chat share/nubo/chat/index.html share/nubo/chat/nubo.js bin/nubo-healthcheck
    include/nubo/rpc/server.hpp include/nubo/rpc/extension/protocol/websocket/listener.hpp
    include/nubo/rpc/extension/protocol/websocket/dial.hpp
    include/nubo/http/server.hpp include/nubo/base/log.hpp
    include/nubo/rpc/extension/broker/redis/broker.hpp)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${WORK_DIR}/build/consumer TIMEOUT 60 COMMAND_ERROR_IS_FATAL ANY)
