# Installs the library into a scratch prefix, then builds and runs a small
# program against it: once through find_package(zezavu CONFIG), once through
# pkg-config.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "install failed")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/cmake-build
    -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer with find_package failed")
endif()
execute_process(COMMAND ${WORK_DIR}/cmake-build/consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(rc OR NOT out MATCHES "Quillmark NEV/3.8.2")
  message(FATAL_ERROR "the find_package consumer failed: ${out}")
endif()

# The serving library's example: a data response that decodes.
if(EXISTS ${WORK_DIR}/cmake-build/server)
  execute_process(COMMAND ${WORK_DIR}/cmake-build/server answer RESULT_VARIABLE rc OUTPUT_FILE ${WORK_DIR}/response)
  if(rc)
    message(FATAL_ERROR "the server consumer failed")
  endif()
  if(TOOL)
    execute_process(COMMAND ${TOOL} decode ${WORK_DIR}/response RESULT_VARIABLE rc OUTPUT_VARIABLE out)
    if(rc OR NOT out STREQUAL "Int32 answer = 42;\n")
      message(FATAL_ERROR "the server consumer's response does not decode: ${out}")
    endif()
  endif()
endif()

file(GLOB pcdirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "${pcdirs}")
execute_process(COMMAND pkg-config --cflags --libs zezavu
  RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc)
  message(FATAL_ERROR "pkg-config does not know zezavu")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND c++ -std=c++17 ${SOURCE_DIR}/tests/consumer/consumer.cc -o ${WORK_DIR}/pc-consumer ${flags}
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer with pkg-config failed")
endif()
execute_process(COMMAND ${WORK_DIR}/pc-consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(rc OR NOT out MATCHES "Quillmark NEV/3.8.2")
  message(FATAL_ERROR "the pkg-config consumer failed: ${out}")
endif()
