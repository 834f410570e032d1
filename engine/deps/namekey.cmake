# Key stores: the operating system's secret store comes from kestrin_platform.
target_link_libraries(kestrin PUBLIC kestrin_platform)

if(KESTRIN_TESTS)
  # The key stores over the real Secret Service, and with no session bus.
  add_executable(kestrin_keystore_live_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/live/os_key_store_live.cpp)
  target_link_libraries(kestrin_keystore_live_tests PRIVATE kestrin GTest::gtest GTest::gtest_main)
  kestrin_secret_service_tests(kestrin_keystore_live_tests engine.os_key_store "OsKeyStoreLive.*"
                               "OsKeyStoreHeadless.*")
endif()
