# The VGA console fonts become constant data at build time, so the binary needs no font files.
set(FONT_DIR /usr/share/consolefonts)
set(FONT_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${FONT_INCLUDE_DIR})
set(FONT_SOURCES "")

function(feldhell_font name psf height)
  set(out ${FONT_INCLUDE_DIR}/${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FONT_INCLUDE_DIR}
    COMMAND sh -c "gzip -dc '${FONT_DIR}/${psf}' > '${FONT_INCLUDE_DIR}/${name}.psf'"
    COMMAND psf2cpp ${FONT_INCLUDE_DIR}/${name}.psf ${name} ${height} ${out}
    DEPENDS psf2cpp ${FONT_DIR}/${psf}
    COMMENT "Generating font ${name}"
    VERBATIM)
  list(APPEND FONT_SOURCES ${out})
  set(FONT_SOURCES ${FONT_SOURCES} PARENT_SCOPE)
endfunction()

feldhell_font(font8x8 Uni2-VGA8.psf.gz 8)
feldhell_font(font8x16 Uni2-VGA16.psf.gz 16)
