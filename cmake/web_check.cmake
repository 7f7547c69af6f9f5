# Stops the build with a clear sentence when the browser app's npm packages are not installed.
if(NOT EXISTS "${WEB}/node_modules/.package-lock.json")
  message(FATAL_ERROR "the browser app's npm packages are missing in ${WEB}/node_modules: "
                      "run scripts/setup")
endif()
