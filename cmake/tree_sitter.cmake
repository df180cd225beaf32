# The tree-sitter runtime and the Bash grammar, compiled from the npm packages scripts/bootstrap
# installs into third_party/tree-sitter. The generated parser is one large file of tables: it stays
# out of the unity batches and compiles no slower at -O2 than at -O1, so it keeps the build type's flags.
set(QUORVEL_TREE_SITTER_DIR ${PROJECT_SOURCE_DIR}/third_party/tree-sitter/node_modules)
set(_qv_ts_runtime ${QUORVEL_TREE_SITTER_DIR}/tree-sitter/vendor/tree-sitter/lib)
set(_qv_ts_bash ${QUORVEL_TREE_SITTER_DIR}/tree-sitter-bash/src)
foreach(required ${_qv_ts_runtime}/src/lib.c ${_qv_ts_bash}/parser.c ${_qv_ts_bash}/scanner.c)
  if(NOT EXISTS ${required})
    message(FATAL_ERROR "tree-sitter sources missing (${required}): run scripts/bootstrap, "
      "which installs them from the npm registry into third_party/tree-sitter")
  endif()
endforeach()

add_library(quorvel_tree_sitter STATIC
  ${_qv_ts_runtime}/src/lib.c ${_qv_ts_bash}/parser.c ${_qv_ts_bash}/scanner.c)
target_include_directories(quorvel_tree_sitter SYSTEM PUBLIC ${_qv_ts_runtime}/include)
target_include_directories(quorvel_tree_sitter PRIVATE ${_qv_ts_runtime}/src ${_qv_ts_bash})
set_target_properties(quorvel_tree_sitter PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
# Third-party C: its own warnings are not ours to fix.
target_compile_options(quorvel_tree_sitter PRIVATE -w)
target_compile_definitions(quorvel_tree_sitter PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
