# Writes a C++ source holding the page's files as character arrays.
# -DOUT=file.cpp -DINDEX=... -DAPP=... -DSTYLE=...
function(lirra_embed var path out)
  file(READ "${path}" text)
  # Raw string literals are limited in length by some compilers: split.
  string(LENGTH "${text}" n)
  set(body "")
  set(pos 0)
  while(pos LESS n)
    string(SUBSTRING "${text}" ${pos} 8000 part)
    string(APPEND body "R\"lirrapage(${part})lirrapage\"\n")
    math(EXPR pos "${pos} + 8000")
  endwhile()
  string(APPEND ${out} "const char ${var}[] =\n${body};\n")
  set(${out} "${${out}}" PARENT_SCOPE)
endfunction()

set(source "// Generated from Tools/lirra/view/page by EmbedPage.cmake.\n#include \"ViewPage.hpp\"\n\nnamespace lirra::tool::view {\n\n")
lirra_embed(kPageIndexHtml "${INDEX}" source)
lirra_embed(kPageAppJs "${APP}" source)
lirra_embed(kPageStyleCss "${STYLE}" source)
string(APPEND source "\n}  // namespace lirra::tool::view\n")
file(WRITE "${OUT}.tmp" "${source}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
