# Hosted-sparse VMDKs made by qemu-img at build time for the backup
# round-trip tests, with their allocation maps (the Windows suite cannot run
# native tools from inside wine; it reads the files through wine's drive Z:,
# which is the root of the host's file system). GRAINMERE_LONG_TESTS adds
# the large sample of the longer suite.
option(GRAINMERE_LONG_TESTS "Also make the large VMDK of the longer round-trip suite" OFF)
set(GM_ROUND_TRIP_DIR ${CMAKE_CURRENT_BINARY_DIR}/round_trip_vmdks)
if(GRAINMERE_LONG_TESTS)
  set(GM_ROUND_TRIP_LONG long)
else()
  set(GM_ROUND_TRIP_LONG "")
endif()
# Rewritten only when the choice changes, so that the samples are made
# again exactly then.
file(CONFIGURE OUTPUT ${GM_ROUND_TRIP_DIR}.options CONTENT "${GM_ROUND_TRIP_LONG}\n")
add_custom_command(OUTPUT ${GM_ROUND_TRIP_DIR}/round_trip.txt
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/make_round_trip_vmdks.sh ${GM_ROUND_TRIP_DIR}
          ${GM_ROUND_TRIP_LONG}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_round_trip_vmdks.sh ${GM_ROUND_TRIP_DIR}.options
  COMMENT "Making round-trip VMDK samples with qemu-img")
add_custom_target(grainmere_round_trip_vmdks DEPENDS ${GM_ROUND_TRIP_DIR}/round_trip.txt)
add_dependencies(grainmere_tests grainmere_round_trip_vmdks)
if(WIN32)
  set(GM_ROUND_TRIP_DRIVE "Z:")
else()
  set(GM_ROUND_TRIP_DRIVE "")
endif()
target_compile_definitions(grainmere_tests PRIVATE
  GM_ROUND_TRIP_VMDK_DIR="${GM_ROUND_TRIP_DRIVE}${GM_ROUND_TRIP_DIR}")
