# Every third-party library the system links, found in one place.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# BLAKE3: the official C implementation as Debian ships it in librust-blake3-dev.
set(BLAKE3_C_DIR "" CACHE PATH "Folder holding the BLAKE3 C sources")
if(NOT BLAKE3_C_DIR)
  file(GLOB _blake3_dirs LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
  if(NOT _blake3_dirs)
    message(FATAL_ERROR "BLAKE3 C sources not found: apt-get install librust-blake3-dev")
  endif()
  list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
  list(GET _blake3_dirs 0 BLAKE3_C_DIR)
endif()
add_library(blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3 PROPERTIES C_STANDARD 11)
target_compile_options(blake3 PRIVATE -w)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(B2 REQUIRED IMPORTED_TARGET libb2)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# QR images of invitation codes.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# The system's mDNS responder, avahi-daemon, over D-Bus.
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
# The SSH client of SFTP backup targets.
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
find_package(OpenSSL 3 REQUIRED)
# MySQL and MariaDB servers (the "mysql" backup targets).
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
find_package(zstd 1.5 REQUIRED CONFIG)
find_package(SQLite3 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
# Standalone Asio (header-only; the remote library builds its compiled part).
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibArchive REQUIRED)
# HTTP for the S3 and WebDAV backup targets, and XML for their listings.
find_package(CURL REQUIRED)
find_package(LibXml2 REQUIRED)
