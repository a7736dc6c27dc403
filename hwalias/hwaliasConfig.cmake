# find_package(hwalias) gives the imported target hwalias::hwalias, the shared library with its
# header directory.
include("${CMAKE_CURRENT_LIST_DIR}/hwaliasTargets.cmake")
