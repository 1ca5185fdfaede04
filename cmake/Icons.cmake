# The icon set: one open set at a pinned version, its archive fetched once
# into a download cache shared by every build of the machine and checked
# against its digest; only the glyphs named in app/theme/icons/glyphs.txt
# are unpacked and embedded.
#
# Offline, point TOVIRA_ICON_ARCHIVE at a copy of the archive (the same
# file, checked against the same digest).

set(TOVIRA_ICON_PACKAGE "lucide-static")
set(TOVIRA_ICON_VERSION "1.87.0")
set(TOVIRA_ICON_SHA256 "6f3b4261f3471489ad24d24e742cae04c0f1826ff1e7542fc6845f76f9d57c35")
set(TOVIRA_ICON_URL "https://registry.npmjs.org/${TOVIRA_ICON_PACKAGE}/-/${TOVIRA_ICON_PACKAGE}-${TOVIRA_ICON_VERSION}.tgz")

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(tovira_default_download_cache "$ENV{XDG_CACHE_HOME}/tovira/downloads")
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
    set(tovira_default_download_cache "$ENV{HOME}/.cache/tovira/downloads")
else()
    set(tovira_default_download_cache "${CMAKE_BINARY_DIR}/downloads")
endif()
set(TOVIRA_DOWNLOAD_CACHE "${tovira_default_download_cache}" CACHE PATH "Folder that keeps archives fetched by the build")
set(TOVIRA_ICON_ARCHIVE "${TOVIRA_DOWNLOAD_CACHE}/${TOVIRA_ICON_PACKAGE}-${TOVIRA_ICON_VERSION}.tgz"
    CACHE FILEPATH "The icon set's archive (fetched when missing)")

function(tovira_icon_archive_is_good result)
    set(${result} FALSE PARENT_SCOPE)
    if(EXISTS "${TOVIRA_ICON_ARCHIVE}")
        file(SHA256 "${TOVIRA_ICON_ARCHIVE}" digest)
        if(digest STREQUAL TOVIRA_ICON_SHA256)
            set(${result} TRUE PARENT_SCOPE)
        endif()
    endif()
endfunction()

# Sets <out_var> to the unpacked SVG files of the listed glyphs and
# <license_var> to the set's licence file.
function(tovira_icon_glyphs glyph_list out_var license_var)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${glyph_list}")
    file(STRINGS "${glyph_list}" lines)
    set(glyphs "")
    foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        if(line STREQUAL "" OR line MATCHES "^#")
            continue()
        endif()
        if(NOT line MATCHES "^[a-z0-9-]+$")
            message(FATAL_ERROR "glyph name \"${line}\" in ${glyph_list} is not a plain icon name")
        endif()
        list(APPEND glyphs "${line}")
    endforeach()

    tovira_icon_archive_is_good(good)
    if(NOT good)
        message(STATUS "Fetching the icon set ${TOVIRA_ICON_PACKAGE} ${TOVIRA_ICON_VERSION}")
        get_filename_component(archive_dir "${TOVIRA_ICON_ARCHIVE}" DIRECTORY)
        file(MAKE_DIRECTORY "${archive_dir}")
        # Written beside the target and renamed, so an interrupted fetch never
        # leaves a damaged archive under the final name.
        set(partial "${TOVIRA_ICON_ARCHIVE}.part")
        file(DOWNLOAD "${TOVIRA_ICON_URL}" "${partial}"
            EXPECTED_HASH SHA256=${TOVIRA_ICON_SHA256}
            TLS_VERIFY ON
            INACTIVITY_TIMEOUT 60
            STATUS status)
        list(GET status 0 code)
        if(NOT code EQUAL 0)
            file(REMOVE "${partial}")
            message(FATAL_ERROR "Could not fetch the icon set from ${TOVIRA_ICON_URL}: ${status}. "
                "Without a network, copy that file to ${TOVIRA_ICON_ARCHIVE} (or set TOVIRA_ICON_ARCHIVE).")
        endif()
        file(RENAME "${partial}" "${TOVIRA_ICON_ARCHIVE}")
    endif()

    set(unpacked "${CMAKE_CURRENT_BINARY_DIR}/icon_set")
    set(stamp "${unpacked}/glyphs.stamp")
    string(JOIN ";" wanted ${TOVIRA_ICON_VERSION} ${glyphs})
    set(previous "")
    if(EXISTS "${stamp}")
        file(READ "${stamp}" previous)
    endif()
    set(patterns "package/LICENSE")
    set(files "")
    foreach(glyph IN LISTS glyphs)
        list(APPEND patterns "package/icons/${glyph}.svg")
        list(APPEND files "${unpacked}/package/icons/${glyph}.svg")
    endforeach()
    if(NOT previous STREQUAL wanted)
        file(REMOVE_RECURSE "${unpacked}")
        file(ARCHIVE_EXTRACT INPUT "${TOVIRA_ICON_ARCHIVE}" DESTINATION "${unpacked}" PATTERNS ${patterns})
        foreach(path IN LISTS files)
            if(NOT EXISTS "${path}")
                message(FATAL_ERROR "the icon set ${TOVIRA_ICON_VERSION} has no glyph ${path}")
            endif()
        endforeach()
        file(WRITE "${stamp}" "${wanted}")
    endif()
    set(${out_var} ${files} PARENT_SCOPE)
    set(${license_var} "${unpacked}/package/LICENSE" PARENT_SCOPE)
endfunction()
