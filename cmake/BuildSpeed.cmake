# What keeps a cold build on two cores short. The presets add unity builds
# (CMAKE_UNITY_BUILD, batches of 16); the rest holds for every build.

# ccache pays off only when the cache is warm, so it is for local work
# (the "quick" preset turns it on); a cold CI build only pays its cost.
option(TOVIRA_USE_CCACHE "Compile through ccache when it is installed" OFF)
if(TOVIRA_USE_CCACHE)
    find_program(CCACHE_PROGRAM ccache)
    if(CCACHE_PROGRAM)
        set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
        set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
    endif()
endif()

# Line tables without the description of every local and type: backtraces
# and breakpoints by line still work, and objects shrink to a fraction.
# Without them (the CI preset) a cold build compiles a fifth faster.
option(TOVIRA_LINE_TABLES "Debug builds carry line tables" ON)
if(TOVIRA_LINE_TABLES)
    add_compile_options($<$<AND:$<CONFIG:Debug>,$<COMPILE_LANGUAGE:CXX>>:-g1>)
else()
    add_compile_options($<$<AND:$<CONFIG:Debug>,$<COMPILE_LANGUAGE:CXX>>:-g0>)
endif()

# lld links the test binaries several times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" TOVIRA_HAVE_LLD)
if(TOVIRA_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
endif()

# moc runs only for the targets whose sources declare Q_OBJECT: scanning
# every target costs a step per target and nothing else.
set(CMAKE_AUTOMOC OFF)
function(tovira_automoc_if_needed target)
    foreach(source IN LISTS ARGN)
        if(source MATCHES "\\.(h|cpp)$")
            file(STRINGS "${source}" declares REGEX "Q_OBJECT" LIMIT_COUNT 1)
            if(declares)
                set_target_properties(${target} PROPERTIES AUTOMOC ON)
                return()
            endif()
        endif()
    endforeach()
endfunction()

# In a unity batch every source but the first counts as a header to the
# compiler, which then warns about test fixtures in anonymous namespaces that
# are file-local by design.
if(CMAKE_UNITY_BUILD)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
