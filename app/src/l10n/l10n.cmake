# The l10n module: message accessors and the seven locale tables. The tables are
# data files under assets/l10n; a small generator turns them into the accessors
# and compiled-in arrays, so nothing is read from disk at run time.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

nuvora_app_module(l10n DIRS l10n LIBS Qt6::Core)

set(l10n_assets "${CMAKE_CURRENT_SOURCE_DIR}/assets/l10n")
set(l10n_generated "${CMAKE_CURRENT_BINARY_DIR}/generated")
set(l10n_inputs)
foreach(table en ja ru zh_CN zh_HK zh_Hant zh_TW arguments)
  list(APPEND l10n_inputs "${l10n_assets}/${table}.json")
endforeach()
set(l10n_outputs
  "${l10n_generated}/l10n/app_localizations_accessors.inc"
  "${l10n_generated}/l10n/app_localizations_accessors.cpp"
  "${l10n_generated}/l10n/message_tables_data.cpp")
add_custom_command(
  OUTPUT ${l10n_outputs}
  COMMAND Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/src/l10n/generate_messages.py"
          "${l10n_assets}" "${l10n_generated}/l10n"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/l10n/generate_messages.py" ${l10n_inputs}
  COMMENT "Generating message accessors and locale tables"
  VERBATIM)
target_sources(app_l10n PRIVATE ${l10n_outputs})
target_include_directories(app_l10n PUBLIC "${l10n_generated}")

# Tests compare the compiled tables with the data files they came from.
add_library(app_l10n_assets INTERFACE)
target_compile_definitions(app_l10n_assets INTERFACE NUVORA_L10N_ASSETS="${l10n_assets}")
