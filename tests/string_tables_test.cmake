# The Windows string tables hold each word that a translation gives, as
# msgfmt's catalogs do: here a German file in which a retired entry, marked
# fuzzy, comes before a live one, which must not take the mark.
#   cmake -DPO_DIR=po -DSCRATCH=dir -P string_tables_test.cmake
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
file(COPY ${PO_DIR}/line-recorder.pot DESTINATION ${SCRATCH})
file(READ ${PO_DIR}/de.po german)
string(REPLACE "#: src/main.cpp\nmsgid \"standard input\""
    "#, fuzzy\n#~ msgid \"retired words\"\n#~ msgstr \"alte Worte\"\n\n#: src/main.cpp\nmsgid \"standard input\""
    retired "${german}")
if(retired STREQUAL german)
    message(FATAL_ERROR "${PO_DIR}/de.po has no entry for \"standard input\"")
endif()
file(WRITE ${SCRATCH}/de.po "${retired}")
execute_process(COMMAND ${CMAKE_COMMAND} -DPO_DIR=${SCRATCH} -DLANGUAGES=de
    -DOUTPUT=${SCRATCH}/words.rc -P ${CMAKE_CURRENT_LIST_DIR}/../cmake/string-tables.cmake
    COMMAND_ERROR_IS_FATAL ANY)
file(READ ${SCRATCH}/words.rc tables)
string(REGEX MATCHALL "msgstr \"[^\"\n]+\"" translations "${german}")
foreach(translation IN LISTS translations)
    string(REGEX REPLACE "^msgstr " "" spelled "${translation}")
    string(FIND "${tables}" ", ${spelled}\n" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the German table lacks ${spelled}")
    endif()
endforeach()
