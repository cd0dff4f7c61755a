# The system libraries the core uses, gathered into one interface target.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system filesystem)
find_package(PkgConfig REQUIRED)

find_path(TINYXML_INCLUDE_DIR tinyxml.h REQUIRED)
find_library(TINYXML_LIBRARY tinyxml REQUIRED)
# The XML library alone, for the XML leaf. Debian's TinyXML is built with
# STL support; its headers must agree.
add_library(dvr_tinyxml INTERFACE)
add_library(dvr::tinyxml ALIAS dvr_tinyxml)
target_include_directories(dvr_tinyxml INTERFACE ${TINYXML_INCLUDE_DIR})
target_compile_definitions(dvr_tinyxml INTERFACE TIXML_USE_STL)
target_link_libraries(dvr_tinyxml INTERFACE ${TINYXML_LIBRARY})

# wx-config of the target architecture: the toolchain file points WX_CONFIG
# at the i386 one.
if(NOT WX_CONFIG)
  find_program(WX_CONFIG wx-config REQUIRED)
endif()
execute_process(COMMAND ${WX_CONFIG} --cxxflags base OUTPUT_VARIABLE WX_CXXFLAGS
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${WX_CONFIG} --libs base OUTPUT_VARIABLE WX_LIBS
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(WX_CXXFLAGS UNIX_COMMAND "${WX_CXXFLAGS}")
separate_arguments(WX_LIBS UNIX_COMMAND "${WX_LIBS}")

add_library(dvr_deps INTERFACE)
add_library(dvr::deps ALIAS dvr_deps)
target_compile_options(dvr_deps INTERFACE $<$<COMPILE_LANGUAGE:CXX>:${WX_CXXFLAGS}>)
target_compile_definitions(dvr_deps INTERFACE BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(dvr_deps INTERFACE
  dvr::tinyxml Boost::system Boost::filesystem ${WX_LIBS} Threads::Threads ${CMAKE_DL_LIBS})

if(DVR_WITH_TCMALLOC)
  find_library(TCMALLOC_LIBRARY tcmalloc REQUIRED)
  target_link_libraries(dvr_deps INTERFACE ${TCMALLOC_LIBRARY})
  target_compile_definitions(dvr_deps INTERFACE DVR_HAVE_TCMALLOC=1)
endif()
