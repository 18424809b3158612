# Run with cmake -P at build time: builds the front end in UI_DIR into OUT_DIR with its own npm
# script and touches STAMP when done.
#   -DUI_DIR=<ui folder> -DOUT_DIR=<output folder> -DSTAMP=<file> -DNPM=<npm program>
cmake_minimum_required(VERSION 3.25)

if(NOT IS_DIRECTORY "${UI_DIR}/node_modules")
  message(FATAL_ERROR "The front end's packages are not installed (${UI_DIR}/node_modules is missing): run scripts/bootstrap")
endif()
execute_process(
  COMMAND "${NPM}" run build --prefix "${UI_DIR}" -- --outDir "${OUT_DIR}" --emptyOutDir
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The front end's build failed (npm run build in ${UI_DIR}, exit ${rc})")
endif()
if(NOT EXISTS "${OUT_DIR}/index.html")
  message(FATAL_ERROR "The front end's build wrote no index.html into ${OUT_DIR}")
endif()
file(TOUCH "${STAMP}")
