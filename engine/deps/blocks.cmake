# Block packs compress and decompress their frames with zstd one-shot calls.
find_package(zstd 1.5 REQUIRED CONFIG)
target_link_libraries(kestrin PRIVATE zstd::libzstd_shared)
