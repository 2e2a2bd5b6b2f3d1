# CTest labels, so one area runs alone: ctest --test-dir build -L <label>.
#
#   bridge     the library: interface, exports, internals, sessions, stress
#   camera     the camera unit: controls, automatic modes, the picture
#   sim        the simulated camera bus (and the camera unit it runs)
#   usb        needs the simulated bus's USB view (umockdev's preload)
#   tool       the lirra tool: its parts and the program
#   gstreamer  the GStreamer plugin (lirrasrc, the device provider)
#   view       lirra view: its parts and the page in a browser
#   browser    the page in headless Chromium
#   launcher   the demand launcher on the stand-in platform
#   examples   the C host example as a host runs it
#   packaging  the installed tree, the CMake package, the module map
#   slow       the long runs (fault matrix, stress round, browser);
#              ctest -LE slow leaves them out
#
# Every test of a folder gets the folder's labels (the directory property
# LABELS, which also reaches the tests GoogleTest discovery adds at test
# time); a few test programs add their own below.

set(_lirra_labels_dir_UsbProbe "bridge;usb")
set(_lirra_labels_dir_UsbEmulation "usb")
set(_lirra_labels_dir_Camera "camera;sim")
set(_lirra_labels_dir_Simulator "sim")
set(_lirra_labels_dir_Bridge "bridge")
set(_lirra_labels_dir_Launcher "launcher")
set(_lirra_labels_dir_Tools "tool")
set(_lirra_labels_dir_GStreamer "gstreamer")
set(_lirra_labels_dir_Examples "examples")
set(_lirra_labels_dir_Packaging "packaging")
set(_lirra_labels_dir_Browser "browser;view;tool;usb;slow")
set(_lirra_labels_dir_Stress "bridge;slow")
set(_lirra_labels_dir_Module "packaging;bridge")

# Test programs (GoogleTest targets) with labels beyond their folder's.
set(_lirra_labels_target_LirraSimulatorUsbTests "usb")
set(_lirra_labels_target_bridge_listing_test "usb")
set(_lirra_labels_target_bridge_session_test "usb")
set(_lirra_labels_target_bridge_real_stack_test "usb")
set(_lirra_labels_target_bridge_real_stack_warm_test "usb")
set(_lirra_labels_target_bridge_fault_matrix_test "usb;slow")
set(_lirra_labels_target_tool_command_test "usb")
set(_lirra_labels_target_tool_view_parts_test "view")
set(_lirra_labels_target_tool_view_server_test "view")

# Labels the tests of folder <dir> (called right after add_subdirectory).
# GoogleTest's discovery registers a program's tests when ctest runs, in a
# file listed in the folder's TEST_INCLUDE_FILES; a second file listed after
# it gives those tests their extra labels.
function(lirra_label_test_directory dir)
  if(DEFINED _lirra_labels_dir_${dir})
    set_property(DIRECTORY ${dir} PROPERTY LABELS "${_lirra_labels_dir_${dir}}")
  endif()
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(_script "")
  foreach(_target IN LISTS _targets)
    if(DEFINED _lirra_labels_target_${_target})
      string(APPEND _script
             "foreach(_t IN LISTS ${_target}_TESTS)\n"
             "  set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"${_lirra_labels_target_${_target}}\")\n"
             "endforeach()\n")
    endif()
  endforeach()
  if(_script)
    get_property(_bin DIRECTORY ${dir} PROPERTY BINARY_DIR)
    file(WRITE ${_bin}/LirraTestLabels.cmake "${_script}")
    set_property(DIRECTORY ${dir} APPEND PROPERTY TEST_INCLUDE_FILES ${_bin}/LirraTestLabels.cmake)
  endif()
endfunction()
