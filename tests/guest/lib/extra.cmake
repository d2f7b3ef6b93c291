target_sources(objects_tests_lib_daemon_test PRIVATE ${CMAKE_SOURCE_DIR}/lib/libsystem/gen/daemon.cpp)
