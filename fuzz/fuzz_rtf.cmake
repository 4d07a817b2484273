harlune_fuzzer(fuzz_rtf SOURCES fuzz_rtf.cpp ${CMAKE_SOURCE_DIR}/src/shell/rtfreader.cpp LIBS Qt6::Gui)
target_include_directories(fuzz_rtf PRIVATE ${CMAKE_SOURCE_DIR}/src)
