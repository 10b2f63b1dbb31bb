# Writes the program's own words as Windows string tables, one per language,
# from the translations in po/: run at build time, as
#
#   cmake -DPO_DIR=po -DLANGUAGES=de,ru -DOUTPUT=words.rc -P string-tables.cmake
#
# The template's words, in its order, are numbered from 1 in an English
# table; each translation carries its words under the same numbers, so that
# the program finds a word's number by its English text and loads that
# number in the user's language. A word a translation leaves empty or fuzzy
# is not in its table, and the program says it in English. The tables are
# UTF-8, as windres reads them with the code page pragma, and the file is
# made from the translations alone, so that two builds give the same bytes.
cmake_minimum_required(VERSION 3.25)

foreach(required PO_DIR LANGUAGES OUTPUT)
    if(NOT DEFINED ${required})
        message(FATAL_ERROR "string-tables.cmake: ${required} not given")
    endif()
endforeach()

# Windows' primary language IDs (LANG_* in winnt.h) of the languages that
# po/LINGUAS may name: a new language needs its line here. Each table has the
# neutral sublanguage, which the system takes for every sublanguage of it.
set(language_id_en 0x09)
set(language_id_de 0x07)
set(language_id_es 0x0a)
set(language_id_fr 0x0c)
set(language_id_it 0x10)
set(language_id_ru 0x19)
set(sublanguage_neutral 0x00)

# Reads a .po file's entries: sets ${prefix}_count, and ${prefix}_id_N and
# ${prefix}_str_N for each entry from 1, with the strings as the file spells
# them (escapes kept), the header and fuzzy entries left out.
function(read_po file prefix)
    file(READ ${file} content)
    string(LENGTH "${content}" size)
    set(count 0)
    set(state none)
    set(fuzzy OFF)
    set(line_number 0)
    set(at 0)
    while(at LESS_EQUAL size)
        # One line at a time by position: a list would split at a semicolon
        # and keep brackets together.
        string(SUBSTRING "${content}" ${at} -1 rest)
        string(FIND "${rest}" "\n" end)
        if(end EQUAL -1)
            set(line "${rest}")
            math(EXPR at "${size} + 1")
        else()
            string(SUBSTRING "${rest}" 0 ${end} line)
            math(EXPR at "${at} + ${end} + 1")
        endif()
        math(EXPR line_number "${line_number} + 1")
        string(REGEX REPLACE "\r$" "" line "${line}")
        string(STRIP "${line}" stripped)
        set(where "${file}:${line_number}")

        # An entry ends at a blank line, a comment or the next entry's start.
        if(stripped STREQUAL "" OR stripped MATCHES "^#" OR stripped MATCHES "^msgid ")
            if(state STREQUAL "msgstr")
                if(NOT id STREQUAL "" AND NOT fuzzy)
                    math(EXPR count "${count} + 1")
                    set(${prefix}_id_${count} "${id}" PARENT_SCOPE)
                    set(${prefix}_str_${count} "${str}" PARENT_SCOPE)
                elseif(id STREQUAL "")
                    set(${prefix}_header "${str}" PARENT_SCOPE)
                endif()
                set(fuzzy OFF)
                set(state none)
            elseif(NOT state STREQUAL "none" AND NOT stripped MATCHES "^#")
                message(FATAL_ERROR "${where}: msgid without msgstr")
            endif()
        endif()

        if(stripped MATCHES "^#~ *msgid ")
            # An entry translators have retired: the flags before it are its.
            set(fuzzy OFF)
        elseif(stripped STREQUAL "" OR stripped MATCHES "^#~")
            # A blank line, or the rest of a retired entry.
        elseif(stripped MATCHES "^#,")
            if(stripped MATCHES "[ ,]fuzzy(,|$)")
                set(fuzzy ON)
            endif()
        elseif(stripped MATCHES "^#")
            # A comment.
        elseif(stripped MATCHES "^msgid \"(.*)\"$")
            set(id "${CMAKE_MATCH_1}")
            set(state msgid)
        elseif(stripped MATCHES "^msgstr \"(.*)\"$" AND state STREQUAL "msgid")
            set(str "${CMAKE_MATCH_1}")
            set(state msgstr)
        elseif(stripped MATCHES "^\"(.*)\"$" AND state STREQUAL "msgid")
            string(APPEND id "${CMAKE_MATCH_1}")
        elseif(stripped MATCHES "^\"(.*)\"$" AND state STREQUAL "msgstr")
            string(APPEND str "${CMAKE_MATCH_1}")
        else()
            # msgctxt and plural forms among them: the program has neither.
            message(FATAL_ERROR "${where}: cannot read this line: ${stripped}")
        endif()
    endwhile()
    if(NOT state STREQUAL "none")
        message(FATAL_ERROR "${file}: the last entry is not complete")
    endif()
    set(${prefix}_count ${count} PARENT_SCOPE)
