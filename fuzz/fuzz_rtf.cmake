harlune_fuzzer(fuzz_rtf SOURCES fuzz_rtf.cpp LIBS Harlune::rtf)
