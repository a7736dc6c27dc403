# The date of this build, for the manual pages and the package's changelog: SOURCE_DATE_EPOCH
# when it is set (as for reproducible builds), else the time of the checked-out commit, else now.
# The same sources then always give the same pages and the same package.
#   PORTCALL_BUILD_DATE      2026-12-15
#   PORTCALL_BUILD_RFC2822   Tue, 15 Dec 2026 09:00:00 +0000
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    find_package(Git QUIET)
    if(GIT_FOUND)
        execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                        OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE git_status ERROR_QUIET)
        if(git_status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
            # string(TIMESTAMP) reads it from the environment of this configure run.
            set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
        endif()
    endif()
endif()
string(TIMESTAMP PORTCALL_BUILD_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP PORTCALL_BUILD_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
