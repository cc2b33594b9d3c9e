# Turns a text file into a C++ source that defines kDefaultBoardText.
file(READ ${INPUT} TEXT)
file(WRITE ${OUTPUT} "extern const char kDefaultBoardText[];\nconst char kDefaultBoardText[] = R\"BOARD(${TEXT})BOARD\";\n")
