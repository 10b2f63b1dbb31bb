# The changelog's head must name the version that the build carries:
#   cmake -DCHANGELOG=doc/changelog -DNAME=line-recorder -DVERSION=1.1 -P check-changelog.cmake
file(STRINGS ${CHANGELOG} head LIMIT_COUNT 1)
if(NOT head MATCHES "^${NAME} \\(${VERSION}\\)")
    message(FATAL_ERROR "${CHANGELOG} begins with \"${head}\", not version ${VERSION}")
endif()
