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

# orvo_embed_pairs(<target> <paths-var> <files-var> <path> <source-file>...)
# Splits the pairs into the list of paths and the list of source files; each file must exist.
function(orvo_embed_pairs target paths_var files_var)
  set(paths "")
  set(files "")
  set(args ${ARGN})
  list(LENGTH args n)
  set(idx 0)
  while(idx LESS n)
    list(GET args ${idx} f)
    math(EXPR next "${idx} + 1")
    list(GET args ${next} abs)
    if(NOT EXISTS ${abs})
      message(FATAL_ERROR "${target}: ${abs} is missing (did scripts/setup run?)")
    endif()
    list(APPEND paths ${f})
    list(APPEND files ${abs})
    math(EXPR idx "${idx} + 2")
  endwhile()
  set(${paths_var} ${paths} PARENT_SCOPE)
  set(${files_var} ${files} PARENT_SCOPE)
endfunction()

# orvo_embed_files(<target> <path> <source-file> [<path> <source-file>]...)
# Like orvo_embed, for files gathered from several places: each is stored under <path>.
function(orvo_embed_files target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embed.cc)
  set(text "#include \"core/embedded.h\"\n\nnamespace {\n")
  set(entries "")
  orvo_embed_pairs(${target} paths abs_files ${ARGN})
  set(idx 0)
  foreach(f abs IN ZIP_LISTS paths abs_files)
    set(sym orvo_embed_${target}_${idx})
    string(APPEND text
      "__asm__(\".section .rodata\\n.balign 16\\n${sym}:\\n.incbin \\\"${abs}\\\"\\n"
      "${sym}_end:\\n.byte 0\\n.previous\\n\");\n"
      "extern \"C\" const char ${sym}[] __asm__(\"${sym}\");\n"
      "extern \"C\" const char ${sym}_end[] __asm__(\"${sym}_end\");\n")
    string(APPEND entries
      "    {\"${f}\", std::string_view(${sym}, static_cast<size_t>(${sym}_end - ${sym})), {}, {}, {}, 0},\n")
    math(EXPR idx "${idx} + 1")
  endforeach()
  string(APPEND text "\nconst orvo::embedded::File kFiles[] = {\n${entries}};\n}  // namespace\n\n"
    "std::span<const orvo::embedded::File> orvo_embedded_${target}() { return kFiles; }\n")
  file(CONFIGURE OUTPUT ${out} CONTENT "${text}" @ONLY)
  add_library(${target} STATIC ${out})
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${abs_files}")
  target_link_libraries(${target} PUBLIC orvo_core)
endfunction()

# orvo_embed_web(<target> <path> <source-file> [<path> <source-file>]...)
# The web front end's tree, built by the orvo_web_bundle program: like orvo_embed_files, and each
# file also carries a content hash, the build time and gzip and brotli copies (where smaller);
# pages and style sheets refer to the tree's other files by hashed URLs (see web_bundle.cc).
function(orvo_embed_web target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(out ${dir}/${target}_embed.cc)
  orvo_embed_pairs(${target} paths sources ${ARGN})
  set(lines "")
  foreach(f abs IN ZIP_LISTS paths sources)
    string(APPEND lines "${f}\t${abs}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${dir}/files.txt CONTENT "${lines}" @ONLY)
  add_custom_command(OUTPUT ${out}
    COMMAND orvo_web_bundle ${target} ${dir}/files.txt ${dir} ${out}
    DEPENDS orvo_web_bundle ${dir}/files.txt ${sources}
    COMMENT "Hashing and compressing the web tree ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC orvo_core)
endfunction()
