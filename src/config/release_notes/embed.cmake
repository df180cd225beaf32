# Writes OUT: the files EN and ZH as byte arrays behind release_notes_en() / release_notes_zh().
function(_qv_bytes file var)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
  set(${var} "${bytes}" PARENT_SCOPE)
  set(${var}_size ${size} PARENT_SCOPE)
endfunction()
_qv_bytes(${EN} en)
_qv_bytes(${ZH} zh)
set(content "// Generated from the release notes: do not edit.
#include \"config/release_notes_data.hpp\"

namespace quorvel::config::changelog {
namespace {
constexpr char kNotesEn[] = {
${en}};
constexpr char kNotesZh[] = {
${zh}};
}  // namespace

std::string_view release_notes_en() { return {kNotesEn, ${en_size}}; }
std::string_view release_notes_zh() { return {kNotesZh, ${zh_size}}; }

}  // namespace quorvel::config::changelog
")
file(WRITE ${OUT}.tmp "${content}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
