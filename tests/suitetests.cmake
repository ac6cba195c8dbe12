# Run by CTest before the tests: registers one test per GoogleTest suite of a test program, listed
# from the built program. The caller sets SUITE_EXE, SUITE_FILTER (a GoogleTest filter), SUITE_LABEL,
# SUITE_TIMEOUT and SUITE_DIR (the working folder), and may set SUITE_ENVIRONMENT (NAME=value items the
# tests run with) and SUITE_SUFFIX (added to each test's name, so that a suite can be registered twice).
#
# Each test runs its suite's tests by name in one process: a process of the sanitized build takes a
# fifth of a second to start, which over two thousand tests run one by one was a good part of a CI
# run, and a suite's fixtures are made once. A suite's cost is its number of tests, so that CTest
# starts the big ones first.
if(NOT EXISTS "${SUITE_EXE}")
    add_test("${SUITE_LABEL}_NOT_BUILT" "${SUITE_EXE}")
    return()
endif()
execute_process(COMMAND "${SUITE_EXE}" --gtest_list_tests "--gtest_filter=${SUITE_FILTER}"
                WORKING_DIRECTORY "${SUITE_DIR}" OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${SUITE_EXE} could not list its tests (${status}):\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
    string(REGEX REPLACE " *#.*$" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
        set(suite "${CMAKE_MATCH_1}")
        list(APPEND suites "${suite}")
        set(tests_${suite} "")
        set(count_${suite} 0)
    elseif(line MATCHES "^  (.+)$")
        set(test "${CMAKE_MATCH_1}")
        if(NOT test MATCHES "^DISABLED_")
            string(APPEND tests_${suite} "${suite}.${test}:")
            math(EXPR count_${suite} "${count_${suite}} + 1")
        endif()
    endif()
endforeach()

foreach(suite IN LISTS suites)
    if(tests_${suite} STREQUAL "")
        continue()
    endif()
    set(name "${suite}${SUITE_SUFFIX}")
    add_test("${name}" "${SUITE_EXE}" "--gtest_filter=${tests_${suite}}")
    set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${SUITE_DIR}" TIMEOUT "${SUITE_TIMEOUT}"
                         LABELS "${SUITE_LABEL}" COST "${count_${suite}}"
                         FAIL_REGULAR_EXPRESSION "\\[==========\\] Running 0 tests")
    if(SUITE_ENVIRONMENT)
        set_tests_properties("${name}" PROPERTIES ENVIRONMENT "${SUITE_ENVIRONMENT}")
    endif()
endforeach()
