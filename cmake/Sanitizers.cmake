# Applies VARNEL_SANITIZE to every target of the project.
if(VARNEL_SANITIZE)
  list(JOIN VARNEL_SANITIZE "," _varnel_san)
  add_compile_options(-fsanitize=${_varnel_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_varnel_san})
endif()
