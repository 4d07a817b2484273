# Writes the word list into a header as a raw string, so that the program
# carries its words and needs no file at run time.
#   cmake -DINPUT=<list.txt> -DOUTPUT=<header.h> -P embed_wordlist.cmake
file(READ ${INPUT} text)
get_filename_component(name ${INPUT} NAME)
file(WRITE ${OUTPUT}.tmp
  "// Generated at build time from data/wordlist/${name}; change the list, not this file.\n"
  "#pragma once\n\n"
  "namespace secure::codewords::detail {\n"
  "inline constexpr char kWordListText[] = R\"WORDS(${text})WORDS\";\n"
  "} // namespace secure::codewords::detail\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
