# Embeds the release notes (byte for byte, CR LF kept) into quorvel_config.
set(_qv_notes_dir ${CMAKE_CURRENT_LIST_DIR}/release_notes)
set(_qv_notes_out ${CMAKE_CURRENT_BINARY_DIR}/release_notes_data.cpp)
add_custom_command(
  OUTPUT ${_qv_notes_out}
  COMMAND ${CMAKE_COMMAND} -DEN=${_qv_notes_dir}/notes.en.md -DZH=${_qv_notes_dir}/notes.zh.md
          -DOUT=${_qv_notes_out} -P ${_qv_notes_dir}/embed.cmake
  DEPENDS ${_qv_notes_dir}/notes.en.md ${_qv_notes_dir}/notes.zh.md ${_qv_notes_dir}/embed.cmake
  COMMENT "Embedding release notes")
target_sources(quorvel_config PRIVATE ${_qv_notes_out})
