# Registers one CTest test per test suite of a GoogleTest binary.
#
# Starting a test process costs more here than most test cases take: the
# dynamic loader, Qt and the registration of every case of the binary. A
# suite's cases therefore share one process; ctest -j still spreads the
# suites. The suites are listed when ctest runs (the binary may be newer
# than the configuration), from the binary itself.
#
# A suite whose cases all skipped themselves exits with 77 (see
# support/test_main.cpp) and counts as skipped; one that ran anything counts
# as passed or failed by its exit status alone.
#
# Suites whose names contain "LoopbackProgram" start the development cloud on
# one fixed port (support/loopback_program.h) and so run one at a time.

set(TOVIRA_TEST_SKIP_EXIT_CODE 77)

function(tovira_add_test_suites target prefix)
    cmake_parse_arguments(arg "" "" "PROPERTIES;REAL_AGENT_LABELS" ${ARGN})
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
    set(properties SKIP_RETURN_CODE ${TOVIRA_TEST_SKIP_EXIT_CODE} ${arg_PROPERTIES})
    # Quote every property value for the generated file.
    set(quoted "")
    foreach(item IN LISTS properties)
        string(APPEND quoted " [==[${item}]==]")
    endforeach()
    # Suites named RealAgent... run a real agent program: their labels say so.
    set(real_agent_labels "")
    if(arg_REAL_AGENT_LABELS)
        set(labels "${arg_REAL_AGENT_LABELS}")
        set(real_agent_labels "    if(suite MATCHES \"^RealAgent\")
        set_tests_properties(\"\${prefix}.\${suite}\" PROPERTIES LABELS \"${labels}\")
    endif()
")
    endif()
    file(GENERATE OUTPUT "${include_file}" CONTENT
"set(binary [==[$<TARGET_FILE:${target}>]==])
set(prefix [==[${prefix}]==])
if(NOT EXISTS \"\${binary}\")
    add_test([==[${prefix}.NOT_BUILT]==] [==[${target} was not built]==])
    return()
endif()
execute_process(
    COMMAND [==[${CMAKE_COMMAND}]==] -E env QT_QPA_PLATFORM=offscreen \"\${binary}\" --gtest_list_tests \"--gtest_filter=-*DISABLED_*\"
    OUTPUT_VARIABLE listing
    RESULT_VARIABLE listed
    TIMEOUT 60)
if(NOT listed EQUAL 0)
    add_test([==[${prefix}.LISTING_FAILED]==] \"\${binary}\" --gtest_list_tests)
    return()
endif()
# Suite lines start in the first column (\"Suite.\" or
# \"Suite.  # TypeParam = ...\"); case lines are indented.
string(REGEX MATCHALL \"(^|\\n)[A-Za-z0-9_/]+\\\\.\" suites \"\${listing}\")
foreach(suite IN LISTS suites)
    string(REGEX REPLACE \"^\\n?(.*)\\\\.$\" \"\\\\1\" suite \"\${suite}\")
    add_test(\"\${prefix}.\${suite}\" \"\${binary}\" \"--gtest_filter=\${suite}.*\")
    set_tests_properties(\"\${prefix}.\${suite}\" PROPERTIES ${quoted})
${real_agent_labels}    if(suite MATCHES \"LoopbackProgram\")
        set_tests_properties(\"\${prefix}.\${suite}\" PROPERTIES RESOURCE_LOCK tovira_loopback_cloud_port)
    endif()
endforeach()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
