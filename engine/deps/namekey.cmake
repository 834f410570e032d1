# Key stores: the operating system's secret store comes from kestrin_platform.
target_link_libraries(kestrin PUBLIC kestrin_platform)
