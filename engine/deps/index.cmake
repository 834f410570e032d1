# The vault index and the SQLite layer it shares with later engine modules.
find_package(SQLite3 REQUIRED)
target_link_libraries(kestrin PUBLIC SQLite::SQLite3)
