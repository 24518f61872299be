# Builds the browser application into OUT_DIR: installs its packages from the lock file when
# they are missing, then runs its build script. Run with
#   cmake -DNPM=<npm> -DWEB_DIR=<web> -DOUT_DIR=<dir> -P build_web.cmake
foreach(var NPM WEB_DIR OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_web.cmake needs -D${var}=...")
  endif()
endforeach()

if(NOT EXISTS "${WEB_DIR}/node_modules/.bin/vite")
  message(STATUS "Installing the web application's packages")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB_DIR} (${rc})")
  endif()
endif()

execute_process(COMMAND "${NPM}" run build --silent -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
                WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the web application's build failed (${rc})")
endif()
