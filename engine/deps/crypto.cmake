# Content cipher, key wraps and key files: Argon2id with 1 to 4 lanes from
# libargon2, HKDF-SHA-256 from OpenSSL (libsodium comes through kestrin_base).
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(kestrin PUBLIC PkgConfig::ARGON2 OpenSSL::Crypto)

kestrin_fuzz(kse1_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/kse1_fuzz.cpp LIBS kestrin)
