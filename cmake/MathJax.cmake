# MathJax for the chat's formulas: the npm packages pinned by the committed
# lock file in cmake/mathjax/ (npm ci checks every package against its
# digest), bundled by esbuild into one script that the JavaScript engine runs.
# The bundle is kept in the download cache under the digest of its inputs, so
# each machine builds it once.
#
# Without npm or a network the build goes on without it (a warning says so);
# formulas then show their TeX source. TOVIRA_WITH_MATHJAX=OFF skips it on
# purpose.

option(TOVIRA_WITH_MATHJAX "Typeset chat formulas with a bundled MathJax (off: formulas show their source)" ON)

set(TOVIRA_MATHJAX_SOURCE_DIR "${PROJECT_SOURCE_DIR}/cmake/mathjax")
set(TOVIRA_MATHJAX_INPUTS package.json package-lock.json entry.js)
set(TOVIRA_MATHJAX_ESBUILD_FLAGS --bundle --format=iife --target=es2016 --minify --legal-comments=none)

# Sets <out_var> to the bundle's path, or to "" when it could not be made.
function(tovira_mathjax_bundle out_var)
    set(${out_var} "" PARENT_SCOPE)
    if(NOT TOVIRA_WITH_MATHJAX)
        return()
    endif()
    set(digest_input "${TOVIRA_MATHJAX_ESBUILD_FLAGS}")
    foreach(input IN LISTS TOVIRA_MATHJAX_INPUTS)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TOVIRA_MATHJAX_SOURCE_DIR}/${input}")
        file(SHA256 "${TOVIRA_MATHJAX_SOURCE_DIR}/${input}" input_digest)
        string(APPEND digest_input ";${input_digest}")
    endforeach()
    string(SHA256 digest "${digest_input}")
    string(SUBSTRING "${digest}" 0 16 digest)
    set(bundle "${TOVIRA_DOWNLOAD_CACHE}/mathjax-bundle-${digest}.js")
    if(EXISTS "${bundle}")
        set(${out_var} "${bundle}" PARENT_SCOPE)
        return()
    endif()

    find_program(TOVIRA_NPM npm)
    if(NOT TOVIRA_NPM)
        message(WARNING "npm not found: building without MathJax (formulas show their source)")
        return()
    endif()
    message(STATUS "Bundling MathJax from cmake/mathjax/package-lock.json")
    set(work "${CMAKE_BINARY_DIR}/mathjax_bundle")
    file(REMOVE_RECURSE "${work}")
    file(MAKE_DIRECTORY "${work}")
    foreach(input IN LISTS TOVIRA_MATHJAX_INPUTS)
        file(COPY "${TOVIRA_MATHJAX_SOURCE_DIR}/${input}" DESTINATION "${work}")
    endforeach()
    # Install scripts stay off: esbuild finds its native binary in its
    # platform package without them.
    execute_process(
        COMMAND "${TOVIRA_NPM}" ci --no-audit --no-fund --ignore-scripts
        WORKING_DIRECTORY "${work}"
        RESULT_VARIABLE installed
        OUTPUT_VARIABLE install_output
        ERROR_VARIABLE install_output
        TIMEOUT 600)
    if(NOT installed EQUAL 0)
        message(WARNING "npm ci for MathJax failed (${installed}): building without MathJax.\n${install_output}")
        return()
    endif()
    get_filename_component(cache_dir "${bundle}" DIRECTORY)
    file(MAKE_DIRECTORY "${cache_dir}")
    # Written beside the target and renamed, so an interrupted build never
    # leaves half a bundle under the final name.
    set(partial "${bundle}.part")
    execute_process(
        COMMAND "${work}/node_modules/.bin/esbuild" entry.js ${TOVIRA_MATHJAX_ESBUILD_FLAGS} "--outfile=${partial}"
        WORKING_DIRECTORY "${work}"
        RESULT_VARIABLE bundled
        OUTPUT_VARIABLE bundle_output
        ERROR_VARIABLE bundle_output
        TIMEOUT 300)
    if(NOT bundled EQUAL 0 OR NOT EXISTS "${partial}")
        file(REMOVE "${partial}")
        message(WARNING "esbuild could not bundle MathJax (${bundled}): building without MathJax.\n${bundle_output}")
        return()
    endif()
    file(RENAME "${partial}" "${bundle}")
    file(REMOVE_RECURSE "${work}")
    set(${out_var} "${bundle}" PARENT_SCOPE)
endfunction()
