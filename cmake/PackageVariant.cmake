# The two packages a build can make, told apart by what its payload tables hold: varnel-update
# with the vendor's payloads, varnel-update-testdata with the repository's synthetic test
# payloads. Both install the same files, so each conflicts with and replaces the other: either
# may be installed over the other (apt install ./file.deb, dpkg -i), never both at once.
#
# varnel_package_variant(<synthetic: 0 or 1>) sets VARNEL_PACKAGE_NAME and VARNEL_PACKAGE_OTHER.
macro(varnel_package_variant synthetic)
  if(${synthetic})
    set(VARNEL_PACKAGE_NAME varnel-update-testdata)
    set(VARNEL_PACKAGE_OTHER varnel-update)
  else()
    set(VARNEL_PACKAGE_NAME varnel-update)
    set(VARNEL_PACKAGE_OTHER varnel-update-testdata)
  endif()
endmacro()
