# quelta_browser_app(<target> <name> [PAGE <file>] [DEPENDS <files>...] [AFTER_BUILD <command>...])
#
# A browser application in the current source directory (a Vite + TypeScript
# project with a committed package-lock.json): npm ci when the lock file is
# newer than the installed packages, `npm run build` into <name>/build of the
# build directory, and the result compiled in as the library <target> (header
# "embedded/<name>.h"). PAGE is the page file beside vite.config.ts; DEPENDS
# names further inputs of the build (files outside src/); AFTER_BUILD is a
# command run in the source directory with the output directory appended.
# Sets <target>_out in the caller's scope to the output directory.
#
# Without npm and node the tree is left empty and the server serves nothing
# for it.

find_program(QUELTA_NPM npm)
find_program(QUELTA_NODE node)

function(quelta_browser_app target name)
  cmake_parse_arguments(ARG "" "PAGE" "DEPENDS;AFTER_BUILD" ${ARGN})
  set(app_dir ${CMAKE_CURRENT_SOURCE_DIR})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/build)
  set(${target}_out ${out} PARENT_SCOPE)

  if(NOT QUELTA_NPM OR NOT QUELTA_NODE)
    message(WARNING "npm/node not found (scripts/bootstrap installs them): ${name} is left out")
    quelta_embed(${target} ${name} ${out})
    return()
  endif()

  # npm ci only when node_modules is older than the lock file. The packages live
  # beside the sources and are shared by every build directory, so the test is
  # on npm's own record in node_modules, not on a stamp of this build directory,
  # and the install holds a lock on the lock file: a second build directory
  # waits, then finds the packages current instead of deleting them under a
  # running install, build or test.
  set(npm_installed ${app_dir}/node_modules/.package-lock.json)
  find_program(QUELTA_FLOCK flock REQUIRED)
  add_custom_command(
    OUTPUT ${npm_installed}
    COMMAND ${QUELTA_FLOCK} ${app_dir}/package-lock.json sh -c
            "[ node_modules/.package-lock.json -nt package-lock.json ] && [ node_modules/.package-lock.json -nt package.json ] || ${QUELTA_NPM} ci --no-audit --no-fund --loglevel=error"
    COMMAND ${CMAKE_COMMAND} -E touch ${npm_installed}
    DEPENDS ${app_dir}/package-lock.json ${app_dir}/package.json
    WORKING_DIRECTORY ${app_dir}
    COMMENT "npm ci (${name})"
    VERBATIM)

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${app_dir}/src/*)
  set(after "")
  if(ARG_AFTER_BUILD)
    set(after COMMAND ${ARG_AFTER_BUILD} ${out})
  endif()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/npm_build.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${QUELTA_NPM} run --silent build -- --outDir ${out} --emptyOutDir
    ${after}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${npm_installed} ${sources} ${app_dir}/${ARG_PAGE} ${app_dir}/vite.config.ts ${app_dir}/tsconfig.json
            ${ARG_DEPENDS}
    WORKING_DIRECTORY ${app_dir}
    COMMENT "Building ${name}"
    VERBATIM)
  add_custom_target(${target}_build ALL DEPENDS ${stamp})

  quelta_embed(${target} ${name} ${out} DEPENDS ${target}_build)
endfunction()

# quelta_browser_test(<name> <script> <artifacts> <timeout>)
#
# A test of tests/browser/<script> in a real browser against the real server
# (QUELTA_BIN) on the cluster that PGHOST/PGPORT/PGUSER name; its screenshots
# and the server's log go to tests/browser/<artifacts> of the build directory.
function(quelta_browser_test name script artifacts timeout)
  add_test(NAME ${name}
    COMMAND ${QUELTA_NODE} --test ${CMAKE_SOURCE_DIR}/tests/browser/${script}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/browser)
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${timeout}
    ENVIRONMENT "QUELTA_BIN=$<TARGET_FILE:quelta>;QUELTA_BROWSER_ARTIFACTS=${CMAKE_BINARY_DIR}/tests/browser/${artifacts}")
endfunction()
