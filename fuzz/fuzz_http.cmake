harlune_fuzzer(fuzz_http SOURCES fuzz_http.cpp LIBS webling)
