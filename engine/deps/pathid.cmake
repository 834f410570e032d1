# Path lookup keys: bounded normalisation and Unicode case mapping.
find_package(ICU 72 REQUIRED COMPONENTS uc data)
target_link_libraries(kestrin PUBLIC pn_unicode_normalize ICU::uc ICU::data)
