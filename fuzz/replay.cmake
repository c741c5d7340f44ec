# The ordinary build's replay of every fuzz target's committed corpus: each input runs once
# through its target, so an input that once broke a reader keeps being checked.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
sorvel_fuzz_targets(fuzz_replay_ ${SORVEL_FUZZ_DIR}/replay.cpp)
foreach(target IN LISTS SORVEL_FUZZ_TARGETS)
  add_test(NAME fuzz_replay_${target} COMMAND fuzz_replay_${target} ${SORVEL_FUZZ_DIR}/corpus/${target})
  set_tests_properties(fuzz_replay_${target} PROPERTIES LABELS unit TIMEOUT 300)
endforeach()
