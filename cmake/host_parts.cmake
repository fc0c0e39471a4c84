# The storage host's parts (native builds only), each a library linked only
# to the parts it may use, in this order of dependence:
#
#   host_platform <- backends <- store <- jobs   (protocol headers, platform)
#   chunking <- store
#   backends <- ledger <- store
#
# host_platform (platform/host/): the host's operating-system services
#         (files, file identity, processes, signals, module loading)
# backends: where a store keeps its objects
# ledger: the commit records many hosts share a store by, over a backend
# chunking: cutting files into chunks and hashing them
# store: the deduplicating store (format, index, packs, dedup engine)
# jobs: backup, restore and the repository jobs over a store
#
# The host uses the module's platform part alone (UTF-8 and heap services);
# it loads the filter module itself at run time.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(SQLite3 REQUIRED)
find_package(Threads REQUIRED)

# gm_host_part(NAME SOURCES... DEPENDS parts... LIBS libraries...): the
# object library gm_NAME and the static library grainmere_NAME made of it,
# linked to the named parts (grainmere_PART) and libraries. Without
# sanitizers, gm_NAME_closed links the part alone with what it names into a
# shared object that must leave nothing undefined, so that a call against
# the arrows fails the build.
function(gm_host_part name)
  cmake_parse_arguments(PART "" "" "SOURCES;DEPENDS;LIBS" ${ARGN})
  add_library(gm_${name} OBJECT ${PART_SOURCES})
  target_include_directories(gm_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(gm_${name} PRIVATE ${GM_WARNINGS})
  add_library(grainmere_${name} STATIC $<TARGET_OBJECTS:gm_${name}>)
  target_include_directories(grainmere_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  foreach(dep ${PART_DEPENDS})
    target_link_libraries(gm_${name} PUBLIC grainmere_${dep})
    target_link_libraries(grainmere_${name} PUBLIC grainmere_${dep})
  endforeach()
  target_link_libraries(gm_${name} PUBLIC ${PART_LIBS})
  target_link_libraries(grainmere_${name} PUBLIC ${PART_LIBS})
  if(NOT GRAINMERE_SANITIZE AND NOT GRAINMERE_TSAN)
    add_library(gm_${name}_closed SHARED $<TARGET_OBJECTS:gm_${name}>)
    target_link_options(gm_${name}_closed PRIVATE -Wl,--no-undefined)
    target_link_libraries(gm_${name}_closed PRIVATE grainmere_${name})
  endif()
endfunction()
