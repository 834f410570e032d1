# Restore decodes stored revisions with the revision codec container.
target_link_libraries(kestrin PUBLIC kestrin_codec)
