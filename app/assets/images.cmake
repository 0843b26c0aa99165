# Built-in images: our SVG sources (assets/images) rendered to PNG at build
# time at twice their largest shown size, plus the client icon as icon.ico
# (16 to 256 px) for the tray and the runner's icon group. They are built into
# app_widgets under ":/assets/images/".
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Svg)
file(GLOB nuvora_image_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/assets/images/*.svg")
list(SORT nuvora_image_sources)
add_executable(nuvora_render_images "${CMAKE_CURRENT_SOURCE_DIR}/assets/render_images.cpp")
target_link_libraries(nuvora_render_images PRIVATE Qt6::Gui Qt6::Svg)

set(nuvora_images_dir "${CMAKE_CURRENT_BINARY_DIR}/assets/images")
set(nuvora_image_outputs)
foreach(svg ${nuvora_image_sources})
  get_filename_component(name "${svg}" NAME_WE)
  list(APPEND nuvora_image_outputs "${nuvora_images_dir}/${name}.png")
endforeach()
list(APPEND nuvora_image_outputs "${nuvora_images_dir}/icon.ico")
# The icon file for the runner's resource script (icon group 101).
set(NUVORA_APP_ICON_ICO "${nuvora_images_dir}/icon.ico" CACHE INTERNAL "The client icon, built by nuvora_render_images")

add_custom_command(OUTPUT ${nuvora_image_outputs}
  COMMAND "${CMAKE_COMMAND}" -E env QT_QPA_PLATFORM=offscreen
          "$<TARGET_FILE:nuvora_render_images>" "${nuvora_images_dir}" ${nuvora_image_sources}
  DEPENDS nuvora_render_images ${nuvora_image_sources}
  COMMENT "Rendering ${CMAKE_CURRENT_SOURCE_DIR}/assets/images to PNG and icon.ico" VERBATIM)
add_custom_target(nuvora_images DEPENDS ${nuvora_image_outputs})

if(TARGET app_widgets)
  add_dependencies(app_widgets nuvora_images)
  qt_add_resources(app_widgets nuvora_images_qrc PREFIX "/assets/images" BASE "${nuvora_images_dir}"
    FILES ${nuvora_image_outputs})
endif()
