# Writes the file IN as a C++ string constant NAME into the header OUT, so that a data file stays the one
# source of the text the program carries.
file(READ "${IN}" content)
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; edit that file instead.\n#pragma once\ninline constexpr char ${NAME}[] = R\"embedded(${content})embedded\";\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
