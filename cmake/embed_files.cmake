# Embeds files into the program as byte arrays: writes one C++ source that defines,
# for each NAME=file pair, `extern const std::span<const std::uint8_t> NAME` in the
# given namespace. Regenerated whenever one of the files changes.
function(vesk_embed_files output namespace)
  set(text "// Generated from resources by the build; do not edit.\n#include <cstdint>\n#include <span>\n\nnamespace ${namespace} {\n")
  foreach(pair IN LISTS ARGN)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 file)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
    string(APPEND text "\nnamespace {\nconstexpr std::uint8_t ${name}_bytes[] = {\n  ${bytes}\n};\n}  // namespace\n")
    string(APPEND text "extern const std::span<const std::uint8_t> ${name};\nconst std::span<const std::uint8_t> ${name}{${name}_bytes};\n")
  endforeach()
  string(APPEND text "\n}  // namespace ${namespace}\n")
  file(CONFIGURE OUTPUT ${output} CONTENT "${text}" @ONLY)
endfunction()
