# JSON reading fast enough for the search, which decodes every transcript and
# captions file at each query (Debian's libsimdjson-dev).
find_package(simdjson 3 REQUIRED CONFIG)
list(APPEND LUMARET_EXTRA_LIBS_scanner simdjson::simdjson)
