# Programs that use the client library as an application does, and the checks on the
# installable library. Included from tests/CMakeLists.txt after the client tests.
#
#   client_c_program         the C interface, compiled as strict C11
#   client_own_classes_*     a program with its own String, Semaphore and Logger,
#                            linked against the shared and the static library
#   client_exports_*         the shared and the static library show the public API only
#   put_get_c                the C example (examples/)
#
# client_LibraryPrograms_test runs the programs against a real daemon. Sanitizer builds
# have no installable library: there the C program links the client layer itself.
set(client_programs_dir ${CMAKE_CURRENT_SOURCE_DIR}/client/programs)

add_executable(client_c_program ${client_programs_dir}/c_client.c)
set_target_properties(client_c_program PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF LINKER_LANGUAGE CXX)
target_compile_options(client_c_program PRIVATE -Wall -Wextra -Werror -pedantic)
set(library_programs $<TARGET_FILE:client_c_program> $<TARGET_FILE:put_get_c>)

if(TARGET libcorvane_shared)
  target_link_libraries(client_c_program PRIVATE libcorvane_shared)
  foreach(kind shared static)
    add_executable(client_own_classes_${kind} ${client_programs_dir}/OwnClasses.cpp)
    target_link_libraries(client_own_classes_${kind} PRIVATE libcorvane_${kind})
    list(APPEND library_programs $<TARGET_FILE:client_own_classes_${kind}>)
  endforeach()
  foreach(kind shared static)
    add_test(NAME client_exports_${kind}
      COMMAND ${client_programs_dir}/check_exports.sh ${CMAKE_NM} $<TARGET_FILE:libcorvane_${kind}>
        ${PROJECT_SOURCE_DIR}/include/corvane/corvane.h
        ${PROJECT_SOURCE_DIR}/include/corvane/types.h
        ${PROJECT_SOURCE_DIR}/include/corvane/admin.h
        ${PROJECT_SOURCE_DIR}/include/corvane/corvane_c.h
        ${PROJECT_SOURCE_DIR}/include/corvane/status.h)
    set_tests_properties(client_exports_${kind} PROPERTIES LABELS client TIMEOUT 60)
  endforeach()
else()
  target_link_libraries(client_c_program PRIVATE corvane_client)
endif()

list(JOIN library_programs ":" library_programs_text)
target_compile_definitions(client_LibraryPrograms_test PRIVATE
  CORVANE_LIBRARY_PROGRAMS="${library_programs_text}")
foreach(p client_c_program put_get_c client_own_classes_shared client_own_classes_static)
  if(TARGET ${p})
    add_dependencies(client_LibraryPrograms_test ${p})
  endif()
endforeach()
