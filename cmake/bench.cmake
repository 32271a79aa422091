# Benchmarks, their folders mirroring src/: one executable per source file, named bench_FILE,
# and one per folder that holds a main.cpp (all of its files), named bench_FOLDER.
find_package(benchmark REQUIRED)

function(wendlo_bench name)
  add_executable(bench_${name} ${ARGN})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(bench_${name} PRIVATE wendlo_app wendlo_relay benchmark::benchmark)
  # Benchmarks start real servers (Xvfb, child processes) with the tests' fixtures.
  if(TARGET wendlo_test_support)
    target_link_libraries(bench_${name} PRIVATE wendlo_test_support)
  endif()
endfunction()

# A folder with a main.cpp is one program; every other source file is one program.
file(GLOB_RECURSE bench_mains CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/main.cpp)
set(program_folders "")
foreach(main IN LISTS bench_mains)
  get_filename_component(folder ${main} DIRECTORY)
  get_filename_component(name ${folder} NAME)
  file(GLOB folder_sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  wendlo_bench(${name} ${folder_sources})
  list(APPEND program_folders ${folder})
endforeach()

file(GLOB_RECURSE bench_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(source IN LISTS bench_sources)
  get_filename_component(folder ${source} DIRECTORY)
  if(folder IN_LIST program_folders)
    continue()
  endif()
  get_filename_component(name ${source} NAME_WE)
  wendlo_bench(${name} ${source})
endforeach()
