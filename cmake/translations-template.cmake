# Makes the template of translations, po/line-recorder.pot, from the words the
# sources mark with own(): the one way it is made, by the
# translations-template target and by CI's check that it is up to date.
#   cmake -DXGETTEXT=... -DSOURCE_DIR=... -DOUTPUT=... -P translations-template.cmake
# Locations name files, not lines, so that moving code leaves it as it is.
execute_process(
    COMMAND ${XGETTEXT} --language=C++ --keyword= --keyword=own --from-code=UTF-8
        --add-comments=TRANSLATORS: --add-location=file --package-name=line-recorder
        --msgid-bugs-address=line-recorder@example.org
        "--copyright-holder=the line-recorder developers" --output=${OUTPUT} src/main.cpp
    WORKING_DIRECTORY ${SOURCE_DIR}
    COMMAND_ERROR_IS_FATAL ANY)
