# Fetches the pinned web packages (package-lock.json) into the build tree, or stops the build
# with the reason: nothing of them is kept in the source tree.
# cmake -DSOURCE=<dashboard folder> -DWEB=<build folder> -P npm_ci.cmake
file(MAKE_DIRECTORY ${WEB})
file(COPY ${SOURCE}/package.json ${SOURCE}/package-lock.json DESTINATION ${WEB})
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "pelmor-dashboard: npm is missing; install Debian's npm (scripts/packages)")
endif()
execute_process(COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund
                WORKING_DIRECTORY ${WEB} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pelmor-dashboard: npm ci could not fetch the pinned web packages "
                      "(htmx, Tailwind CSS, Basecoat) from the npm registry; the build needs "
                      "the registry or a filled npm cache.\n${out}")
endif()
file(TOUCH ${WEB}/npm-ci.stamp)
