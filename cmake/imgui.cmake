# Dear ImGui with its GLFW and OpenGL 3 backends, as a static library `imgui`.
# NORVA_IMGUI_DIR is the source directory printed by `scripts/deps.sh imgui`.
# Needs dep::glfw (deps-native.cmake or deps-win.cmake) to be defined first.

if(NOT NORVA_IMGUI_DIR)
    message(FATAL_ERROR "NORVA_IMGUI_DIR is not set: pass -DNORVA_IMGUI_DIR=\"$(scripts/deps.sh imgui)\"")
endif()
get_filename_component(_imgui_dir "${NORVA_IMGUI_DIR}" ABSOLUTE)
if(NOT EXISTS "${_imgui_dir}/imgui.cpp" OR NOT EXISTS "${_imgui_dir}/backends/imgui_impl_glfw.cpp")
    message(FATAL_ERROR "${_imgui_dir} does not hold the Dear ImGui sources")
endif()
if(NOT TARGET dep::glfw)
    message(FATAL_ERROR "imgui.cmake needs dep::glfw")
endif()

add_library(imgui STATIC
    ${_imgui_dir}/imgui.cpp
    ${_imgui_dir}/imgui_demo.cpp
    ${_imgui_dir}/imgui_draw.cpp
    ${_imgui_dir}/imgui_tables.cpp
    ${_imgui_dir}/imgui_widgets.cpp
    ${_imgui_dir}/misc/cpp/imgui_stdlib.cpp
    ${_imgui_dir}/backends/imgui_impl_glfw.cpp
    ${_imgui_dir}/backends/imgui_impl_opengl3.cpp)
# Consumers see these as system headers, so the project's warning flags do
# not apply to them.
target_include_directories(imgui SYSTEM PUBLIC ${_imgui_dir} ${_imgui_dir}/backends)
target_compile_features(imgui PUBLIC cxx_std_11)
# Third-party code: keep the project's own warning settings out of it.
target_compile_options(imgui PRIVATE -w)
set_target_properties(imgui PROPERTIES POSITION_INDEPENDENT_CODE ON)

if(WIN32)
    target_link_libraries(imgui PUBLIC dep::glfw opengl32)
else()
    find_package(OpenGL REQUIRED)
    target_link_libraries(imgui PUBLIC dep::glfw OpenGL::GL ${CMAKE_DL_LIBS})
endif()

unset(_imgui_dir)

# The window layer's widget registry hooks into every labelled item through
# the toolkit's test-engine hooks (off unless a test attaches a registry).
target_compile_definitions(imgui PUBLIC IMGUI_ENABLE_TEST_ENGINE)
