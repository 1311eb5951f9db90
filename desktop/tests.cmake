# End-to-end tests of the window: the real TolvekQor.Desktop.exe under Wine on the X display,
# driven from outside through window messages. Each test has a data root of its own; the
# program allows one instance per logon, so these tests never run side by side.

add_library(tolvek_desktop_driver STATIC testing/desktop_driver.cpp testing/pulse_sink.cpp)
target_include_directories(tolvek_desktop_driver PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tolvek_desktop_driver PUBLIC GTest::gtest comctl32 psapi advapi32 user32)

function(tolvek_desktop_test name)
  cmake_parse_arguments(D "" "" "SOURCES;LABELS;RESOURCE_LOCK;LIBRARIES" ${ARGN})
  tolvek_add_test(NAME ${name} SOURCES ${D_SOURCES}
                  LIBRARIES tolvek_desktop_driver ${D_LIBRARIES}
                  LABELS ${D_LABELS} RESOURCE_LOCK desktop ${D_RESOURCE_LOCK} TIMEOUT 300)
  target_compile_definitions(${name} PRIVATE
    TOLVEK_DESKTOP_PROGRAM="$<TARGET_FILE:TolvekQor.Desktop>"
    TOLVEK_DESKTOP_CRASH_PROGRAM="$<TARGET_FILE:desktop_crash_build>"
    TOLVEK_TEST_WORKER="$<TARGET_FILE:tolvek_test_worker>")
  add_dependencies(${name} TolvekQor.Desktop desktop_crash_build tolvek_test_worker)
endfunction()

tolvek_desktop_test(desktop_window_test SOURCES startup_test.cpp window_test.cpp
                    LIBRARIES tolvek_core_files LABELS display)
tolvek_desktop_test(desktop_audio_test SOURCES audio_test.cpp
                    LIBRARIES tolvek_core_files tolvek_wasapi_streams
                    LABELS pulse display RESOURCE_LOCK pulse)

# Timing program and the empty window it compares start-up against: run by
# scripts/bench-desktop.sh, not by CTest.
add_executable(desktop_empty_window WIN32 testing/empty_window.cpp)
tolvek_unicode_entry(desktop_empty_window)
add_executable(desktop_bench testing/desktop_bench.cpp)
target_link_libraries(desktop_bench PRIVATE tolvek_desktop_driver tolvek_core_files
                      tolvek_wasapi_streams)
target_compile_definitions(desktop_bench PRIVATE
  TOLVEK_DESKTOP_PROGRAM="$<TARGET_FILE:TolvekQor.Desktop>"
  TOLVEK_EMPTY_WINDOW="$<TARGET_FILE:desktop_empty_window>")
add_dependencies(desktop_bench TolvekQor.Desktop desktop_empty_window)
