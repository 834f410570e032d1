# The manifest's secret-key check lower-cases keys with full Unicode case mapping.
find_package(ICU 72 REQUIRED COMPONENTS uc)
target_link_libraries(kestrin PUBLIC ICU::uc)
