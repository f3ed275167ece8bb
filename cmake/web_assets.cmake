# Compiles the browser client (web/) into the library `tavrinel_web`: a small
# host program turns the five assets into one generated C++ source, rebuilt
# whenever one of their files changes. The engine never reads these files at
# run time. The main script's source is kept by area under web/app/ and joined
# into the one app.js in the order that web/app/parts.txt lists.

set(TAVRINEL_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(TAVRINEL_APP_PARTS_LIST ${TAVRINEL_WEB_DIR}/app/parts.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TAVRINEL_APP_PARTS_LIST})
file(STRINGS ${TAVRINEL_APP_PARTS_LIST} TAVRINEL_APP_PARTS REGEX "^[^#]")
list(TRANSFORM TAVRINEL_APP_PARTS PREPEND app_js=${TAVRINEL_WEB_DIR}/app/)

set(TAVRINEL_WEB_ASSETS
  index_html=${TAVRINEL_WEB_DIR}/index.html
  style_css=${TAVRINEL_WEB_DIR}/style.css
  ${TAVRINEL_APP_PARTS}
  connections_js=${TAVRINEL_WEB_DIR}/connections.js
  brand_png=${TAVRINEL_WEB_DIR}/brand.png)

set(TAVRINEL_WEB_FILES)
foreach(pair ${TAVRINEL_WEB_ASSETS})
  string(REGEX REPLACE "^[^=]*=" "" file ${pair})
  list(APPEND TAVRINEL_WEB_FILES ${file})
endforeach()

add_executable(tavrinel_embed_assets ${TAVRINEL_WEB_DIR}/tools/embed_assets.cpp)

set(TAVRINEL_WEB_GENERATED ${CMAKE_BINARY_DIR}/generated/web_assets_data.cpp)
add_custom_command(
  OUTPUT ${TAVRINEL_WEB_GENERATED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND tavrinel_embed_assets ${TAVRINEL_WEB_GENERATED} ${TAVRINEL_WEB_ASSETS}
  DEPENDS tavrinel_embed_assets ${TAVRINEL_WEB_FILES}
  COMMENT "Embedding the browser client"
  VERBATIM)

add_library(tavrinel_web STATIC ${TAVRINEL_WEB_GENERATED} ${TAVRINEL_WEB_DIR}/web_assets.hpp)
target_include_directories(tavrinel_web PUBLIC ${TAVRINEL_WEB_DIR})
