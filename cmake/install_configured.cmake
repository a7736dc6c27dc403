# Installs a file made from a template when it is installed, not when the build is configured,
# so that paths in it follow the prefix given then (`cmake --install build --prefix /opt/x`,
# or CPack's). In the template, @prefix@ is the installation prefix, @bindir@ and @libdir@ the
# absolute program and library directories; other @VAR@ are this build's variables.
#   install_configured(TEMPLATE DESTINATION dir [RENAME name] [COMPONENT component])
function(install_configured template)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION;RENAME;COMPONENT" "")
    get_filename_component(name ${template} NAME)
    string(REGEX REPLACE "\\.in$" "" name ${name})
    if(arg_RENAME)
        set(name ${arg_RENAME})
    endif()
    # The build's own variables now; the prefix-dependent ones are left for install time.
    set(prefix @prefix@)
    set(bindir @bindir@)
    set(libdir @libdir@)
    set(staged ${CMAKE_CURRENT_BINARY_DIR}/${name}.in)
    configure_file(${template} ${staged} @ONLY)
    set(made ${CMAKE_CURRENT_BINARY_DIR}/installed/${name})
    if(NOT arg_COMPONENT)
        set(arg_COMPONENT ${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME})
    endif()
    install(CODE "
        set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
        set(bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
        set(libdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
        configure_file(\"${staged}\" \"${made}\" @ONLY)" COMPONENT ${arg_COMPONENT})
    install(FILES ${made} DESTINATION ${arg_DESTINATION} COMPONENT ${arg_COMPONENT})
endfunction()