endfunction()

# The characters of a .po file must be UTF-8 (or ASCII, the template's).
function(check_charset file header)
    if(header MATCHES "charset=([^\\\\]*)\\\\n")
        set(charset "${CMAKE_MATCH_1}")
        string(TOUPPER "${charset}" charset)
        if(NOT charset MATCHES "^(UTF-8|ASCII|US-ASCII|CHARSET)$")
            message(FATAL_ERROR "${file}: written in ${charset}; the tables take UTF-8 only")
        endif()
    endif()
endfunction()

# A .po string, escapes and all, as a string table spells it: a quote is
# doubled, and the other escapes are the same in both.
function(rc_string po_text where out)
    string(REGEX REPLACE "\\\\[nrt\"\\\\]" "" unknown "${po_text}")
    if(unknown MATCHES "\\\\.?")
        message(FATAL_ERROR "${where}: the escape ${CMAKE_MATCH_0} has no place in a string table")
    endif()
    # \\ first out of the way, so that \\" is a backslash and a quote's end:
    # it stands in as a line end meanwhile, which no .po string holds as it is.
    string(REPLACE "\\\\" "\n" text "${po_text}")
    string(REPLACE "\\\"" "\"\"" text "${text}")
    string(REPLACE "\n" "\\\\" text "${text}")
    set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# One table: the words numbered as the template numbers them; none for a
# language with no word translated.
function(append_table language count)
    set(words "")
    foreach(number RANGE 1 ${count})
        if(DEFINED table_${number} AND NOT table_${number} STREQUAL "")
            rc_string("${table_${number}}" "${language}, ${number}" spelled)
            string(APPEND words "    ${number}, ${spelled}\n")
        endif()
    endforeach()
    if(NOT words STREQUAL "")
        set(table "\n// ${language}\nLANGUAGE ${language_id_${language}}, ${sublanguage_neutral}\n")
        string(APPEND table "STRINGTABLE\nBEGIN\n${words}END\n")
        set(rc "${rc}${table}" PARENT_SCOPE)
    endif()
endfunction()

set(rc "// The program's own words, one string table per language, made from po/ by\n")
string(APPEND rc "// cmake/string-tables.cmake: edit the translations there, not this file.\n")
string(APPEND rc "#pragma code_page(65001)\n")

set(template ${PO_DIR}/line-recorder.pot)
read_po(${template} english)
check_charset(${template} "${english_header}")
if(english_count EQUAL 0)
    message(FATAL_ERROR "${template}: no words")
endif()
foreach(number RANGE 1 ${english_count})
    set(table_${number} "${english_id_${number}}")
endforeach()
append_table(en ${english_count})

string(REPLACE "," ";" LANGUAGES "${LANGUAGES}")
foreach(language IN LISTS LANGUAGES)
    if(NOT DEFINED language_id_${language})
        message(FATAL_ERROR
            "${language}: no Windows language ID; add language_id_${language} to ${CMAKE_CURRENT_LIST_FILE}")
    endif()
    set(file ${PO_DIR}/${language}.po)
    read_po(${file} po)
    check_charset(${file} "${po_header}")
    foreach(number RANGE 1 ${english_count})
        unset(table_${number})
    endforeach()
    if(po_count GREATER 0)
        foreach(entry RANGE 1 ${po_count})
            foreach(number RANGE 1 ${english_count})
                if(po_id_${entry} STREQUAL english_id_${number})
                    set(table_${number} "${po_str_${entry}}")
                endif()
            endforeach()
        endforeach()
    endif()
    append_table(${language} ${english_count})
endforeach()

file(WRITE ${OUTPUT} "${rc}")
