# Key stores: the operating system's secret store comes from kestrin_platform.
target_link_libraries(kestrin PUBLIC kestrin_platform)

if(KESTRIN_TESTS)
  # The key stores over the real Secret Service, inside the private session
  # of platform/tests/with_secret_service.sh; and once with no bus at all.
  add_executable(kestrin_keystore_live_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/live/os_key_store_live.cpp)
  target_link_libraries(kestrin_keystore_live_tests PRIVATE kestrin GTest::gtest GTest::gtest_main)
  add_test(NAME engine.os_key_store.live
           COMMAND ${PROJECT_SOURCE_DIR}/platform/tests/with_secret_service.sh
                   $<TARGET_FILE:kestrin_keystore_live_tests> --gtest_filter=OsKeyStoreLive.*)
  add_test(NAME engine.os_key_store.headless
           COMMAND $<TARGET_FILE:kestrin_keystore_live_tests> --gtest_filter=OsKeyStoreHeadless.*)
  set_tests_properties(engine.os_key_store.live PROPERTIES TIMEOUT 120)
  set_tests_properties(engine.os_key_store.headless PROPERTIES TIMEOUT 120
                       ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kestrin-no-bus")
endif()
