# orvo_embed(<target> <base-dir> <file>...)
# Builds a static library <target> that holds the files' bytes (pulled in by the assembler's
# .incbin, so large files cost nothing at configure time). The files are found at run time
# through ORVO_EMBEDDED(<target>) of core/embedded.h, a list of {path, bytes} in the given order.
function(orvo_embed target base)
  set(pairs "")
  foreach(f ${ARGN})
    get_filename_component(abs ${base}/${f} ABSOLUTE)
    list(APPEND pairs ${f} ${abs})
  endforeach()
  orvo_embed_files(${target} ${pairs})
endfunction()

# orvo_embed_files(<target> <path> <source-file> [<path> <source-file>]...)
# Like orvo_embed, for files gathered from several places: each is stored under <path>.
function(orvo_embed_files target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embed.cc)
  set(text "#include \"core/embedded.h\"\n\nnamespace {\n")
  set(entries "")
  set(abs_files "")
  set(idx 0)
  set(args ${ARGN})
  list(LENGTH args n)
  while(idx LESS n)
    list(GET args ${idx} f)
    math(EXPR next "${idx} + 1")
    list(GET args ${next} abs)
    if(NOT EXISTS ${abs})
      message(FATAL_ERROR "${target}: ${abs} is missing (did scripts/setup run?)")
    endif()
    set(sym orvo_embed_${target}_${idx})
    list(APPEND abs_files ${abs})
    string(APPEND text
      "__asm__(\".section .rodata\\n.balign 16\\n${sym}:\\n.incbin \\\"${abs}\\\"\\n"
      "${sym}_end:\\n.byte 0\\n.previous\\n\");\n"
      "extern \"C\" const char ${sym}[] __asm__(\"${sym}\");\n"
      "extern \"C\" const char ${sym}_end[] __asm__(\"${sym}_end\");\n")
    string(APPEND entries
      "    {\"${f}\", std::string_view(${sym}, static_cast<size_t>(${sym}_end - ${sym}))},\n")
    math(EXPR idx "${idx} + 2")
  endwhile()
  string(APPEND text "\nconst orvo::embedded::File kFiles[] = {\n${entries}};\n}  // namespace\n\n"
    "std::span<const orvo::embedded::File> orvo_embedded_${target}() { return kFiles; }\n")
  file(CONFIGURE OUTPUT ${out} CONTENT "${text}" @ONLY)
  add_library(${target} STATIC ${out})
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${abs_files}")
  target_link_libraries(${target} PUBLIC orvo_core)
endfunction()
