harlune_fuzzer(fuzz_http SOURCES fuzz_http.cpp LIBS Harlune::webling_core)
