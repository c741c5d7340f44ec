# The fuzz targets and the libraries each links, shared by the fuzzing tree (fuzz/CMakeLists.txt,
# clang and libFuzzer) and the ordinary build, which replays each target's committed corpus
# (fuzz/corpus/<target>) with a plain driver under CTest.
set(SORVEL_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(SORVEL_FUZZ_TARGETS
  settings_record stats_file user_skill skill_header chat_stream update_manifest update_package
  update_package_lines bridge_call skill_draft_answer dictation_text)
list(APPEND SORVEL_FUZZ_TARGETS sealed_token shortcut_text model_download run_request audio_capture)
list(APPEND SORVEL_FUZZ_TARGETS clipboard_reader)
set(SORVEL_FUZZ_DEPS_settings_record sorvel_settings)
set(SORVEL_FUZZ_DEPS_stats_file sorvel_stats)
set(SORVEL_FUZZ_DEPS_user_skill sorvel_skills)
set(SORVEL_FUZZ_DEPS_skill_header sorvel_skills)
set(SORVEL_FUZZ_DEPS_chat_stream sorvel_llm)
set(SORVEL_FUZZ_DEPS_update_manifest sorvel_update)
set(SORVEL_FUZZ_DEPS_update_package package_check)
set(SORVEL_FUZZ_DEPS_update_package_lines package_check)
set(SORVEL_FUZZ_DEPS_bridge_call sorvel_host)
set(SORVEL_FUZZ_DEPS_skill_draft_answer sorvel_skills)
set(SORVEL_FUZZ_DEPS_dictation_text sorvel_dictation)
set(SORVEL_FUZZ_DEPS_sealed_token sorvel_platform_libsecret)
set(SORVEL_FUZZ_DEPS_shortcut_text sorvel_os)
set(SORVEL_FUZZ_DEPS_model_download sorvel_llm)
set(SORVEL_FUZZ_DEPS_run_request sorvel_skills sorvel_llm)
set(SORVEL_FUZZ_DEPS_audio_capture sorvel_dictation)
set(SORVEL_FUZZ_DEPS_clipboard_reader sorvel_platform_x11_forms)

# sorvel_fuzz_targets(<prefix> <driver sources or libraries…>): one executable <prefix><target>
# per target, linked with `driver` (the replay main() or libFuzzer's).
function(sorvel_fuzz_targets prefix)
  add_library(${prefix}support STATIC ${SORVEL_FUZZ_DIR}/support/fuzz.cpp)
  target_include_directories(${prefix}support PUBLIC ${SORVEL_FUZZ_DIR})
  target_compile_options(${prefix}support PRIVATE ${SORVEL_WARNINGS})
  target_link_libraries(${prefix}support PUBLIC sorvel_base)
  # The update package checks shared by the package targets ("package_check" in their lists).
  add_library(${prefix}package_check STATIC ${SORVEL_FUZZ_DIR}/support/package_check.cpp)
  target_compile_options(${prefix}package_check PRIVATE ${SORVEL_WARNINGS})
  target_link_libraries(${prefix}package_check PUBLIC ${prefix}support sorvel_update)
  foreach(target IN LISTS SORVEL_FUZZ_TARGETS)
    add_executable(${prefix}${target} ${SORVEL_FUZZ_DIR}/targets/${target}.cpp ${ARGN})
    target_compile_options(${prefix}${target} PRIVATE ${SORVEL_WARNINGS})
    set(deps ${SORVEL_FUZZ_DEPS_${target}})
    list(TRANSFORM deps REPLACE "^package_check$" "${prefix}package_check")
    target_link_libraries(${prefix}${target} PRIVATE ${prefix}support ${deps})
  endforeach()
endfunction()
