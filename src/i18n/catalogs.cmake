# Generates the message tables of quorvel_i18n from the catalogue data files in i18n/catalog/.
add_executable(quorvel_i18n_gen ${CMAKE_CURRENT_LIST_DIR}/gen/main.cpp)
set(_qv_i18n_out ${CMAKE_CURRENT_BINARY_DIR}/i18n_generated)
set(_qv_i18n_data
  ${CMAKE_CURRENT_LIST_DIR}/catalog/msg.en.tsv ${CMAKE_CURRENT_LIST_DIR}/catalog/msg.zh.tsv
  ${CMAKE_CURRENT_LIST_DIR}/catalog/text.en.tsv ${CMAKE_CURRENT_LIST_DIR}/catalog/text.zh.tsv)
file(MAKE_DIRECTORY ${_qv_i18n_out}/i18n)
add_custom_command(
  OUTPUT ${_qv_i18n_out}/i18n/msg_id.hpp ${_qv_i18n_out}/catalog_data.cpp
  COMMAND quorvel_i18n_gen ${_qv_i18n_out} ${_qv_i18n_data}
  DEPENDS quorvel_i18n_gen ${_qv_i18n_data}
  COMMENT "Generating message catalogues")
target_sources(quorvel_i18n PRIVATE ${_qv_i18n_out}/catalog_data.cpp ${_qv_i18n_out}/i18n/msg_id.hpp)
target_include_directories(quorvel_i18n PUBLIC ${_qv_i18n_out})
